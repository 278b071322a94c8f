#!/usr/bin/env bash
# Runs in parallel, as production lines start them (one qzbpcmd per device),
# through one real mosquitto broker that this script starts on 127.0.0.1:
# - every run that uses the default MQTT client id connects with an id of its
#   own, so no run pushes another off the broker; the devices file records
#   the id as given;
# - discoveries writing one devices file at once leave it whole (and every
#   per-device file);
# - runs started together with one --logf_path each get a log file of their
#   own, whole.
# Runs on the private network of scripts/netns-run, so that a scan could not
# reach a real interface.
#
#   scripts/netns-run tests/e2e/parallel_runs_e2e.sh QZBPCMD QZBPS_SIM
set -uo pipefail
qzbpcmd=$(realpath "${1:?usage: $0 QZBPCMD QZBPS_SIM}")
sim=$(realpath "${2:?usage: $0 QZBPCMD QZBPS_SIM}")
: "${QZBP_NETNS_PEER:?run me through scripts/netns-run}"
here=$(cd "$(dirname "$0")" && pwd)
export QZBPS_SIM_PASSWORD=e2e-Parallel-3f1
. "$here/e2e_lib.sh"
. "$here/../../scripts/mqtt-broker.sh"
trap 'broker_stop; cleanup' EXIT
export QZBP_SERIAL_SYSTEM_PORTS=0
runs=6

sim_start() {
  local err="$work/sim.$RANDOM.err"
  "$sim" --mqtt "$broker_url" --run-ms 120000 "$@" 2>"$err" &
  sim_pids+=($!)
  for _ in $(seq 80); do grep -q ready "$err" && return 0; sleep 0.1; done
  echo "simulated devices did not connect:"; cat "$err"
}
json() {  # json FILE EXPRESSION: a Python expression over the JSON file (d)
  python3 -c "import json,sys; d=json.load(open('$1')); print($2)"
}
# parallel NAME ARGS...: $runs qzbpcmd runs at once; outputs in $work/NAME.{i}.
# An argument RUN_MAC becomes the MAC of run i's own device: one run per device,
# as on a production line (runs sharing a device would share its one login, and
# the first to finish would log the others out).
parallel() {
  local name=$1 pids=() i
  shift
  for i in $(seq "$runs"); do
    "$qzbpcmd" --progbar 0 "${@/#RUN_MAC/02 51 5a 00 07 0$i}" >"$work/$name.$i" 2>&1 &
    pids+=($!)
  done
  for i in "${pids[@]}"; do wait "$i"; done
}
count_true() { grep -l "$1 __TRUE__" "$work/$2".* | wc -l; }
# all_true PATTERN NAME: every run NAME.i ended "PATTERN __TRUE__"; shows the others' output
all_true() {
  local f
  [ "$(count_true "$1" "$2")" = "$runs" ] && return 0
  for f in $(grep -L "$1 __TRUE__" "$work/$2".*); do echo "--- $f"; cat "$f"; done
  return 1
}

broker_start "$work/broker" || exit 1
# devices answer every query, whoever asks (all runs share the topic pair)
sim_start --count "$runs" --mac 02:51:5a:00:07:01 --sn PAR --answer-every-query
connected() {  # client ids that connected to the broker, one per line
  sed -n 's/.*New client connected from .* as \([^ ]*\) .*/\1/p' "$work/broker/broker.log"
}

#### parallel discoveries through one broker, one devices file
parallel discover discover_mqtt --devices devs.json --mqtt_url "$broker_url" --time_ms 3000
check "parallel discover_mqtt: every run __TRUE__" all_true "\[QzbpcmdRunner.discover_mqtt\]" discover
check "parallel discover_mqtt: every run found every device" \
  test "$(for i in $(seq "$runs"); do grep -c 'mac=".*" in MqttItf' "$work/discover.$i"; done | sort -u)" = "$runs"
check "parallel discover_mqtt: the devices file is whole" \
  test "$(json devs.json 'sorted(e["device"]["mac"] for e in d["devices"])')" = \
  "$(python3 -c "print(['02 51 5a 00 07 0%d' % i for i in range(1, $runs + 1)])")"
check "parallel discover_mqtt: every per-device file is whole" \
  python3 -c "import json,pathlib,sys; [json.loads(p.read_text()) for p in pathlib.Path('devices').iterdir() if p.name.endswith('.json')]"
check "parallel discover_mqtt: the devices file records the default client id as given" \
  test "$(json devs.json 'sorted({e["trans"]["mqtt_cid"] for e in d["devices"]})')" = "['qzbpcmd@9.1.1']"
check "parallel discover_mqtt: one client id per run, made from the default" \
  test "$(connected | grep -c '^qzbpcmd@9\.1\.1-[0-9]*-[0-9a-f]\{8\}$')" = "$(connected | grep '^qzbpcmd@' | sort -u | wc -l)"
check "parallel discover_mqtt: no run pushed another off the broker" \
  bash -c "! grep -q 'already connected' '$work/broker/broker.log'"

#### parallel device commands with the default id, then with an id of the user's
parallel get_sn --login "$QZBPS_SIM_PASSWORD" get_sn --devices devs.json --mac RUN_MAC
check "parallel get_sn: every run __TRUE__" all_true "\[QzbpcmdRunner.get_sn\]" get_sn
check "parallel get_sn: every run read the serial number" \
  test "$(for i in $(seq "$runs"); do grep -l "SN: PAR000$((i - 1))\$" "$work/get_sn.$i"; done | wc -l)" = "$runs"
check "parallel get_sn: no run pushed another off the broker" \
  bash -c "! grep -q 'already connected' '$work/broker/broker.log'"
mkdir -p own  # a directory of its own: the per-device files beside devs.json would win
python3 - <<'PY'
import json
d = json.load(open("devs.json"))
for e in d["devices"]:
    e["trans"]["mqtt_cid"] = "line-7"
json.dump(d, open("own/devs.json", "w"))
PY
run --login "$QZBPS_SIM_PASSWORD" get_sn --devices own/devs.json --mac "02 51 5a 00 07 03"
check "an id of the user's: get_sn __TRUE__" grep -q "\[QzbpcmdRunner.get_sn\] __TRUE__" "$work/out"
check "an id of the user's is used as it is" test "$(connected | grep -c '^line-7$')" = 1

#### log files of runs started together, one path
mkdir -p logs
parallel logged --logf_path logs/line --logf_level INFO --login "$QZBPS_SIM_PASSWORD" \
  get_sn --devices devs.json --mac RUN_MAC
check "parallel logs: every run __TRUE__" all_true "\[QzbpcmdRunner.get_sn\]" logged
check "parallel logs: one file per run" test "$(ls logs | wc -l)" = "$runs"
check "parallel logs: every file whole (one close line, one serial number)" \
  test "$(for f in logs/*; do echo "$(grep -c ' close$' "$f") $(grep -c 'NOTICE.*SN: PAR000[0-9]$' "$f")"; done | sort -u)" = "1 1"
sim_stop
broker_stop

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all parallel-run end-to-end checks passed"
