#!/usr/bin/env bash
# End-to-end session and identity commands: the real qzbpcmd against
# qzbps-sim on the private network of scripts/netns-run (qzbpcmd on host A,
# the simulated devices on host B), and over a pty.
#
#   scripts/netns-run tests/e2e/session_e2e.sh QZBPCMD QZBPS_SIM
set -uo pipefail
qzbpcmd=${1:?usage: $0 QZBPCMD QZBPS_SIM}
sim=${2:?usage: $0 QZBPCMD QZBPS_SIM}
: "${QZBP_NETNS_PEER:?run me through scripts/netns-run}"
peer_exec=${QZBP_PEER_EXEC:-ip netns exec $QZBP_NETNS_PEER}
# the simulated devices' password, never on a command line that is checked for it
export QZBPS_SIM_PASSWORD=e2e-Secret-7f3a
password=$QZBPS_SIM_PASSWORD

work=$(mktemp -d)
sim_pids=()
cleanup() {
  for p in "${sim_pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1

failures=0
check() {  # check NAME CONDITION-COMMAND...
  local name=$1; shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; failures=$((failures + 1)); cat "$work/out"; fi
}

sim_start() {  # simulated devices on host B; they stop by themselves after 60 s
  $peer_exec env QZBPS_SIM_PASSWORD="$password" "$sim" --udp "$QZBP_PEER_ADDR" --run-ms 60000 \
    --frame-log "$work/frames.jsonl" "$@" 2>"$work/sim.err" &
  sim_pids+=($!)
  sleep 0.4
}
sim_stop() {
  for p in "${sim_pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  sim_pids=()
  rm -f "$work/frames.jsonl"
}

# run ARGS...: qzbpcmd with the progress bar off; output in $work/out, status in $status
run() {
  "$qzbpcmd" --progbar 0 "$@" >"$work/out" 2>&1
  status=$?
}
has() { grep -qF -- "$1" "$work/out"; }
# frames the device received with this command name
frames_in() { grep -c "\"dir\": *\"rx\".*\"cmd\": *\"$1\"" "$work/frames.jsonl" 2>/dev/null || true; }

# devices FILE ENTRY...: writes a devices file from entry texts
devices() {
  local file=$1; shift
  local IFS=,
  printf '{"devices": [%s]}' "$*" >"$file"
}
udp_entry() {  # udp_entry MAC [SYSINFO-JSON]
  local sys=""
  [ -n "${2:-}" ] && sys="\"sysinfo\": $2, "
  printf '{"device": {%s"mac": "%s"}, "trans": {"itf_type": "UdpmItf", "itf_repr": "UdpmItf(%s)", "maddr": "224.0.0.127", "port": 8889, "localaddr": "%s"}}' \
    "$sys" "$1" "$QZBP_LOCAL_ADDR" "$QZBP_LOCAL_ADDR"
}
com_entry() {  # com_entry MAC PORT
  printf '{"device": {"mac": "%s"}, "trans": {"itf_type": "ComItf", "itf_repr": "ComItf(%s:115200)", "com": "%s", "baudrate": 115200}}' \
    "$1" "$2" "$2"
}

#### current server (1.2.0): two devices
sim_start --count 2 --mac 02:51:5a:00:00:01 --sn SIM-SN
devices devs.json "$(udp_entry '02 51 5a 00 00 01')" "$(udp_entry '02 51 5a 00 00 02')"

run --logc_level INFO --login "$password" get_sn --devices devs.json
check "get_sn: SN line" has "SN: SIM-SN0000"
check "get_sn: status 0" test "$status" -eq 0
check "get_sn: no --mac uses the first entry" has "not found --mac option, use first device 02 51 5a 00 00 01"
check "get_sn: kind" has "cls=QzbpClientAppEx"

run --login "$password" get_sn --devices devs.json --mac "02 51 5A 00 00 02"
check "get_sn --mac: second device" has "SN: SIM-SN0001"

run --login "$password" mac --devices devs.json --mac 02515a000002
check "mac: MAC line" has "MAC=02515a000002"

run --login "$password" get_sysinfo --devices devs.json --file res/sysinfo.json
check "get_sysinfo: status 0" test "$status" -eq 0
check "get_sysinfo: file" python3 -c "import json; json.load(open('res/sysinfo.json'))['qzbps_server']"
check "get_sysinfo: shown" has '"qzbps_server"'

run --login "$password" is_login --devices devs.json
check "is_login --login: no automatic login" has "未登录"
check "is_login: __FALSE__" has "[QzbpcmdRunner.is_login] __FALSE__"
# the device's answer to the query is the last status seen (not logged in)
check "is_login: exit status from the device's status" test "$status" -ne 0 -a "$status" -ne 255

run login --devices devs.json --login wrong-password
check "wrong password: __FALSE__" has "[QzbpcmdRunner.login] __FALSE__"
check "wrong password: status 253" test "$status" -eq 253

run login --devices devs.json --login "$password"
check "login: __TRUE__" has "[QzbpcmdRunner.login] __TRUE__"
run logout --devices devs.json
check "logout without login: __FALSE__" has "[QzbpcmdRunner.logout] __FALSE__"

: >"$work/frames.jsonl"
run enter --devices devs.json
check "enter on 1.2.0: refused" has "已废弃，仅对 qzbps_server<1.1.0 支持"
check "enter on 1.2.0: status 255" test "$status" -eq 255
check "enter on 1.2.0: nothing sent" test ! -s "$work/frames.jsonl"
echo "failures: $failures"; exit $((failures>0))
