#!/usr/bin/env bash
# Set-up, build, and every test through CTest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/build.sh" -DMQTT_DRIVER_TESTS=ON -DMQTT_DRIVER_BENCH=ON
cd "${BUILD_DIR:-$root/build}"
ctest --output-on-failure -j "$(nproc)" --timeout 600
