#!/usr/bin/env bash
# Builds and runs every benchmark (Google Benchmark; extra arguments go to each binary), then
# the pipeline load test (PIPELINE_ARGS, e.g. "--seconds 10 --rates 5000").
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/build.sh" -DMQTT_DRIVER_BENCH=ON
for b in "$root"/build/bench/*_benchmark; do
  echo "== $(basename "$b")"
  "$b" "$@"
done
# The pipeline load test: device broker → driver → bus, against a bare forwarder.
echo "== pipeline"
"$root/build/bench/pipeline" ${PIPELINE_ARGS:-}
echo "== pipeline, 50 tables of 20 devices"
"$root/build/bench/pipeline" --tables 50 --devices 20 --rates 5000 --seconds 10
# Ten thousand commands waiting for their answers at once (COMMAND_LOAD_ARGS).
echo "== command-load"
"$root/build/bench/command-load" ${COMMAND_LOAD_ARGS:-}
