#!/usr/bin/env bash
# Local demo: a mosquitto broker on a free loopback port as the platform bus, the manager
# simulator on another (it sends a start request and a few requests once the driver's streams
# open, and prints the answers), a configuration for both in a temp folder, and the driver in
# the foreground until Ctrl-C.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
BUILD_TARGET="mqtt-driver manager-sim" bash "$root/scripts/build.sh"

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
resp_pid=""
cleanup() {
  [ -n "$resp_pid" ] && pkill -P "$resp_pid" 2>/dev/null; kill "$resp_pid" 2>/dev/null || true
  [ -n "$pub_pid" ] && kill "$pub_pid" 2>/dev/null || true
  [ -n "$sub_pid" ] && kill "$sub_pid" 2>/dev/null || true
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

# The start request: two model tables whose devices talk to the same broker (it plays the
# device broker too), with the default parse script.
sed "s/@DEVICE_BROKER@/tcp:\/\/127.0.0.1:$bus_port/" "$root/tools/manager-sim/demo/start.json" \
  >"$work/start.json"

manager_port="$(free_port)"
"$root/build/manager-sim" --port "$manager_port" \
  --start "$work/start.json" \
  --script "$root/tools/manager-sim/demo/requests.txt" > >(sed -u 's/^/manager-sim | /') 2>&1 &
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
# Devices: each publishes the default script's example shape every second; the points the
# driver writes on the bus are printed as they arrive.
(
  i=0
  while sleep 1; do
    i=$((i + 1))
    for dev in boiler-1 boiler-2 pump-1; do
      topic="demo/devices/$dev"
      mosquitto_pub -p "$bus_port" -t "$topic" \
        -m "{\"id\":\"$dev\",\"values\":{\"temperature\":$((60 + i % 20)),\"pressure\":\"1.$((i % 10))\"}}" \
        2>/dev/null || true
    done
  done
) &
pub_pid=$!
mosquitto_sub -p "$bus_port" -t 'data/#' -v > >(sed -u 's/^/bus | /') 2>/dev/null &
sub_pid=$!
# The boilers answer commands: each command is echoed on the device's response topic.
(
  mosquitto_sub -p "$bus_port" -t 'demo/commands/+' -v 2>/dev/null |
    while read -r topic payload; do
      mosquitto_pub -p "$bus_port" -t "demo/responses/${topic##*/}" -m "$payload" 2>/dev/null || true
    done
) &
resp_pid=$!
echo "demo: devices publish on demo/devices/<id>; points appear on the bus under data/demo/<table>/<device>"

echo "demo: configuration in $work/etc/config.yaml; Ctrl-C stops the driver"
set +e
"$root/build/mqtt-driver" --config "$work/etc" "$@"
status=$?
set -e
echo "demo: driver exited with status $status"
