#!/usr/bin/env bash
# End-to-end BLE: the real qzbpcmd against the fake BlueZ (qzbps-bluez) with
# simulated devices behind its modules, on a private dbus-daemon that this
# script starts with a generated configuration (the machine's bus and
# Bluetooth hardware are never touched).
#
#   tests/e2e/ble_e2e.sh QZBPCMD QZBPS_BLUEZ
set -uo pipefail
qzbpcmd=$(realpath "${1:?usage: $0 QZBPCMD QZBPS_BLUEZ}")
bluez=$(realpath "${2:?usage: $0 QZBPCMD QZBPS_BLUEZ}")
export QZBPS_SIM_PASSWORD=e2e-Ble-Secret-41c9
password=$QZBPS_SIM_PASSWORD
. "$(dirname "$0")/e2e_lib.sh"

# the private bus
cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=$work/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/></policy>
</busconfig>
CONF
# forked off (not a child of this shell, whose cleanup waits for its children)
bus_pid=$(dbus-daemon --fork --print-pid=1 --config-file="$work/bus.conf" 2>/dev/null)
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/bus"
trap 'cleanup; kill "$bus_pid" 2>/dev/null' EXIT

bluez_start() {  # bluez_start --module ... : the fake BlueZ; it stops by itself after 120 s
  "$bluez" --run-ms 120000 --root "$work/devices-root" "$@" 2>"$work/bluez.err" &
  sim_pids+=($!)
  for _ in $(seq 100); do grep -q ready "$work/bluez.err" 2>/dev/null && return; sleep 0.05; done
  echo "the fake BlueZ did not start:"; cat "$work/bluez.err"
}
has() { grep -qF -- "$1" "$work/out"; }
json() { python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print($2)" "$1" 2>/dev/null; }

bluez_start --module C0:00:00:00:00:01,name=DEV-01,mfg=004c:0102 --module C0:00:00:00:00:02,name=Modbus-2 \
  --module C0:00:00:00:00:03 --module C0:00:00:00:00:04,name=Sensor,nodevice

# ble_scan ----------------------------------------------------------------
run ble_scan -t 1 -n dev -o scan.json
check "ble_scan -n dev: one record" test "$(json scan.json 'len(d)')" = 1
check "ble_scan: address and manufacturer text of the first entry" \
  test "$(json scan.json 'd[0]["DEV-01"]["address"], d[0]["DEV-01"]["manufacturer_data"]')" = "C0:00:00:00:00:01 0102"
check "ble_scan: indented by 2" grep -q '^  {$' scan.json
check "ble_scan: result line" has "[QzbpcmdRunner.ble_scan] __TRUE__"
run ble_scan -t 1 -o all.json
check "ble_scan: every advertising device, the unnamed one by its address" \
  test "$(json all.json 'sorted(k for r in d for k in r)')" = "['C0:00:00:00:00:03', 'DEV-01', 'Modbus-2', 'Sensor']"
run ble_scan -t 1 -n nothing-like-this -o none.json
check "ble_scan finding nothing writes {}" test "$(cat none.json)" = "{}"
run ble_scan -t 1
check "ble_scan without --output fails after the scan" has "[QzbpcmdRunner.ble_scan] __FALSE__"

# discover_ble --------------------------------------------------------------
run discover_ble --devices devs.json --ble_name 'dev;MOD' --time_ms 8000
check "discover_ble: result line" has "[QzbpcmdRunner.discover_ble] __TRUE__"
check "discover_ble: DEV-01 and Modbus-2, not the unnamed module nor Sensor" \
  test "$(json devs.json 'sorted(e["trans"]["ble_name"] for e in d["devices"])')" = "['DEV-01', 'Modbus-2']"
check "discover_ble: BLE transport records" \
  test "$(json devs.json 'sorted((e["trans"]["itf_repr"], e["trans"]["ble_address"]) for e in d["devices"])')" = \
  "[('BleItf(C0:00:00:00:00:01)', 'C0:00:00:00:00:01'), ('BleItf(C0:00:00:00:00:02)', 'C0:00:00:00:00:02')]"
check "discover_ble: per-device files" test -f devices/02_51_5a_00_10_02.BleItf.json

# sessions over BLE -----------------------------------------------------------
run get_sn --devices devs.json --mac "02 51 5a 00 10 02"
check "get_sn over BLE" has "SN: QZSIM00000010002"
run login --devices devs.json --mac "02 51 5a 00 10 01" --login "$password"
check "login over BLE" has "[QzbpcmdRunner.login] __TRUE__"
run login --devices devs.json --mac "02 51 5a 00 10 01" --login wrong-password
check "a wrong password over BLE fails" has "[QzbpcmdRunner.login] __FALSE__"
run --login "$password" mac --devices devs.json --mac "02 51 5a 00 10 01"
check "automatic login, then mac over BLE" has "MAC=02515a001001"

# a module that is not advertising
mkdir -p gone
printf '{"devices": [{"device": {"mac": "02 51 5a 00 10 09"}, "trans": {"itf_type": "BleItf", "itf_repr": "BleItf(C0:00:00:00:00:99)", "ble_name": "Gone", "ble_address": "C0:00:00:00:00:99"}}]}' >gone/devs.json
run get_sn --devices gone/devs.json
check "a module not advertising: clear error" has "Not found BLE device: C0:00:00:00:00:99"
check "a module not advertising: failure" has "[QzbpcmdRunner.get_sn] __FALSE__"

# a module whose name carries terminal controls: escaped on the console, exact in the files
sim_stop
hostile=$(printf 'EV\033]0;TITLE\007\033[2J')
bluez_start --module "C0:00:00:00:00:05,name=$hostile"
no_raw_controls() { ! LC_ALL=C grep -q "$(printf '[\033\007]')" "$work/out"; }
mkdir -p evil
for cmdline in "ble_scan -t 1 -o evil/scan.json" "discover_ble --devices evil/devs.json --ble_name ev --time_ms 8000" \
               "get_sn --devices evil/devs.json"; do
  read -ra words <<<"$cmdline"
  run --logc_level DEBUG "${words[@]}"
  check "hostile module name, ${words[0]}: __TRUE__" has "[QzbpcmdRunner.${words[0]}] __TRUE__"
  check "hostile module name, ${words[0]}: no ESC or BEL on the console" no_raw_controls
done
check "hostile module name: shown escaped in the connection message" has 'connected with EV\u001b]0;TITLE\u0007\u001b[2J'
check "hostile module name: the devices file keeps it exactly" \
  test "$(json evil/devs.json 'd["devices"][0]["trans"]["ble_name"] == "EV\x1b]0;TITLE\x07\x1b[2J"')" = True

# no BlueZ on the bus
sim_stop
run get_sn --devices devs.json
check "without BlueZ: clear error" has "org.bluez"
check "without BlueZ: failure" has "[QzbpcmdRunner.get_sn] __FALSE__"

echo "failures: $failures"; exit $((failures>0))
