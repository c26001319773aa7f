#!/usr/bin/env bash
# clang-tidy over our sources (or the files given), with the checks of .clang-tidy as errors.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/build.sh" >/dev/null
cd "$root"
files=("$@")
if ((${#files[@]} == 0)); then
  mapfile -t files < <(git ls-files 'src/*.cc')
fi
# The build's g++-only warning flags are unknown to clang.
clang-tidy -p build --quiet --extra-arg=-Wno-unknown-warning-option "${files[@]}"
