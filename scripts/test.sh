#!/usr/bin/env bash
# Set-up, build, and every test through CTest; then the same tests built with ASan+UBSan.
# (TSan stays in scripts/sanitize.sh: librdkafka's threads cannot run under it here.)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/build.sh" -DMQTT_DRIVER_TESTS=ON -DMQTT_DRIVER_BENCH=ON
(cd "${BUILD_DIR:-$root/build}" && ctest --output-on-failure -j "$(nproc)" --timeout 600)
if [[ "${SKIP_SANITIZERS:-}" != 1 ]]; then
  bash "$root/scripts/sanitize.sh" asan
fi
