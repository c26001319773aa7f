#!/usr/bin/env bash
# Installs the package into this machine, runs the installed program, and removes it, checking
# that nothing is left behind. Needs root; skipped (77) without it. Arguments: the build
# directory and the source directory.
set -euo pipefail
build="$1"
src="$2"
if [[ $(id -u) != 0 ]] || ! command -v dpkg >/dev/null; then
  echo "package test: needs root and dpkg"; exit 77
fi
if dpkg-query -W -f='${Status}' mqtt-driver 2>/dev/null | grep -q installed; then
  echo "package test: mqtt-driver is already installed here; not touching it"; exit 1
fi
fail() { echo "package test: $*" >&2; exit 1; }
version="$(sed 's/^v//' "$src/VERSION" | tr -d '[:space:]')"
(cd "$build" && cpack -G DEB >/dev/null)
deb="$build/mqtt-driver_${version}_amd64.deb"
[[ -f "$deb" ]] || fail "no $deb"

# Dependencies come from shlibdeps; the script engine's from Debian's libnode package.
depends="$(dpkg-deb -f "$deb" Depends)"
for want in libnode108 libmosquitto1 librdkafka++1 librabbitmq4 libssl3 libsystemd0 'libgrpc++1' libyaml-cpp; do
  [[ "$depends" == *"$want"* ]] || fail "Depends lacks $want: $depends"
done
listing="$(dpkg-deb -c "$deb")"
for want in ./usr/bin/mqtt-driver ./lib/systemd/system/mqtt-driver.service ./etc/mqtt-driver/config.yaml \
  ./usr/share/doc/mqtt-driver/README.md ./usr/share/mqtt-driver/prometheus/alerts.yml \
  ./usr/share/mqtt-driver/grafana/mqtt-driver.json; do
  grep -q " $want\$" <<<"$listing" || fail "the package lacks $want"
done

trap 'dpkg -P mqtt-driver >/dev/null 2>&1 || true' EXIT
# Where Node.js comes from elsewhere (NodeSource), Debian's libnode108 cannot be installed beside
# it: the package goes in with that one dependency unmet, and runs on the copy setup unpacked
# from the same Debian package.
run_env=()
if dpkg-query -W -f='${Status}' libnode108 2>/dev/null | grep -q "install ok installed"; then
  dpkg -i "$deb"
else
  echo "package test: libnode108 is not installable here; installing with --force-depends"
  dpkg -i --force-depends "$deb"
  run_env=(env "LD_LIBRARY_PATH=$src/.cache/libnode/usr/lib/x86_64-linux-gnu")
fi
files="$(dpkg -L mqtt-driver)"

out="$("${run_env[@]}" /usr/bin/mqtt-driver --version)"
[[ "$out" == "mqtt-driver v${version} (commit "* ]] || fail "--version said: $out"
readelf -d /usr/bin/mqtt-driver | grep -qE 'RPATH|RUNPATH' && fail "the installed binary has a build path"
"${run_env[@]}" /usr/bin/mqtt-driver --check --config /etc/mqtt-driver/ || fail "--check of the example configuration failed"
getent passwd mqtt-driver >/dev/null || fail "no mqtt-driver user"
[[ "$(stat -c '%a %U %G' /etc/mqtt-driver/config.yaml)" == "640 root mqtt-driver" ]] ||
  fail "config.yaml is $(stat -c '%a %U %G' /etc/mqtt-driver/config.yaml)"

# Remove keeps the conffile only; purge leaves nothing.
dpkg -r mqtt-driver
while read -r f; do
  [[ -z "$f" || -d "$f" || "$f" == /etc/mqtt-driver/config.yaml ]] && continue
  [[ -e "$f" ]] && fail "left after remove: $f"
done <<<"$files"
[[ -f /etc/mqtt-driver/config.yaml ]] || fail "remove took the configuration"
dpkg -P mqtt-driver
while read -r f; do
  [[ -z "$f" ]] && continue
  case "$f" in /etc/mqtt-driver* | /usr/share/mqtt-driver* | /usr/share/doc/mqtt-driver*) [[ -e "$f" ]] && fail "left after purge: $f" ;; esac
  [[ -f "$f" ]] && fail "left after purge: $f"
done <<<"$files"
getent passwd mqtt-driver >/dev/null && fail "the mqtt-driver user is left"
[[ -e /var/lib/mqtt-driver ]] && fail "/var/lib/mqtt-driver is left"
trap - EXIT
echo "package test: installed, ran --version and --check, removed and purged"
