#!/usr/bin/env bash
# How long 256 simulated devices take to answer one Ovis query over UDP
# multicast. Runs only on the private network of scripts/netns-run:
#   scripts/netns-run bench/sim_discovery_256.sh build/release/sim/qzbps-sim
set -euo pipefail
sim=${1:?usage: $0 PATH/TO/qzbps-sim [COUNT]}
count=${2:-256}
: "${QZBP_NETNS_PEER:?run me through scripts/netns-run}"
ip netns exec "$QZBP_NETNS_PEER" "$sim" --udp "$QZBP_PEER_ADDR" --count "$count" --run-ms 20000 &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null || true' EXIT
sleep 0.5
python3 - "$QZBP_LOCAL_ADDR" "$count" <<'PY'
import socket, struct, sys, time
local, want = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
s.bind(("0.0.0.0", 0))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(local))
query = bytes([0xEE, 0x4E, 0xAE, 0]) + b"\xff" * 6 + b"\0\0"
runs = []
for run in range(5):
    macs = set()
    t0 = time.monotonic()
    first = None
    s.sendto(query, ("224.0.0.127", 8889))
    s.settimeout(0.1)
    deadline = t0 + 5
    while len(macs) < want and time.monotonic() < deadline:
        try:
            d = s.recv(65536)
        except socket.timeout:
            continue
        if len(d) >= 12 and d[:3] == bytes([0xEE, 0x4E, 0xAE]) and d[3] == 20:
            if first is None:
                first = time.monotonic() - t0
            macs.add(d[4:10])
    last = time.monotonic() - t0
    runs.append((len(macs), first or 0, last))
    print(f"run {run}: {len(macs)}/{want} reports, first after {1000*(first or 0):.1f} ms, all after {1000*last:.1f} ms")
    time.sleep(0.3)
ok = all(n == want for n, _, _ in runs)
print("RESULT", "all answered" if ok else "MISSING REPORTS")
sys.exit(0 if ok else 1)
PY
