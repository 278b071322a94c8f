#!/usr/bin/env bash
# discover_udpm against 256, 1024 and 4096 simulated devices that answer
# every query (qzbps-sim --answer-every-query, as real devices do), with the
# default scan time (2000 ms). Per run: devices recorded, Ovis datagrams the
# discovering process received per device (UDP datagrams delivered in its
# network namespace, from /proc/net/snmp, and those the socket dropped), its
# wall time and its peak memory (getrusage ru_maxrss). Runs only on the
# private network of scripts/netns-run:
#   scripts/netns-run bench/discover_udpm_scale.sh build/release/src/qzbpcmd build/release/sim/qzbps-sim ["256 1024 4096"] [RUNS]
set -euo pipefail
qzbpcmd=$(realpath "${1:?usage: $0 QZBPCMD QZBPS_SIM [COUNTS] [RUNS]}")
sim=$(realpath "${2:?usage: $0 QZBPCMD QZBPS_SIM [COUNTS] [RUNS]}")
counts=${3:-256 1024 4096}
runs=${4:-3}
: "${QZBP_NETNS_PEER:?run me through scripts/netns-run}"
work=$(mktemp -d)
sim_pid=
stop_sim() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  sim_pid=
}
trap 'stop_sim; rm -rf "$work"' EXIT
cd "$work"

# UDP datagrams delivered to sockets and dropped for a full receive buffer,
# in this (the discovering process's) namespace.
udp_counters() {
  awk '/^Udp:/ { if (!h) { for (i = 1; i <= NF; i++) n[$i] = i; h = 1 } else print $n["InDatagrams"], $n["RcvbufErrors"] }' /proc/net/snmp
}

# Runs the discovery; prints "wall_ms maxrss_kb".
run_measured() {
  python3 - "$qzbpcmd" <<'PY'
import os, resource, subprocess, sys, time
t0 = time.monotonic()
p = subprocess.Popen([sys.argv[1], "--progbar", "0", "--logc", "0", "discover_udpm", "--devices", "devs.json"],
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, status, ru = os.wait4(p.pid, 0)
print(int((time.monotonic() - t0) * 1000), ru.ru_maxrss)
PY
}

all_ok=1
for count in $counts; do
  ip netns exec "$QZBP_NETNS_PEER" "$sim" --udp "$QZBP_PEER_ADDR" --count "$count" --answer-every-query \
    --run-ms 600000 2>/dev/null &
  sim_pid=$!
  sleep $(( 1 + count / 2048 ))
  complete=0
  for run in $(seq "$runs"); do
    read -r in0 drop0 < <(udp_counters)
    read -r wall rss < <(run_measured)
    read -r in1 drop1 < <(udp_counters)
    found=$(python3 -c "import json; print(len(json.load(open('devs.json'))['devices']))")
    received=$((in1 - in0))
    echo "devices $count run $run: $found/$count recorded, $received datagrams received ($(python3 -c \
"print(f'{$received / $count:.2f}')") per device), $((drop1 - drop0)) dropped by the full receive buffer," \
      "wall $wall ms, peak memory $((rss / 1024)) MiB"
    [ "$found" -eq "$count" ] && complete=$((complete + 1))
    sleep 0.5
  done
  echo "RESULT devices $count: $complete of $runs runs recorded all within the default 2000 ms scan"
  [ "$complete" -eq "$runs" ] || all_ok=0
  stop_sim
done
[ "$all_ok" = 1 ]
