#!/usr/bin/env bash
# discover_udpm against a hostile peer: every query it hears is answered with
# reports of 10,000 distinct MACs, and a second host replays one report
# without pause. The run still ends (its scan time holds), the devices file
# is whole, what was heard (or dropped unread) and not recorded is said on the console, and
# memory stays bounded (the device list is). Runs only on the private
# network of scripts/netns-run:
#   scripts/netns-run tests/e2e/discover_flood_e2e.sh QZBPCMD
set -uo pipefail
qzbpcmd=$(realpath "${1:?usage: $0 QZBPCMD}")
: "${QZBP_NETNS_PEER:?run me through scripts/netns-run}"
here=$(cd "$(dirname "$0")" && pwd)
. "$here/e2e_lib.sh"
export QZBP_SERIAL_SYSTEM_PORTS=0

ip netns exec "$QZBP_NETNS_PEER" python3 - "$QZBP_PEER_ADDR" >"$work/flood.out" <<'PY' &
import socket, struct, sys, threading, time
local = sys.argv[1]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 8889))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton("224.0.0.127") + socket.inet_aton(local))
print("ready", flush=True)
def report(i):
    mac = bytes([0x02, 0x66]) + i.to_bytes(4, "big")
    body = mac + b'{"flood": %d}\0' % i
    return bytes([0xEE, 0x4E, 0xAE, 20]) + mac + struct.pack("<H", len(body)) + body
flood = [report(i) for i in range(10000)]
replay = report(0)
end = time.monotonic() + 60
def replayer(peer):
    while time.monotonic() < end:
        for _ in range(100):
            s.sendto(replay, peer)
        time.sleep(0.001)
started = False
while time.monotonic() < end:
    data, peer = s.recvfrom(2048)
    if len(data) == 12 and data[3] == 0:
        for r in flood:
            s.sendto(r, peer)
        if not started:
            started = True
            threading.Thread(target=replayer, args=(peer,), daemon=True).start()
PY
sim_pids+=($!)
wait_log "$work/flood.out" ready || exit 1  # in the group before the scan's one query

python3 - "$qzbpcmd" >"$work/rusage" <<'PY'
import os, subprocess, sys
with open("out", "w") as out:
    p = subprocess.Popen([sys.argv[1], "--progbar", "0", "discover_udpm", "--devices", "devs.json"],
                         stdout=out, stderr=subprocess.STDOUT)
    _, status, ru = os.wait4(p.pid, 0)
print(os.waitstatus_to_exitcode(status), ru.ru_maxrss)
PY
read -r code maxrss <"$work/rusage"
echo "discover_udpm under the flood: exit $code, peak memory $((maxrss / 1024)) MiB," \
  "$(python3 -c "import json; print(len(json.load(open('devs.json'))['devices']))" 2>/dev/null) devices recorded"
check "flood: the run ends __TRUE__" grep -q '\[QzbpcmdRunner.discover_udpm\] __TRUE__' "$work/out"
check "flood: exit status 0" test "$code" = 0
check "flood: the devices file is whole, one entry per MAC" \
  python3 -c "import json; d=json.load(open('devs.json'))['devices']; m=[e['device']['mac'] for e in d]; assert m and len(m) == len(set(m)) and len(m) <= 10000"
# (reports still unread at the end, or dropped by the system before the run
# could read them, are said too: on a busy machine the flood outruns the reader)
check "flood: what was heard and not recorded is said" \
  bash -c "python3 -c \"import json; exit(0 if len(json.load(open('devs.json'))['devices']) == 10000 else 1)\" || grep -q -e 'heard and not recorded' -e 'still unread' -e 'dropped by the system' '$work/out'"
check "flood: memory bounded (peak below 1 GiB)" test "$maxrss" -lt 1048576

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all flood checks passed"
