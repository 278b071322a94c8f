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
. "$(dirname "$0")/e2e_lib.sh"

sim_start() {  # simulated devices on host B; they stop by themselves after 60 s
  rm -f "$work/sim.err"  # a ready line of an earlier device must not count
  $peer_exec env QZBPS_SIM_PASSWORD="$password" "$sim" --udp "$QZBP_PEER_ADDR" --run-ms 60000 \
    --frame-log "$work/frames.jsonl" "$@" 2>"$work/sim.err" &
  sim_pids+=($!)
  wait_log "$work/sim.err" ready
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

: >"$work/frames.jsonl"
run --login "$password" is_login --devices devs.json
check "is_login --login: no automatic login" has "未登录"
check "is_login --login: no login sent" test "$(grep '"dir":"rx"' "$work/frames.jsonl" | grep -c '"name":"AUTH".*"payload":"00 \?00 \?00 \?00')" -eq 0
check "is_login: __FALSE__" has "[QzbpcmdRunner.is_login] __FALSE__"
# the device's answer to the query is the last status seen (not logged in)
check "is_login: exit status from the device's status (NO_AUTH, -2)" test "$status" -eq 254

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

#### the console: one connection for all its lines
: >"$work/frames.jsonl"
printf 'get_sn --devices devs.json\n\nget_sn --devices devs.json --mac "02 51 5a 00 00 02"\nquit\n' |
  "$qzbpcmd" --progbar 0 --logc_level INFO --login "$password" console >"$work/out" 2>&1
status=$?
check "console: two results" test "$(grep -c '\[QzbpcmdRunner.get_sn\] __TRUE__' "$work/out")" -eq 2
check "console: one client" test "$(grep -c 'cls=QzbpClientAppEx' "$work/out")" -eq 1
check "console: the first device throughout" test "$(grep -c 'NOTICE.*SN: SIM-SN0000' "$work/out")" -eq 2
check "console: one login" test "$(grep '"dir":"rx"' "$work/frames.jsonl" | grep -c '"name":"AUTH".*"payload":"00 \?00 \?00 \?00')" -eq 1
check "console: quit ends it" has "[QzbpcmdRunner.console] __TRUE__"
check "console: quit status 0" test "$status" -eq 0
printf 'get_sn --devices devs.json\nget_sn "--devices\n' | "$qzbpcmd" --progbar 0 console >"$work/out" 2>&1
status=$?
check "console: unclosed quote ends it" has "[QzbpcmdRunner.console] __FALSE__"
check "console: unclosed quote status 255" test "$status" -eq 255
printf 'get_sn --devices devs.json\n' | "$qzbpcmd" --progbar 0 console >"$work/out" 2>&1
status=$?
check "console: end of input fails" has "[QzbpcmdRunner.console] __FALSE__"

#### the password is never shown: console, log file, DEBUG trace
mkdir -p logs
run --logc_level DEBUG --logf_path logs/run --logf_level DEBUG --login "$password" get_sn --devices devs.json
cp "$work/out" "$work/all.txt"
printf 'login --devices devs.json --login %s\nchange_password --devices devs.json --new_password %s\nquit\n' "$password" "$password" |
  "$qzbpcmd" --progbar 0 --logc_level DEBUG --logf_path logs/console --logf_level DEBUG console >>"$work/all.txt" 2>&1
cat logs/* >>"$work/all.txt"
check "secret: the trace ran" grep -q 'AUTH' "$work/all.txt"
check "secret: log files written" test "$(ls logs | wc -l)" -ge 2
secret_absent() {  # in plain text, with the dump's columns run together, or as hex digits
  python3 - "$password" "$work/all.txt" <<'PY'
import re, sys
pw, text = sys.argv[1], open(sys.argv[2], encoding="utf-8", errors="replace").read()
hexpw = pw.encode().hex()
flat = re.sub(r"[^0-9A-Za-z-]", "", text)
hexflat = re.sub(r"[^0-9a-f]", "", text.lower())
sys.exit(1 if pw in text or pw in flat or hexpw in hexflat else 0)
PY
}
check "secret: never shown" secret_absent
sim_stop

#### one device over UDP multicast and over a pty: UDP first, serial when preferred
sim_start --count 1 --mac 02:51:5a:00:00:07 --sn UDP-SN
"$sim" --pty --run-ms 60000 --mac 02:51:5a:00:00:07 --sn PTY-SN >"$work/pty" 2>/dev/null &
sim_pids+=($!)
pty=$(first_line "$work/pty" 30)
devices both.json "$(udp_entry '02 51 5a 00 00 07')" "$(com_entry '02 51 5a 00 00 07' "$pty")"
run --login "$password" get_sn --devices both.json
check "two transports: UDP by default" has "SN: UDP-SN"
run --login "$password" --interface_preferred com get_sn --devices both.json
check "two transports: serial when preferred" has "SN: PTY-SN"
devices pty.json "$(com_entry '02 51 5a 00 00 07' "$pty")"
run --login "$password" get_sn --devices pty.json
check "get_sn over a pty" has "SN: PTY-SN"
sim_stop

#### older servers: 1.0.3 with its own frame sizes, 0.1.4 with qzbp_max_packet
sim_start --count 1 --mac 02:51:5a:00:00:03 --sn OLD-SN --server-version 1.0.3 --mfu 512 --mtu 600
devices old.json "$(udp_entry '02 51 5a 00 00 03' '{"qzbps_server": {"ver": "1.0.3", "mfu": 512, "mtu": 600}}')"
run --logc_level INFO --enter 1 --login "$password" get_sn --devices old.json
check "1.0.3: mfu clamped" has "mfu=min(args.mfu=1024, qzbps_server.mfu=512)"
check "1.0.3: mtu clamped" has "mtu=min(args.mtu=1024, qzbps_server.mtu=600)"
check "1.0.3: kind" has "cls=QzbpClientBase_Compat_QS_1_0_x"
check "1.0.3: update warning" has "The qzbps_server@1.0.3 needs to be updated >=1.2.0"
check "1.0.3: SN" has "SN: OLD-SN"
check "1.0.3: status 0" test "$status" -eq 0
: >"$work/frames.jsonl"
run --login "$password" enter --devices old.json
check "1.0.3: enter with --login" has "[QzbpcmdRunner.enter] __TRUE__"
check "1.0.3: enter logged in" test "$(grep '"dir":"rx"' "$work/frames.jsonl" | grep -c '"name":"AUTH".*"payload":"00 \?00 \?00 \?00')" -eq 1
check "1.0.3: enter stays in protocol mode" test "$(grep '"dir":"rx"' "$work/frames.jsonl" | grep -c '"name":"EXIT"')" -eq 0
run --enter 1 --login "$password" exit --devices old.json
check "1.0.3: exit" has "[QzbpcmdRunner.exit] __TRUE__"
check "1.0.3: exit sent EXIT" test "$(grep '"dir":"rx"' "$work/frames.jsonl" | grep -c '"name":"EXIT"')" -ge 1
devices old-text.json "$(udp_entry '02 51 5a 00 00 03' '{"qzbps_server": "1.0.3"}')"
run --logc_level INFO --enter 1 --login "$password" get_sn --devices old-text.json
check "1.0.3 as text: kind" has "cls=QzbpClientBase_Compat_QS_1_0_x"
check "1.0.3 as text: sizes kept" test "$(grep -c 'mfu=min\|mtu=min' "$work/out")" -eq 0
check "1.0.3 as text: SN" has "SN: OLD-SN"
mkdir -p found-old
run discover_udpm --devices found-old/devs.json
run --logc_level INFO --enter 1 --login "$password" get_sn --devices found-old/devs.json
check "1.0.3 as discovered: kind" has "cls=QzbpClientBase_Compat_QS_1_0_x"
check "1.0.3 as discovered: SN" has "SN: OLD-SN"
sim_stop

sim_start --count 1 --mac 02:51:5a:00:00:04 --sn OLDEST-SN --server-version 0.1.4 --mfu 256
devices oldest.json "$(udp_entry '02 51 5a 00 00 04' '{"qzbp_max_packet": 256}')"
run --logc_level INFO --enter 1 --login "$password" get_sn --devices oldest.json
check "max packet 256: mfu" has "mfu=min(args.mfu=1024, qzbp_max_packet=256)"
check "max packet 256: mtu" has "mtu=min(args.mtu=1024, qzbp_max_packet=268)"
check "0.1.4: kind" has "cls=QzbpClientBase_Compat_QS_0_1_4"
check "0.1.4: SN" has "SN: OLDEST-SN"
check "0.1.4: update warning" has "The qzbps_server@0.1.4 needs to be updated >=1.2.0"
mkdir -p found-oldest
run discover_udpm --devices found-oldest/devs.json
run --logc_level INFO --enter 1 --login "$password" get_sn --devices found-oldest/devs.json
check "0.1.4 as discovered: kind" has "cls=QzbpClientBase_Compat_QS_0_1_4"
check "0.1.4 as discovered: SN" has "SN: OLDEST-SN"
sim_stop

#### older servers across separate runs: the device keeps frame mode and its login between processes
for version in 1.0.3 0.1.4; do
  sim_start --count 1 --mac 02:51:5a:00:00:05 --sn FLOW-SN --server-version "$version"
  devices flow.json "$(udp_entry '02 51 5a 00 00 05' "{\"qzbps_server\": \"$version\"}")"
  run --login "$password" enter --devices flow.json
  check "$version workflow: enter --login" has "[QzbpcmdRunner.enter] __TRUE__"
  run get_sn --devices flow.json
  check "$version workflow: get_sn in a later run" has "SN: FLOW-SN"
  run logout --devices flow.json
  check "$version workflow: logout (still logged in)" has "[QzbpcmdRunner.logout] __TRUE__"
  run exit --devices flow.json
  check "$version workflow: exit" has "[QzbpcmdRunner.exit] __TRUE__"
  run get_sn --devices flow.json
  check "$version workflow: plain mode again after exit" has "[QzbpcmdRunner.get_sn] __FALSE__"
  sim_stop
done

echo "failures: $failures"; exit $((failures>0))
