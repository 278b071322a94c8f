#!/usr/bin/env bash
# discover_udpm against 256 simulated devices with the default scan time
# (2000 ms): how many of them each run records, five runs. Runs only on the
# private network of scripts/netns-run:
#   scripts/netns-run bench/discover_udpm_256.sh build/release/src/qzbpcmd build/release/sim/qzbps-sim
set -euo pipefail
qzbpcmd=$(realpath "${1:?usage: $0 QZBPCMD QZBPS_SIM [COUNT] [RUNS]}")
sim=$(realpath "${2:?usage: $0 QZBPCMD QZBPS_SIM [COUNT] [RUNS]}")
count=${3:-256}
runs=${4:-5}
: "${QZBP_NETNS_PEER:?run me through scripts/netns-run}"
ip netns exec "$QZBP_NETNS_PEER" "$sim" --udp "$QZBP_PEER_ADDR" --count "$count" --run-ms 120000 2>/dev/null &
sim_pid=$!
work=$(mktemp -d)
trap 'kill $sim_pid 2>/dev/null || true; rm -rf "$work"' EXIT
sleep 1
cd "$work"
complete=0
for run in $(seq "$runs"); do
  start=$(date +%s%N)
  "$qzbpcmd" --progbar 0 --logc 0 discover_udpm --devices devs.json >/dev/null
  end=$(date +%s%N)
  found=$(python3 -c "import json; print(len(json.load(open('devs.json'))['devices']))")
  files=$(ls devices | wc -l)
  echo "run $run: $found/$count devices recorded ($files per-device files), process wall time $(( (end - start) / 1000000 )) ms"
  [ "$found" -eq "$count" ] && complete=$((complete + 1))
done
echo "RESULT $complete of $runs runs recorded all $count devices within the default 2000 ms scan"
[ "$complete" -eq "$runs" ]
