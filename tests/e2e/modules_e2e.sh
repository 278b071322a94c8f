#!/usr/bin/env bash
# The transport modules (qzbpcmd-mqtt.so, qzbpcmd-ble.so, qzbpcmd-tesk.so):
# the program links none of their libraries, loads none of them for
# --version, --help or a UDP multicast run, loads the one a device entry
# needs from beside itself, and fails a run whose module is missing with a
# message naming it. Runs on the private network of scripts/netns-run (the
# UDP multicast run sends there).
#
#   scripts/netns-run tests/e2e/modules_e2e.sh QZBPCMD
set -uo pipefail
qzbpcmd=$(realpath "${1:?usage: $0 QZBPCMD}")
: "${QZBP_NETNS_PEER:?run me through scripts/netns-run}"
here=$(cd "$(dirname "$0")" && pwd)
. "$here/e2e_lib.sh"
export QZBP_SERIAL_SYSTEM_PORTS=0
heavy='libcurl|libmosquitto|libsdbus|libsystemd|qzbpcmd-(mqtt|ble|tesk)\.so'

has() { grep -qF -- "$1" "$work/out"; }
lacks() { ! grep -qE -- "$1" "$work/out"; }
# loaded ARGS...: the shared objects the dynamic loader opens for one run, in $work/out
loaded() {
  LD_DEBUG=libs "$qzbpcmd" --progbar 0 "$@" >"$work/out" 2>&1
  grep -oE 'calling init: [^ ]+' "$work/out" >"$work/inits"
}
devices() {  # devices MAC TRANS-JSON: a devices file of one entry, devs.json
  printf '{"devices": [{"device": {"mac": "%s"}, "trans": %s}]}\n' "$1" "$2" >devs.json
}

#### the program needs none of the heavy libraries
readelf -d "$qzbpcmd" | grep NEEDED >"$work/out"
check "NEEDED: no transport library" lacks "$heavy"
for m in mqtt ble tesk; do
  check "module qzbpcmd-$m.so beside the program" test -f "$(dirname "$qzbpcmd")/qzbpcmd-$m.so"
done

#### --version, --help and a UDP multicast run load no module
loaded --version
check "--version: nothing heavy loaded" lacks "$heavy"
loaded --help
check "--help: nothing heavy loaded" lacks "$heavy"
devices "02 11 22 33 44 55" '{"itf_type": "UdpmItf", "maddr": "239.255.77.1", "port": 8889}'
loaded --ack_timeout_ms 200 --retry 0 get_sn --devices devs.json --mac "02 11 22 33 44 55"
check "udpm get_sn: ran (and found nothing)" has "__FALSE__"
check "udpm get_sn: nothing heavy loaded" lacks "$heavy"

#### the module a device entry needs is loaded, and resolves in the program
devices "02 11 22 33 44 56" '{"itf_type": "MqttItf", "mqtt_url": "127.0.0.1:1", "mqtt_sub": "s", "mqtt_pub": "p"}'
loaded get_sn --devices devs.json --mac "02 11 22 33 44 56"
check "mqtt get_sn: the MQTT module loaded" grep -q "qzbpcmd-mqtt.so" "$work/inits"
check "mqtt get_sn: no other module" lacks "qzbpcmd-(ble|tesk)\.so"
check "mqtt get_sn: the broker refused, not the module" has "127.0.0.1:1"
check "mqtt get_sn: __FALSE__" has "__FALSE__"
check "mqtt get_sn: no module error" lacks "transport module"

#### a missing module fails the run with its name and where it was looked for
mkdir bin empty
cp "$qzbpcmd" bin/qzbpcmd
alone=$(realpath bin/qzbpcmd)
declare -A entries=(
  [MQTT]='{"itf_type": "MqttItf", "mqtt_url": "127.0.0.1:1", "mqtt_sub": "s", "mqtt_pub": "p"}'
  [BLE]='{"itf_type": "BleItf", "ble_address": "C0:00:00:00:00:01"}'
  ["TESK cloud"]='{"itf_type": "TeskItf", "tesk_url": "http://127.0.0.1:1", "tesk_user": "u:p", "tesk_devid": "d"}'
)
declare -A files=([MQTT]=mqtt [BLE]=ble ["TESK cloud"]=tesk)
for label in MQTT BLE "TESK cloud"; do
  devices "02 11 22 33 44 57" "${entries[$label]}"
  "$alone" --progbar 0 get_sn --devices devs.json --mac "02 11 22 33 44 57" >"$work/out" 2>&1
  check "$label missing: named" has "the $label transport module qzbpcmd-${files[$label]}.so is missing beside $alone"
  check "$label missing: __FALSE__" has "[QzbpcmdRunner.get_sn] __FALSE__"
  QZBPCMD_MODULE_DIR="$work/empty" "$qzbpcmd" --progbar 0 get_sn --devices devs.json --mac "02 11 22 33 44 57" \
    >"$work/out" 2>&1
  check "$label missing in QZBPCMD_MODULE_DIR: named" \
    has "the $label transport module qzbpcmd-${files[$label]}.so is missing in $work/empty (QZBPCMD_MODULE_DIR)"
done
"$alone" --progbar 0 discover_mqtt --devices found.json --time_ms 300 --mqtt_url 127.0.0.1:1 >"$work/out" 2>&1
check "discover_mqtt, module missing: named" has "the MQTT transport module qzbpcmd-mqtt.so is missing beside $alone"
check "discover_mqtt, module missing: __FALSE__" has "[QzbpcmdRunner.discover_mqtt] __FALSE__"
"$alone" --progbar 0 discover_udpm --devices found.json --time_ms 300 >"$work/out" 2>&1
check "discover_udpm needs no module" has "[QzbpcmdRunner.discover_udpm] __TRUE__"

echo "modules: $failures failure(s)"
[ "$failures" -eq 0 ]
