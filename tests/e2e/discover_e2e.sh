#!/usr/bin/env bash
# End-to-end discovery: the real qzbpcmd against qzbps-sim. The UDP multicast
# cases run on the private network of scripts/netns-run (qzbpcmd on host A,
# the simulated devices on host B); the serial case over a pty.
#
#   scripts/netns-run tests/e2e/discover_e2e.sh QZBPCMD QZBPS_SIM
set -uo pipefail
qzbpcmd=${1:?usage: $0 QZBPCMD QZBPS_SIM}
sim=${2:?usage: $0 QZBPCMD QZBPS_SIM}
: "${QZBP_NETNS_PEER:?run me through scripts/netns-run}"
peer_exec=${QZBP_PEER_EXEC:-ip netns exec $QZBP_NETNS_PEER}
. "$(dirname "$0")/e2e_lib.sh"

# Starts simulated devices on host B; they stop by themselves after 30 s.
sim_start() {
  rm -f "$work/sim.err"  # a ready line of an earlier device must not count
  $peer_exec "$sim" --udp "$QZBP_PEER_ADDR" --run-ms 30000 "$@" 2>"$work/sim.err" &
  sim_pids+=($!)
  wait_log "$work/sim.err" ready
}

# json EXPRESSION: evaluates a Python expression over the devices file (d) and prints it
json() {
  python3 -c "import json,sys; d=json.load(open('devs.json')); print($1)"
}

# --- nothing answers
run discover_udpm --devices devs.json
check "nothing found: exit 0" test "$status" -eq 0
check "nothing found: __TRUE__" grep -q '\[QzbpcmdRunner.discover_udpm\] __TRUE__' "$work/out"
check "nothing found: empty list" test "$(cat devs.json)" = $'{\n    "devices": []\n}'

# --- three devices
sim_start --count 3
run discover_udpm --devices devs.json
check "three devices: exit 0" test "$status" -eq 0
check "three devices: listed" test "$(json 'len(d["devices"])')" = 3
check "three devices: sysinfo from the report" \
  test "$(json 'all(e["device"]["sysinfo"]["qzbps_server"]["ver"] for e in d["devices"])')" = True
check "three devices: source address" test "$(json 'sorted({e["device"]["ip"] for e in d["devices"]})')" = "['10.77.0.2']"
check "three devices: interface" test "$(json 'd["devices"][0]["trans"]["itf_repr"]')" = "UdpmItf(10.77.0.1)"
check "three devices: one notice line each" test "$(grep -c 'mac="02 51 5a 00 00 0.*" in UdpmItf(10.77.0.1)' "$work/out")" = 3
check "three devices: per-device files" test "$(ls devices | tr '\n' ' ')" = \
  "02_51_5a_00_00_01.UdpmItf.json 02_51_5a_00_00_02.UdpmItf.json 02_51_5a_00_00_03.UdpmItf.json "
check "owner-only files" test "$(stat -c %a devs.json devices/* | sort -u)" = 600

# --- limits
run discover_udpm --devices devs.json --max 1
check "--max 1: one device" test "$(json 'len(d["devices"])')" = 1
check "--max 1: the cut is reported on the console" grep -q "discover: warning: --max 1 reached" "$work/out"
check "--max 1: still __TRUE__" grep -q '\[QzbpcmdRunner.discover_udpm\] __TRUE__' "$work/out"
run discover_udpm --devices devs.json --chk_sysinfo 0
check "--chk_sysinfo 0: no sysinfo" test "$(json 'sum("sysinfo" in e["device"] for e in d["devices"])')" = 0
check "--chk_sysinfo 0: still found" test "$(json 'len(d["devices"])')" = 3
cp devs.json before.json
run discover_udpm --devices devs.json --time_ms 50
check "--time_ms 50: __FALSE__" grep -q '__FALSE__' "$work/out"
check "--time_ms 50: status 255" test "$status" -eq 255
check "--time_ms 50: file kept" cmp -s devs.json before.json
run discover --devices devs.json --only udpm,xyz
check "--only xyz: rejected" grep -q "'xyz' not in" "$work/out"
check "--only xyz: status 255" test "$status" -eq 255
sim_stop

# --- malformed reports (information that is not JSON, a MAC record of 40 bytes):
#     each is dropped with a warning naming its source, and the good devices are all found, every run
sim_start --count 3
sim_start --count 1 --mac 02:51:5a:00:00:09 --report-form bad-json
sim_start --count 1 --mac 02:51:5a:00:00:0a --report-form short-mac
for i in 1 2 3; do
  run --logc_level WARN discover_udpm --devices devs.json
  check "malformed reports ($i): __TRUE__" grep -q '\[QzbpcmdRunner.discover_udpm\] __TRUE__' "$work/out"
  check "malformed reports ($i): the three good devices" test "$(json 'sorted(e["device"]["mac"] for e in d["devices"])')" = \
    "['02 51 5a 00 00 01', '02 51 5a 00 00 02', '02 51 5a 00 00 03']"
  check "malformed reports ($i): bad JSON named" grep -q 'malformed report (code 20.* of mac 02 51 5a 00 00 09 in .* from 10.77.0.2:' "$work/out"
  check "malformed reports ($i): short record named" grep -q 'malformed report (code 1,.* of mac 02 51 5a 00 00 0a in .* from 10.77.0.2:' "$work/out"
done
sim_stop

# --- --append: the devices found again come first, the others stay after them
sim_start --count 1 --mac 02:51:5a:00:00:02
run discover_udpm --devices devs.json -a
check "--append: order" test "$(json '[e["device"]["mac"] for e in d["devices"]]')" = \
  "['02 51 5a 00 00 02', '02 51 5a 00 00 01', '02 51 5a 00 00 03']"
check "--append: old ones marked" test "$(grep -c ' old$' "$work/out")" = 2
sim_stop

# --- an older server: the report carries qzbp_max_packet
sim_start --count 1 --server-version 0.1.4 --mfu 256
run discover_udpm --devices devs.json
check "server 0.1.4: qzbp_max_packet" test "$(json 'd["devices"][0]["device"]["sysinfo"].get("qzbp_max_packet")')" = 256
sim_stop

# --- other report forms: no information in the report, or the MAC record
#     alone (code 1): the system information is asked over the device protocol
for form in empty mac-only; do
  sim_start --count 2 --report-form "$form"
  run discover_udpm --devices devs.json
  check "report $form: both listed" test "$(json 'sorted(e["device"]["mac"] for e in d["devices"])')" = \
    "['02 51 5a 00 00 01', '02 51 5a 00 00 02']"
  check "report $form: sysinfo asked" \
    test "$(json 'sorted(e["device"]["sysinfo"]["sn"] for e in d["devices"])')" = "['QZSIM00000010000', 'QZSIM00000010001']"
  run get_sn --devices devs.json --mac "02 51 5a 00 00 02"
  check "report $form: get_sn on the entry" grep -q "SN: QZSIM00000010001" "$work/out"
  sim_stop
done

# --- "qzbps_server" as the version text alone, in the report and asked
for form in service mac-only; do
  sim_start --count 1 --server-info-text --server-version 1.0.3 --report-form "$form"
  run discover_udpm --devices devs.json
  check "version text ($form): recorded" test "$(json 'd["devices"][0]["device"]["sysinfo"]["qzbps_server"]')" = 1.0.3
  # a 1.0.x server starts in plain mode: enter, then requests, then exit
  run --logc_level INFO enter --devices devs.json
  check "version text ($form): 1.0.x kind" grep -q "compat qzbps_server<=1.0.x" "$work/out"
  run get_sn --devices devs.json
  check "version text ($form): get_sn after enter" grep -q "SN: QZSIM" "$work/out"
  run exit --devices devs.json
  check "version text ($form): exit" test "$status" -eq 0
  sim_stop
done

# --- a bad devices file is refused with its name and left as it was
printf '{"devices": [{"device": {"mac": "zz"}}]}' > bad.json
run discover_udpm --devices bad.json -a
check "bad devices file: named" grep -q "bad.json: device MAC" "$work/out"
check "bad devices file: status 255" test "$status" -eq 255
check "bad devices file: untouched" test "$(cat bad.json)" = '{"devices": [{"device": {"mac": "zz"}}]}'

# --- serial over a pty (the scanner is pointed at it by QZBP_SERIAL_PORTS,
#     and kept off this machine's own ports)
"$sim" --pty --run-ms 30000 --mac 02:51:5a:00:00:09 >"$work/pty" 2>/dev/null &
sim_pids+=($!)
pty=$(first_line "$work/pty" 30)
QZBP_SERIAL_SYSTEM_PORTS=0 QZBP_SERIAL_PORTS=$pty run discover_com --devices devs.json --time_ms 3000
check "pty: found" test "$(json '[e["device"]["mac"] for e in d["devices"]]')" = "['02 51 5a 00 00 09']"
check "pty: interface" test "$(json 'd["devices"][0]["trans"]["itf_type"]')" = ComItf
sim_stop

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed; last qzbpcmd output:"
  cat "$work/out"
  exit 1
fi
echo "all discovery end-to-end checks passed"
