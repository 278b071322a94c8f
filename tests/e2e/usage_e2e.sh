#!/usr/bin/env bash
# End-to-end: what a user meets at the command line, against qzbps-sim on the
# private network of scripts/netns-run (qzbpcmd on host A, the simulated
# device on host B): the MAC forms --mac takes, help inside the console,
# Ctrl-C that releases the device, and keys kept out of the DEBUG trace.
#
#   scripts/netns-run tests/e2e/usage_e2e.sh QZBPCMD QZBPS_SIM
set -uo pipefail
qzbpcmd=${1:?usage: $0 QZBPCMD QZBPS_SIM}
sim=${2:?usage: $0 QZBPCMD QZBPS_SIM}
: "${QZBP_NETNS_PEER:?run me through scripts/netns-run}"
peer_exec=${QZBP_PEER_EXEC:-ip netns exec $QZBP_NETNS_PEER}
export QZBPS_SIM_PASSWORD=e2e-Usage-90d4
password=$QZBPS_SIM_PASSWORD
. "$(dirname "$0")/e2e_lib.sh"

sim_start() {  # one simulated device on host B; it stops by itself after 5 minutes
  rm -f "$work/sim.err"  # a ready line of an earlier device must not count
  : >"$work/frames.jsonl"
  $peer_exec env QZBPS_SIM_PASSWORD="$password" "$sim" --udp "$QZBP_PEER_ADDR" --run-ms 300000 \
    --mac 02:51:5a:00:00:21 --sn USAGE-SN --frame-log "$work/frames.jsonl" "$@" 2>"$work/sim.err" &
  sim_pids+=($!)
  wait_log "$work/sim.err" ready
}
has() { grep -qF -- "$1" "$work/out"; }
result() { has "[QzbpcmdRunner.$1] __$2__"; }
# requests the device received: rx_count NAME [PAYLOAD-PREFIX-HEX]
rx_count() { python3 - "$work/frames.jsonl" "$1" "${2:-}" <<'EOF'
import json, sys
n = 0
for line in open(sys.argv[1]):
    f = json.loads(line)
    if f["dir"] == "rx" and f.get("name") == sys.argv[2] and not f.get("resp"):
        n += f.get("payload", "").replace(" ", "").lower().startswith(sys.argv[3])
print(n)
EOF
}
logouts() { rx_count AUTH 01000000; }  # AUTH with the logout code

entry() {  # entry MAC-TEXT
  printf '{"device": {"mac": "%s"}, "trans": {"itf_type": "UdpmItf", "itf_repr": "UdpmItf(%s)", "maddr": "224.0.0.127", "port": 8889, "localaddr": "%s"}}' \
    "$1" "$QZBP_LOCAL_ADDR" "$QZBP_LOCAL_ADDR"
}
printf '{"devices": [%s]}' "$(entry '02 51 5a 00 00 21')" >devs.json
printf '{"devices": [%s]}' "$(entry '02:51:5a:00:00:21')" >colons.json

sim_start

#### --mac: blanks, colons or dashes between the pairs
# devices file | --mac
cases=(
  "devs.json|02 51 5a 00 00 21"
  "devs.json|02:51:5a:00:00:21"
  "devs.json|02-51-5A-00-00-21"
  "devs.json|02515a000021"
  "colons.json|02-51-5a-00-00-21"
)
for c in "${cases[@]}"; do
  IFS='|' read -r file form <<<"$c"
  run mac --devices "$file" --mac "$form"
  check "--mac '$form' with $file: __TRUE__" result mac TRUE
  check "--mac '$form' with $file: the device's MAC" has "MAC=02515a000021"
done
run mac --devices devs.json --mac "02:51:5a:00:00"
check "--mac of five pairs: not in the devices file" has "not found arg.mac=(02515a0000) in --devices option"
run mac --devices devs.json --mac "02::51:5a:00:00:21"
check "--mac with a doubled separator: refused" has "not a hexadecimal MAC text"

#### the console: help on a line shows the help, and the next line runs
: >"$work/frames.jsonl"
printf 'login --devices devs.json --login %s\nget_sn --devices devs.json --help\nget_sn -h\nget_sn --devices devs.json\nquit\n' "$password" |
  "$qzbpcmd" --progbar 0 console >"$work/out" 2>&1
status=$?
check "console --help: the help shown" has "Usage: qzbpcmd get_sn"
check "console --help: the next line ran" has "SN: USAGE-SN"
check "console --help: get_sn __TRUE__" result get_sn TRUE
check "console --help: the console ends as usual" result console TRUE
check "console --help: status 0" test "$status" -eq 0
check "console --help: the login released at the end" test "$(logouts)" -eq 1
run login --devices devs.json --login "$password"
check "console --help: a later login succeeds" result login TRUE
run logout --devices devs.json
sim_stop

#### Ctrl-C during a firmware upload: the device is logged out before the exit
sim_start --delay-ms 20  # a slow device: the upload is still running when Ctrl-C comes
head -c 1000000 /dev/urandom >big.bin
"$qzbpcmd" --progbar 0 --login "$password" firmware --devices devs.json --id 1 --file big.bin >"$work/out" 2>&1 &
pid=$!
for _ in $(seq 600); do [ "$(rx_count FIRMWARE)" -ge 3 ] && break; sleep 0.1; done
check "Ctrl-C: the upload was running" test "$(rx_count FIRMWARE)" -ge 3
kill -INT "$pid"
wait "$pid"
status=$?
check "Ctrl-C: status 130" test "$status" -eq 130
check "Ctrl-C: reported" has "Exception Interrupted: "
check "Ctrl-C: no result line" test "$(grep -c '__TRUE__\|__FALSE__' "$work/out")" -eq 0
check "Ctrl-C: no rate line" test "$(grep -c 'big.bin: rate' "$work/out")" -eq 0
check "Ctrl-C: the device saw the logout" test "$(logouts)" -eq 1
run login --devices devs.json --login "$password"
check "Ctrl-C: a new login succeeds" result login TRUE
run logout --devices devs.json
sim_stop

# below 1.1.0 the tear-down leaves protocol mode
sim_start --delay-ms 20 --server-version 1.0.3
printf '{"devices": [{"device": {"sysinfo": {"qzbps_server": "1.0.3"}, "mac": "02 51 5a 00 00 21"}, "trans": {"itf_type": "UdpmItf", "itf_repr": "UdpmItf(%s)", "maddr": "224.0.0.127", "port": 8889, "localaddr": "%s"}}]}' \
  "$QZBP_LOCAL_ADDR" "$QZBP_LOCAL_ADDR" >old.json
"$qzbpcmd" --progbar 0 --enter 1 --login "$password" firmware --devices old.json --id 1 --file big.bin >"$work/out" 2>&1 &
pid=$!
for _ in $(seq 600); do [ "$(rx_count FIRMWARE)" -ge 3 ] && break; sleep 0.1; done
check "Ctrl-C on 1.0.3: the upload was running" test "$(rx_count FIRMWARE)" -ge 3
kill -INT "$pid"
wait "$pid"
status=$?
check "Ctrl-C on 1.0.3: status 130" test "$status" -eq 130
check "Ctrl-C on 1.0.3: the device was taken out of protocol mode" test "$(rx_count EXIT)" -eq 1
sim_stop

#### a refused upload prints no rate line
sim_start
run --login wrong-password firmware --devices devs.json --id 1 --file big.bin
check "refused firmware: __FALSE__" result firmware FALSE
check "refused firmware: no rate line" test "$(grep -c 'big.bin: rate' "$work/out")" -eq 0
run --login "$password" firmware --devices devs.json --id 1 --file big.bin
check "firmware: __TRUE__" result firmware TRUE
check "firmware: one rate line" test "$(grep -c 'big.bin: rate .* in 1000000 Bytes' "$work/out")" -eq 1

#### keys never reach the DEBUG trace: console and log file
printf 'k3Y-Sec!ret-0x7Q' >key.bin  # printable, so the dump's text column would show it
head -c 3000 /dev/urandom >fw.bin
mkdir -p logs
: >"$work/all.txt"
for cmd in "firmware_key --key_file key.bin" "chip_key --key_file key.bin" "firmware --id 1 --file fw.bin --key_file key.bin"; do
  # shellcheck disable=SC2086
  run --logc_level DEBUG --logf_path logs/run --logf_level DEBUG --login "$password" $cmd --devices devs.json
  check "DEBUG ${cmd%% *}: __TRUE__" result "${cmd%% *}" TRUE
  cat "$work/out" >>"$work/all.txt"
done
cat logs/* >>"$work/all.txt"
check "keys: log files written" test "$(ls logs | wc -l)" -ge 1
check "keys: the key requests were traced" test "$(grep -c 'qzbp packet: sequence=.*cmd=(\(FIRMWARE_KEY\|CHIP_KEY\)(' "$work/all.txt")" -ge 4
check "keys: their frames were traced with lengths" grep -q 'write length=' "$work/all.txt"
check "keys: the firmware image was dumped (the trace was on)" grep -q '^    0000  ' "$work/all.txt"
key_absent() {  # as text, as hex digits, and inside the hex dumps (which split bytes over lines and writes)
  python3 - key.bin "$work/all.txt" <<'PY'
import re, sys
key = open(sys.argv[1], "rb").read()
text = open(sys.argv[2], encoding="utf-8", errors="replace").read()
if key.decode() in text or key.hex() in text.lower() or key.hex(" ") in text.lower():
    sys.exit(1)
dumped = bytearray()  # every dump line's bytes, in order
for m in re.finditer(r"^    [0-9a-f]{4}  ((?:[0-9a-f]{2} {1,2})+)", text, re.M):
    dumped += bytes.fromhex(m.group(1))
windows = {key[i:i + 6] for i in range(len(key) - 5)}
sys.exit(1 if any(w in dumped for w in windows) else 0)
PY
}
check "keys: never shown" key_absent
sim_stop

echo "$failures failure(s)"
[ "$failures" -eq 0 ]
