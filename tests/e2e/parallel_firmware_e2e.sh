#!/usr/bin/env bash
# Production-line scale: one qzbpcmd per device, all started at once, each
# sending a 1 MB firmware image (a different one per device) to its device:
# - over UDP multicast, UDP_RUNS simulated devices of one simulator on host B;
# - through one mosquitto on 127.0.0.1, MQTT_RUNS devices of one simulator
#   (every device and every run share the default topic pair).
# Every run must end __TRUE__ with exit status 0 and its device must hold the
# image it was sent, byte for byte (the simulator's --save-uploads copy):
# no run disturbs another.
#
#   scripts/netns-run tests/e2e/parallel_firmware_e2e.sh QZBPCMD QZBPS_SIM [UDP_RUNS] [MQTT_RUNS]
set -uo pipefail
qzbpcmd=$(realpath "${1:?usage: $0 QZBPCMD QZBPS_SIM [UDP_RUNS] [MQTT_RUNS]}")
sim=$(realpath "${2:?usage: $0 QZBPCMD QZBPS_SIM [UDP_RUNS] [MQTT_RUNS]}")
udp_runs=${3:-16}
mqtt_runs=${4:-8}
: "${QZBP_NETNS_PEER:?run me through scripts/netns-run}"
here=$(cd "$(dirname "$0")" && pwd)
export QZBPS_SIM_PASSWORD=e2e-Fleet-6b2
. "$here/e2e_lib.sh"
. "$here/../../scripts/mqtt-broker.sh"
. "$here/../../scripts/lib/parallel-runs.sh"
trap 'broker_stop; cleanup' EXIT
export QZBP_SERIAL_SYSTEM_PORTS=0

# transfers NAME COUNT DISCOVER-COMMAND: discovers COUNT devices, then runs
# one firmware per device at once and checks every run and every device
transfers() {
  local name=$1 count=$2 discover=$3
  run "$discover" --devices "$name.json" --time_ms 4000 "${@:4}"
  check "$name: discovery found the $count devices" \
    test "$(devices_macs "$name.json" | wc -l)" = "$count"
  make_images "$name.img" "$name.json"
  parallel_firmware "$name.runs" "$name.json" "$name.img" --login "$QZBPS_SIM_PASSWORD"
  check "$name: $count parallel firmware runs, every one __TRUE__ with exit status 0" \
    test "$(runs_ok "$name.runs")" = "$count"
  check "$name: every device holds the image sent to it, byte for byte" \
    test "$(images_matching "$name.img" "$name.saved")" = "$count"
  if [ "$(runs_ok "$name.runs")" != "$count" ]; then
    for f in "$name.runs"/*.out; do grep -q '__TRUE__' "$f" || { echo "--- $f"; tail -n 5 "$f"; }; done
  fi
}

#### UDP multicast: the devices on host B, one simulator
mkdir -p udp.saved
ip netns exec "$QZBP_NETNS_PEER" env QZBPS_SIM_PASSWORD="$QZBPS_SIM_PASSWORD" "$sim" \
  --udp "$QZBP_PEER_ADDR" --count "$udp_runs" --mac 02:51:5a:00:08:01 --answer-every-query \
  --save-uploads "$work/udp.saved" --run-ms 1200000 2>"$work/udp.sim.err" &
sim_pids+=($!)
# listening before the scan's one query (the next comes after the scan time)
wait_log "$work/udp.sim.err" ready || exit 1
transfers udp "$udp_runs" discover_udpm
sim_stop

#### MQTT: the devices and every run through one broker
broker_start "$work/broker" || exit 1
mkdir -p mqtt.saved
"$sim" --mqtt "$broker_url" --count "$mqtt_runs" --mac 02:51:5a:00:09:01 --answer-every-query \
  --save-uploads "$work/mqtt.saved" --run-ms 1200000 2>"$work/mqtt.sim.err" &
sim_pids+=($!)
wait_log "$work/mqtt.sim.err" ready || exit 1
transfers mqtt "$mqtt_runs" discover_mqtt --mqtt_url "$broker_url"
check "mqtt: no run pushed another off the broker" \
  bash -c "! grep -q 'already connected' '$work/broker/broker.log'"
sim_stop
broker_stop

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all parallel firmware end-to-end checks passed"
