#!/usr/bin/env bash
# End-to-end MQTT: the real qzbpcmd and qzbps-sim through a real mosquitto
# broker that this script starts on 127.0.0.1 (scripts/mqtt-broker.sh).
# Runs on the private network of scripts/netns-run, so that even a scan that
# wrongly started the UDP multicast scanner could not reach a real interface.
#
#   scripts/netns-run tests/e2e/mqtt_e2e.sh QZBPCMD QZBPS_SIM
set -uo pipefail
qzbpcmd=$(realpath "${1:?usage: $0 QZBPCMD QZBPS_SIM}")
sim=$(realpath "${2:?usage: $0 QZBPCMD QZBPS_SIM}")
: "${QZBP_NETNS_PEER:?run me through scripts/netns-run}"
here=$(cd "$(dirname "$0")" && pwd)
# the devices' login password and the broker password, never on a checked command line
export QZBPS_SIM_PASSWORD=e2e-Login-51c
export QZBPS_SIM_MQTT_PASSWORD=e2e-Broker-9d2
login=$QZBPS_SIM_PASSWORD
broker_password=$QZBPS_SIM_MQTT_PASSWORD
. "$here/e2e_lib.sh"
. "$here/../../scripts/mqtt-broker.sh"
trap 'broker_stop; cleanup' EXIT
# no serial port of this machine is ever opened by a scan here
export QZBP_SERIAL_SYSTEM_PORTS=0

# sim_start ARGS...: simulated devices on the broker; waits until they are connected
sim_start() {
  local err="$work/sim.$RANDOM.err"
  "$sim" --mqtt "$broker_url" --run-ms 90000 "$@" 2>"$err" &
  sim_pids+=($!)
  for _ in $(seq 80); do grep -q ready "$err" && return 0; sleep 0.1; done
  echo "simulated devices did not connect:"; cat "$err"
}
has() { grep -qF -- "$1" "$work/out"; }
json() {  # json FILE EXPRESSION: a Python expression over the devices file (d)
  python3 -c "import json,sys; d=json.load(open('$1')); print($2)"
}

#### anonymous broker: three devices in two simulators share the default topic pair
broker_start "$work/broker-open" || exit 1
sim_start --count 2 --mac 02:51:5a:00:00:01 --sn MQ-A
sim_start --count 1 --mac 02:51:5a:00:00:11 --sn MQ-B
run discover_mqtt --devices devs.json --mqtt_url "$broker_url"
check "discover_mqtt: __TRUE__" has "[QzbpcmdRunner.discover_mqtt] __TRUE__"
check "discover_mqtt: three devices" test "$(json devs.json 'sorted(e["device"]["mac"] for e in d["devices"])')" = \
  "['02 51 5a 00 00 01', '02 51 5a 00 00 02', '02 51 5a 00 00 11']"
check "discover_mqtt: interface" test "$(json devs.json '{e["trans"]["itf_repr"] for e in d["devices"]}')" = \
  "{'MqttItf($broker_url)'}"
check "discover_mqtt: transport record" test "$(json devs.json 'sorted(d["devices"][0]["trans"].items())')" = \
  "[('itf_repr', 'MqttItf($broker_url)'), ('itf_type', 'MqttItf'), ('mqtt_cid', 'qzbpcmd@9.1.1'), ('mqtt_pub', 'qzbps_server'), ('mqtt_qos', 0), ('mqtt_sub', 'qzbps_client'), ('mqtt_url', '$broker_url')]"
check "discover_mqtt: notice lines" test "$(grep -c "mac=\".*\" in MqttItf($broker_url)" "$work/out")" = 3
check "discover_mqtt: per-device files" test "$(ls devices | tr '\n' ' ')" = \
  "02_51_5a_00_00_01.MqttItf.json 02_51_5a_00_00_02.MqttItf.json 02_51_5a_00_00_11.MqttItf.json "

# an entry without mqtt_user connects without credentials
run --logc_level INFO --login "$login" get_sn --devices devs.json --mac "02 51 5a 00 00 11"
check "get_sn over MQTT" has "SN: MQ-B"
check "get_sn: the MQTT transport" has "\"mqtt_url\": \"$broker_url\""
run get_sn --devices devs.json --mac "02 51 5a 00 00 02"
check "get_sn: the second device of a simulator" has "SN: MQ-A0001"

printf 'login --devices devs.json --login %s\nis_login --devices devs.json\nquit\n' "$login" |
  "$qzbpcmd" --progbar 0 console >"$work/out" 2>&1
check "console login over MQTT" has "[QzbpcmdRunner.login] __TRUE__"
check "console is_login over MQTT" has "已登录"
run is_login --devices devs.json
check "is_login in a new process" has "未登录"

# --only mqtt starts the MQTT scan thread and nothing else
run --logc_level INFO discover --devices only.json --only mqtt --mqtt_url "$broker_url" --time_ms 1500
check "--only mqtt: one thread" test "$(grep -c 'start thread\[' "$work/out")" = 1
check "--only mqtt: the MQTT one" grep -q 'start thread\[0\] .*MqttItf' "$work/out"
check "--only mqtt: found" test "$(json only.json 'len(d["devices"])')" = 3

# a device that answers with malformed reports on the same topics hides nobody, every run
sim_start --count 1 --mac 02:51:5a:00:00:31 --report-form bad-json
sim_start --count 1 --mac 02:51:5a:00:00:32 --report-form short-mac
for i in 1 2 3; do
  run --logc_level WARN discover_mqtt --devices bad.json --mqtt_url "$broker_url"
  check "malformed reports ($i): __TRUE__" has "[QzbpcmdRunner.discover_mqtt] __TRUE__"
  check "malformed reports ($i): the three good devices" test "$(json bad.json 'sorted(e["device"]["mac"] for e in d["devices"])')" = \
    "['02 51 5a 00 00 01', '02 51 5a 00 00 02', '02 51 5a 00 00 11']"
  check "malformed reports ($i): bad JSON named" grep -q "malformed report (code 20.* of mac 02 51 5a 00 00 31 in .*$broker_url" "$work/out"
  check "malformed reports ($i): short record named" grep -q "malformed report (code 1,.* of mac 02 51 5a 00 00 32 in .*$broker_url" "$work/out"
done

# a broker that is not there: the scan could not look, which is a failure (not an empty result)
run --logc_level WARN discover_mqtt --devices none.json --mqtt_url 127.0.0.1:1 --time_ms 1000
check "no broker: __FALSE__" has "[QzbpcmdRunner.discover_mqtt] __FALSE__"
check "no broker: warned" has "MqttItf(127.0.0.1:1).on_init failed!"
check "no broker: no devices file" test ! -e none.json
sim_stop
broker_stop

#### a broker with a password file: credentials in the record, never shown
broker_start "$work/broker-locked" dev-user "$broker_password" || exit 1
sim_start --count 1 --mac 02:51:5a:00:00:21 --sn MQ-L --mqtt-user dev-user
mkdir -p logs
mqtt_user="dev-user:$broker_password"
# a refusal takes the stream's full 5 s wait: the scan lasts longer
run --logc_level WARN discover_mqtt --devices wrong.json --mqtt_url "$broker_url" --mqtt_user dev-user:wrong --time_ms 6500
check "wrong password: could not look, no devices file" test ! -e wrong.json
check "wrong password: the thread's warning" has "MqttItf($broker_url).on_init failed!"
# MQTT v5 names the refusal 134 or 135 (mosquitto: not authorised), 3.1.1 names it 5
check "wrong password: the refusal" grep -Eq "refused with return code (5|134|135)" "$work/out"
run --logc_level DEBUG --logf_path logs/discover --logf_level DEBUG \
  discover_mqtt --devices locked.json --mqtt_url "$broker_url" --mqtt_user "$mqtt_user"
cp "$work/out" "$work/all.txt"
check "credentials: found" test "$(json locked.json '[e["device"]["mac"] for e in d["devices"]]')" = "['02 51 5a 00 00 21']"
check "credentials: kept in the devices file for later runs" \
  test "$(json locked.json 'd["devices"][0]["trans"]["mqtt_user"]')" = "$mqtt_user"
check "credentials: owner-only files" test "$(stat -c %a locked.json devices/* | sort -u)" = 600
run --logc_level DEBUG --logf_path logs/get_sn --logf_level DEBUG --login "$login" get_sn --devices locked.json
cat "$work/out" >>"$work/all.txt"
check "credentials: get_sn" has "SN: MQ-L"
check "credentials: user shown masked" has '"mqtt_user": "dev-user:******"'
cat logs/* >>"$work/all.txt"
check "credentials: log files written" test "$(ls logs | wc -l)" -ge 2
check "credentials: broker password never shown" bash -c "! grep -qF -- '$broker_password' '$work/all.txt'"
check "credentials: login password never shown" bash -c "! grep -qF -- '$login' '$work/all.txt'"
run --logc_level WARN discover_mqtt --devices anon.json --mqtt_url "$broker_url" --time_ms 6500
check "no credentials at a locked broker: could not look" has "[QzbpcmdRunner.discover_mqtt] __FALSE__"
check "no credentials at a locked broker: refused" grep -Eq "refused with return code (5|134|135)" "$work/out"
sim_stop
broker_stop

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all MQTT end-to-end checks passed"
