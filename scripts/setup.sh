#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  libfmt-dev libspdlog-dev libyaml-cpp-dev nlohmann-json3-dev
  libcpp-httplib-dev libgoogle-perftools-dev zlib1g-dev libssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev rapidjson-dev
  libpaho-mqtt-dev libpaho-mqttpp-dev libgmp-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc librdkafka-dev
  librabbitmq-dev rabbitmq-server
  mosquitto procps
)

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
