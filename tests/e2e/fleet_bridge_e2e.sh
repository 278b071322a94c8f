#!/usr/bin/env bash
# A fleet beyond one broker: the devices on broker A, qzbpcmd on broker B,
# B bridged to A for the device topics (scripts/mqtt-broker.sh
# broker_bridge_conf). Both brokers on 127.0.0.1 at free ports, each with a
# password file; the passwords travel in the environment.
# - discover_mqtt through B records every device on A;
# - a second site's devices on a topic pair of their own, bridged on their
#   own, are found only with that pair;
# - get_sn, and a 1 MiB fileops_write and fileops_read through the bridge,
#   byte-identical;
# - broker A restarted in the middle of a discovery: the run ends (__TRUE__
#   with status 0, or __FALSE__ with another), never hangs, and leaves a
#   whole devices file or none; once A and the bridge are back a discovery
#   records every device again.
#
#   scripts/netns-run tests/e2e/fleet_bridge_e2e.sh QZBPCMD QZBPS_SIM [DEVICES]
set -uo pipefail
qzbpcmd=$(realpath "${1:?usage: $0 QZBPCMD QZBPS_SIM [DEVICES]}")
sim=$(realpath "${2:?usage: $0 QZBPCMD QZBPS_SIM [DEVICES]}")
count=${3:-256}
: "${QZBP_NETNS_PEER:?run me through scripts/netns-run}"
here=$(cd "$(dirname "$0")" && pwd)
export QZBPS_SIM_PASSWORD=e2e-Fleet-Login-4e1
export QZBPS_SIM_MQTT_PASSWORD=e2e-Site-A-83c  # the devices' (and the bridge's) at broker A
line_password=e2e-Line-B-5a7                   # qzbpcmd's at broker B
. "$here/e2e_lib.sh"
. "$here/../../scripts/mqtt-broker.sh"
trap 'broker_stop; cleanup' EXIT
export QZBP_SERIAL_SYSTEM_PORTS=0
json() {  # json FILE EXPRESSION: a Python expression over the JSON file (d)
  python3 -c "import json,sys; d=json.load(open('$1')); print($2)"
}
has() { grep -qF -- "$1" "$work/out"; }

broker_start "$work/site-a" dev-a "$QZBPS_SIM_MQTT_PASSWORD" || exit 1
a_url=$broker_url a_pid=$broker_pid
# the default topic pair, and a second site's pair of its own on the same broker
BROKER_CONF_EXTRA="$(broker_bridge_conf bridge-b-a "$a_url" dev-a "$QZBPS_SIM_MQTT_PASSWORD")
$(broker_bridge_conf bridge-b-a-x "$a_url" dev-a "$QZBPS_SIM_MQTT_PASSWORD" site-x/qzbps_client site-x/qzbps_server)"
broker_start "$work/line-b" line-b "$line_password" || exit 1
unset BROKER_CONF_EXTRA
b_url=$broker_url
b_user="line-b:$line_password"

mkdir -p dev
"$sim" --mqtt "$a_url" --mqtt-user dev-a --count "$count" --mac 02:51:5a:00:0a:01 --sn FLEET \
  --answer-every-query --root "$work/dev" --run-ms 1200000 --level info 2>"$work/sim.err" &
sim_pids+=($!)
# (with --root every device holds a directory descriptor: beyond about 1000
# devices the simulator's MQTT library, which waits with select(), cannot
# connect; the devices' run then stops here)
wait_log "$work/sim.err" ready || exit 1
"$sim" --mqtt "$a_url" --mqtt-user dev-a --count 3 --mac 02:51:5a:00:0b:01 --sn SITEX \
  --mqtt-sub site-x/qzbps_server --mqtt-pub site-x/qzbps_client --run-ms 1200000 --level info 2>"$work/sim-x.err" &
sim_pids+=($!)
wait_log "$work/sim-x.err" ready || exit 1
# the bridge is up once A has seen its connection (and its subscription)
wait_log "$work/site-a/broker.log" "as bridge-b-a " 1 || exit 1
wait_log "$work/site-a/broker.log" "as bridge-b-a-x " 1 || exit 1
sleep 1

#### discovery, get_sn and 1 MiB each way through the bridge
run discover_mqtt --devices devs.json --mqtt_url "$b_url" --mqtt_user "$b_user"
check "through the bridge: discover_mqtt __TRUE__" has "[QzbpcmdRunner.discover_mqtt] __TRUE__"
check "through the bridge: all $count devices recorded" test "$(json devs.json 'len(d["devices"])')" = "$count"
check "through the bridge: the devices file names broker B" \
  test "$(json devs.json '{e["trans"]["mqtt_url"] for e in d["devices"]}')" = "{'$b_url'}"
run discover_mqtt --devices site-x.json --mqtt_url "$b_url" --mqtt_user "$b_user" \
  --mqtt_sub site-x/qzbps_client --mqtt_pub site-x/qzbps_server
check "a site's own topic pair: only its three devices" \
  test "$(json site-x.json 'sorted(e["device"]["mac"] for e in d["devices"])')" = \
  "['02 51 5a 00 0b 01', '02 51 5a 00 0b 02', '02 51 5a 00 0b 03']"
run --login "$QZBPS_SIM_PASSWORD" get_sn --devices site-x.json --mac "02 51 5a 00 0b 03"
check "a site's own topic pair: get_sn" has "SN: SITEX0002"
last=$(json devs.json 'sorted(e["device"]["mac"] for e in d["devices"])[-1]')
run --login "$QZBPS_SIM_PASSWORD" get_sn --devices devs.json --mac "$last"
check "through the bridge: get_sn of the last device" has "SN: FLEET$(printf '%04d' $((count - 1)))"
head -c 1048576 /dev/urandom >image.bin
mac_hex=${last// /}
run --login "$QZBPS_SIM_PASSWORD" fileops_write --devices devs.json --mac "$last" --src_file image.bin --dst_file /up.bin
check "through the bridge: fileops_write of 1 MiB __TRUE__" test "$status" = 0
check "through the bridge: the device holds the file byte for byte" cmp -s image.bin "dev/$mac_hex/up.bin"
run --login "$QZBPS_SIM_PASSWORD" fileops_read --devices devs.json --mac "$last" --src_file /up.bin --dst_file back.bin
check "through the bridge: fileops_read of 1 MiB __TRUE__" test "$status" = 0
check "through the bridge: read back byte for byte" cmp -s image.bin back.bin

#### broker A restarted in the middle of a discovery
"$qzbpcmd" --progbar 0 discover_mqtt --devices restart.json --mqtt_url "$b_url" --mqtt_user "$b_user" \
  --time_ms 6000 >"$work/restart.out" 2>&1 &
disc=$!
sleep 1.5
broker_restart "$work/site-a" "$a_pid" || exit 1
a_pid=$broker_pid
ended=0
for _ in $(seq 1200); do  # up to 120 s: a run that never ends is the fault looked for
  kill -0 "$disc" 2>/dev/null || { ended=1; break; }
  sleep 0.1
done
check "A restarted mid-discovery: the run ended" test "$ended" = 1
if [ "$ended" = 1 ]; then
  wait "$disc"
  rc=$?
  if grep -q '__TRUE__' "$work/restart.out"; then outcome=TRUE; else outcome=FALSE; fi
  echo "A restarted mid-discovery: __${outcome}__, exit status $rc, $(json restart.json "len(d[\"devices\"])" 2>/dev/null || echo no) devices file entries"
  check "A restarted mid-discovery: __TRUE__ with status 0 or __FALSE__ with another" \
    bash -c "[ '$outcome' = TRUE ] && [ $rc = 0 ] || { [ '$outcome' = FALSE ] && [ $rc != 0 ]; }"
  check "A restarted mid-discovery: a whole devices file or none" \
    bash -c "[ ! -e restart.json ] || python3 -c 'import json; json.load(open(\"restart.json\"))'"
else
  kill "$disc" 2>/dev/null
fi
# the devices and the bridge connect again on their own
wait_log "$work/site-a/broker.log" "as bridge-b-a " 2
wait_log "$work/site-a/broker.log" "as qzbps-sim-02515a000a01 " 2
sleep 1
run discover_mqtt --devices after.json --mqtt_url "$b_url" --mqtt_user "$b_user"
check "after A's restart: all $count devices recorded again" test "$(json after.json 'len(d["devices"])')" = "$count"
check "no password in any output" \
  bash -c "! grep -qF -e '$QZBPS_SIM_MQTT_PASSWORD' -e '$line_password' '$work/out' '$work/restart.out'"
sim_stop
broker_stop

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all bridged-broker end-to-end checks passed"
