#!/usr/bin/env bash
# Builds the Debian package: build/mqtt-driver_<version>_amd64.deb.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${BUILD_DIR:-$root/build}"
bash "$root/scripts/build.sh" "$@"
(cd "$build_dir" && cpack -G DEB >/dev/null)
ls "$build_dir"/mqtt-driver_*_amd64.deb
