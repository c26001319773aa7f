#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  libfmt-dev libspdlog-dev libyaml-cpp-dev nlohmann-json3-dev
  libcpp-httplib-dev libgoogle-perftools-dev zlib1g-dev libssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev rapidjson-dev
  libpaho-mqtt-dev libpaho-mqttpp-dev libmosquitto-dev libgmp-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc librdkafka-dev
  librabbitmq-dev rabbitmq-server libsystemd-dev
  mosquitto mosquitto-clients procps openssl
  # shared libraries of Debian's libnode (the script engine)
  libuv1 libicu72 libc-ares2 libnghttp2-14 libbrotli1 libssl3 zlib1g
)
# Node.js and npm bundle the script libraries at build time; a machine without them gets Debian's.
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)

# Extra packages for one script (fuzzing needs clang): scripts/setup.sh clang ...
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The script engine is V8 from Debian's libnode. Where Debian's nodejs is installed, libnode-dev
# installs normally. Elsewhere (a Node.js from another source must not be replaced) its two
# packages are unpacked into a folder of the checkout that the build links from.
root="$(cd "$(dirname "$0")/.." && pwd)"
prefix="$root/.cache/libnode"
if dpkg-query -W -f='${Status}' libnode-dev 2>/dev/null | grep -q "install ok installed"; then
  :
elif dpkg-query -W -f='${Version}' nodejs 2>/dev/null | grep -q dfsg; then
  echo "setup: installing libnode-dev"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends libnode-dev >/dev/null
else
  want="$(apt-cache policy libnode-dev | awk '/Candidate:/ {print $2}')"
  if [[ ! -f "$prefix/usr/include/node/v8.h" || "$(cat "$prefix/.version" 2>/dev/null)" != "$want" ]]; then
    echo "setup: unpacking libnode $want into $prefix"
    rm -rf "$prefix" && mkdir -p "$prefix/debs"
    (cd "$prefix/debs" && apt-get download -qq "libnode108=$want" "libnode-dev=$want" 2>/dev/null)
    for deb in "$prefix"/debs/*.deb; do dpkg-deb -x "$deb" "$prefix"; done
    rm -rf "$prefix/debs"
    echo "$want" >"$prefix/.version"
  fi
fi

# valijson is header-only, but its Debian package depends on the development packages of every
# JSON library it has an adapter for (Qt, POCO, ...). Its headers are unpacked instead.
vj="$root/.cache/valijson"
if [[ ! -f /usr/include/valijson/validator.hpp && ! -f "$vj/usr/include/valijson/validator.hpp" ]]; then
  echo "setup: unpacking valijson headers into $vj"
  rm -rf "$vj" && mkdir -p "$vj/debs"
  (cd "$vj/debs" && apt-get download -qq libvalijson-dev 2>/dev/null)
  dpkg-deb -x "$vj"/debs/*.deb "$vj"
  rm -rf "$vj/debs"
fi

# promtool checks and unit-tests the alert rules. Debian's prometheus package would start a
# Prometheus server on install: only its promtool is unpacked.
pt="$root/.cache/prometheus"
if [[ ! -x "$pt/usr/bin/promtool" ]]; then
  echo "setup: unpacking promtool into $pt"
  rm -rf "$pt" && mkdir -p "$pt/debs"
  (cd "$pt/debs" && apt-get download -qq prometheus 2>/dev/null)
  dpkg-deb -x "$pt"/debs/*.deb "$pt/x"
  mkdir -p "$pt/usr/bin" && mv "$pt/x/usr/bin/promtool" "$pt/usr/bin/promtool"
  rm -rf "$pt/debs" "$pt/x"
fi
