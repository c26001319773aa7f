#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for $1 seconds (default 60).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh" clang libclang-rt-14-dev
secs="${1:-60}"
dir="$root/build-fuzz"
CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMQTT_DRIVER_FUZZ=ON -DMQTT_DRIVER_TESTS=OFF -DMQTT_DRIVER_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)"
for target in "$dir"/fuzz/fuzz_*; do
  name=$(basename "$target")
  corpus="$root/fuzz/corpus-$name"
  mkdir -p "$corpus"
  echo "== $name for ${secs}s"
  "$target" -max_total_time="$secs" -print_final_stats=1 "$corpus" "$root/fuzz/seeds/${name#fuzz_}"
done
