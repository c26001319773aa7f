#!/usr/bin/env bash
# Local demo: a mosquitto broker on a free loopback port as the platform bus (it plays the
# device broker too), simulated boilers and pumps publishing readings and answering commands
# (device-sim), the manager simulator on another port (it sends the start request, then runs a
# command and tries a script, and prints the answers), and the driver in the foreground until
# Ctrl-C.
#
#   scripts/demo.sh [--devices N] [--rate MSGS_PER_S] [--script FILE] [driver flags...]
#
# --devices: boilers and pumps each (default 3); --rate: device messages per second in all
# (default one per device per second); --script: the boilers' table script (default
# tools/device-sim/boilers.js).
#
# DEMO_BUILD_DIR names a build to use as it is, without building (the demo's own test).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
devices=3
rate=0
script="$root/tools/device-sim/boilers.js"
driver_args=()
while (($#)); do
  case "$1" in
    --devices) devices="$2"; shift 2 ;;
    --rate) rate="$2"; shift 2 ;;
    --script) script="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"; shift 2 ;;
    *) driver_args+=("$1"); shift ;;
  esac
done
bin="${DEMO_BUILD_DIR:-$root/build}"
if [ -z "${DEMO_BUILD_DIR:-}" ]; then
  BUILD_TARGET="mqtt-driver manager-sim device-sim bus-view" bash "$root/scripts/build.sh"
fi

free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 40000))
    if ! (echo >"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

work="$(mktemp -d /tmp/mqtt-driver-demo-XXXXXX)"
broker_pid=""
sim_pid=""
pub_pid=""
sub_pid=""
cleanup() {
  [ -n "$pub_pid" ] && kill "$pub_pid" 2>/dev/null && wait "$pub_pid" 2>/dev/null || true
  [ -n "$sub_pid" ] && kill "$sub_pid" 2>/dev/null && wait "$sub_pid" 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
  [ -n "$broker_pid" ] && kill "$broker_pid" 2>/dev/null && wait "$broker_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

bus_port="$(free_port)"
cat >"$work/mosquitto.conf" <<CONF
listener $bus_port 127.0.0.1
allow_anonymous true
persistence false
log_dest stderr
CONF
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
broker_pid=$!
for _ in $(seq 1 50); do
  (echo >"/dev/tcp/127.0.0.1/$bus_port") 2>/dev/null && break
  sleep 0.1
done
echo "demo: platform bus (mosquitto) on 127.0.0.1:$bus_port, pid $broker_pid"

# The start request: two model tables whose devices talk to the same broker; the boilers have a
# parse, command and response script of their own, the pumps the default script.
"$bin/device-sim" config --broker "tcp://127.0.0.1:$bus_port" --devices "$devices" \
  --script "$script" >"$work/start.json"
cat >"$work/requests.txt" <<REQ
sleep 2000
run boilers boiler-1 {"ops":[{"param":"temperature","responseTimeout":3,"commandRetryCount":2}],"params":{"temperature":85}}
debug-parse $script demo/boilers/boiler-1 T=71.25;P=1.6234;S=1
debug-command - {"tableData":"pump-1","ops":[{"param":"rpm","topic":"demo/commands/pump-1"}],"params":{"rpm":1500}}
REQ

manager_port="$(free_port)"
"$bin/manager-sim" --port "$manager_port" \
  --start "$work/start.json" \
  --script "$work/requests.txt" > >(sed -u 's/^/manager-sim | /') 2>&1 &
sim_pid=$!
echo "demo: driver manager (manager-sim) on 127.0.0.1:$manager_port"

mkdir -p "$work/etc"
cat >"$work/etc/config.yaml" <<CONF
serviceId: demo-service
project: demo
driver:
  id: mqtt-driver-demo
  name: MQTT client driver (demo)
driverGrpc:
  host: 127.0.0.1
  port: $manager_port
  waitTime: 2s
log:
  level: ${DEMO_LOG_LEVEL:-4}
  format: json
  output: stdout
mq:
  type: mqtt
  timeout: 60s
  mqtt:
    host: 127.0.0.1
    port: $bus_port
    username: demo
    password: demo
pprof:
  enable: true
  host: 127.0.0.1
  port: "$(free_port)"
CONF
# The devices, and a live view of what reaches the bus: per table the device messages/s, the
# points/s and the error lines, then the latest values of two devices of each table.
"$bin/device-sim" run --broker "127.0.0.1:$bus_port" --devices "$devices" --rate "$rate" \
  > >(sed -u 's/^/devices | /') 2>&1 &
pub_pid=$!
"$bin/bus-view" --bus "127.0.0.1:$bus_port" > >(sed -u 's/^/view | /') 2>&1 &
sub_pid=$!
echo "demo: devices publish on demo/boilers/<id> and demo/pumps/<id>; points reach the bus under data/demo/<table>/<device>"

log="/tmp/mqtt-driver-demo.log"
echo "demo: configuration in $work/etc/config.yaml; the driver's log in $log; Ctrl-C stops everything"
set +e
"$bin/mqtt-driver" --config "$work/etc" ${driver_args[@]+"${driver_args[@]}"} >"$log" 2>&1
status=$?
set -e
echo "demo: driver exited with status $status"
