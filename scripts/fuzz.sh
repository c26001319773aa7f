#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for $1 seconds (default 60), or for
# FUZZ_RUNS inputs when that is set. Corpora grow in fuzz/corpus-<target> from fuzz/seeds.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh" clang libclang-rt-14-dev
secs="${1:-60}"
dir="$root/build-fuzz"
CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMQTT_DRIVER_FUZZ=ON -DMQTT_DRIVER_TESTS=OFF -DMQTT_DRIVER_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)"
# The script engine's heap is not scanned by the leak checker (see scripts/lsan.supp).
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
limit=(-max_total_time="$secs")
if [[ -n "${FUZZ_RUNS:-}" ]]; then limit=(-runs="$FUZZ_RUNS"); fi
# Findings go beside the build, never into the checkout's root.
artifacts="$dir/artifacts"
mkdir -p "$artifacts"
for target in "$dir"/fuzz/fuzz_*; do
  name=$(basename "$target")
  corpus="$root/fuzz/corpus-$name"
  mkdir -p "$corpus"
  # Targets with the script engine: its garbage collector frees what an input allocated later,
  # so a leak check after every input would only measure the engine (and take milliseconds);
  # the exit check covers them.
  leaks=()
  case "$name" in
    fuzz_command | fuzz_http_proxy | fuzz_script_result | fuzz_device_payload) leaks=(-detect_leaks=0) ;;
  esac
  echo "== $name"
  "$target" "${limit[@]}" "${leaks[@]}" -print_final_stats=1 -artifact_prefix="$artifacts/$name-" "$corpus" \
    "$root/fuzz/seeds/${name#fuzz_}"
done
