#!/usr/bin/env bash
# Builds and runs every benchmark (Google Benchmark); extra arguments go to each binary.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/build.sh" -DMQTT_DRIVER_BENCH=ON
for b in "$root"/build/bench/*_benchmark; do
  echo "== $(basename "$b")"
  "$b" "$@"
done
