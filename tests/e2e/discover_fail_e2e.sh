#!/usr/bin/env bash
# End-to-end: a scan that could not look is a failure, a scan that looked and
# found nothing is not. The real qzbpcmd over MQTT (a real mosquitto started
# here on 127.0.0.1), the cloud platform (qzbps-sim's fake one) and BLE
# (no bus to talk to). Every scan in the table below could not open its one
# interface: __FALSE__, the reason at the default console level (ERROR), and
# no devices file. Then the same transports with an interface that opens and
# no device behind it: __TRUE__ and an empty list.
#
#   scripts/netns-run tests/e2e/discover_fail_e2e.sh QZBPCMD QZBPS_SIM
set -uo pipefail
qzbpcmd=$(realpath "${1:?usage: $0 QZBPCMD QZBPS_SIM}")
sim=$(realpath "${2:?usage: $0 QZBPCMD QZBPS_SIM}")
here=$(cd "$(dirname "$0")" && pwd)
export QZBPS_SIM_TESK_PASSWORD=e2e-Cloud-f41
broker_password=e2e-Broker-77a
. "$here/e2e_lib.sh"
. "$here/../../scripts/mqtt-broker.sh"
trap 'broker_stop; cleanup' EXIT
export QZBP_SERIAL_SYSTEM_PORTS=0
has() { grep -qF -- "$1" "$work/out"; }

broker_start "$work/broker" dev-user "$broker_password" || exit 1
"$sim" --tesk 0 --count 0 --run-ms 120000 >"$work/url" 2>"$work/sim.err" &
sim_pids+=($!)
url=$(first_line "$work/url" 120)
free_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# name | subcommand and its options (the devices file is added) | what the reason names
cases=(
  "MQTT wrong password|discover_mqtt --mqtt_url $broker_url --mqtt_user dev-user:wrong --time_ms 6500|refused with return code"
  "MQTT no broker|discover_mqtt --mqtt_url 127.0.0.1:$free_port --time_ms 1500|cannot connect"
  "MQTT url with a scheme|discover_mqtt --mqtt_url mqtt://$broker_url --time_ms 1500|without a scheme"
  "cloud wrong account|discover_tesk --tesk_url $url --tesk_user tesk:wrong --time_ms 1500|status 401"
  "cloud platform absent|discover_tesk --tesk_url http://127.0.0.1:$free_port --tesk_user tesk:x --time_ms 1500|no answer to the login"
  "BLE without a bus|discover_ble --ble_name dev --time_ms 1500|BLE scan"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name cmd reason <<<"$row"
  rm -f fail.json
  # shellcheck disable=SC2086 # the options are words
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus" run $cmd --devices fail.json
  check "$name: __FALSE__" has "__FALSE__"
  check "$name: status 255" test "$status" -eq 255
  check "$name: could not scan, at ERROR" grep -q "ERROR.*could not scan: .*$reason" "$work/out"
  check "$name: no devices file" test ! -e fail.json
done
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus" run ble_scan -t 1 -o scan.json
check "ble_scan without a bus: __FALSE__" has "[QzbpcmdRunner.ble_scan] __FALSE__"
check "ble_scan without a bus: the reason at ERROR" grep -q "ERROR.*BLE scan" "$work/out"
check "ble_scan without a bus: no result file" test ! -e scan.json

# with --append a failed scan leaves the earlier devices file as it was
printf '{\n    "devices": []\n}' >kept.json
run discover_mqtt --mqtt_url "127.0.0.1:$free_port" --time_ms 1500 --devices kept.json -a
check "--append, could not look: __FALSE__" has "__FALSE__"
check "--append, could not look: file kept" test "$(cat kept.json)" = $'{\n    "devices": []\n}'

# looked, found nothing: a result, not a failure
for row in "MQTT broker without devices|discover_mqtt --mqtt_url $broker_url --mqtt_user dev-user:$broker_password" \
           "cloud account without devices|discover_tesk --tesk_url $url --tesk_user tesk:$QZBPS_SIM_TESK_PASSWORD"; do
  IFS='|' read -r name cmd <<<"$row"
  # shellcheck disable=SC2086
  run $cmd --time_ms 1500 --devices none.json
  check "$name: __TRUE__" has "__TRUE__"
  check "$name: empty list" test "$(cat none.json)" = $'{\n    "devices": []\n}'
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all discovery failure checks passed"
