#!/usr/bin/env bash
# Soak: the pipeline load at 80 % of saturation for MINUTES (default 60) with a command every
# second and a new start request every minute; RSS, threads and open descriptors sampled every
# 10 s and judged flat (±5 % after the warm-up). Exit status 1 when not flat or the driver died.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/build.sh" -DMQTT_DRIVER_BENCH=ON
exec "$root/build/bench/pipeline" --soak "${1:-60}" "${@:2}"
