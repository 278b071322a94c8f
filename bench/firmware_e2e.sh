#!/usr/bin/env bash
# `qzbpcmd firmware` of a 1 MB image end to end (process start to exit:
# connection set-up, login, 1051 segments of mfu - 26 bytes, the upgrade
# event, logout and the 100 ms wait at the end) against one simulated device
# over UDP multicast. The same transfer through the client API alone is
# BM_ClientFirmwareUpload of bench_client. Runs only on the private network:
#   scripts/netns-run bench/firmware_e2e.sh build/release/src/qzbpcmd build/release/sim/qzbps-sim [RUNS]
# Prints the median wall time and the rate it gives.
set -euo pipefail
qzbpcmd=$(realpath "${1:?usage: $0 QZBPCMD QZBPS_SIM [RUNS]}")
sim=$(realpath "${2:?usage: $0 QZBPCMD QZBPS_SIM [RUNS]}")
runs=${3:-7}
: "${QZBP_NETNS_PEER:?run me through scripts/netns-run}"
export QZBPS_SIM_PASSWORD=bench-password
${QZBP_PEER_EXEC:-ip netns exec $QZBP_NETNS_PEER} env QZBPS_SIM_PASSWORD="$QZBPS_SIM_PASSWORD" \
  "$sim" --udp "$QZBP_PEER_ADDR" --count 1 --run-ms 600000 --level error 2>/dev/null &
sim_pid=$!
work=$(mktemp -d)
trap 'kill $sim_pid 2>/dev/null || true; rm -rf "$work"' EXIT
sleep 0.5
cd "$work"
head -c 1048576 /dev/urandom >image.bin
"$qzbpcmd" --progbar 0 --logc 0 discover_udpm --devices devs.json --time_ms 1000 >/dev/null
firmware=("$qzbpcmd" --progbar 0 --logf 0 --login "$QZBPS_SIM_PASSWORD" firmware --devices devs.json
          --id 1 --file image.bin --wait_event_ms 2000)
"${firmware[@]}" | grep -q '__TRUE__' || { echo "firmware did not succeed" >&2; exit 1; }
if [ -n "${TIMER:-}" ]; then
  $TIMER "${firmware[@]}"
  exit
fi
times=()
for _ in $(seq "$runs"); do
  start=$(date +%s%N)
  "${firmware[@]}" >/dev/null 2>&1
  end=$(date +%s%N)
  times+=($(( (end - start) / 1000 )))
done
median_ms=$(printf '%s\n' "${times[@]}" | sort -n | awk '{ a[NR] = $1 } END { printf "%.1f", a[int((NR + 1) / 2)] / 1000 }')
echo "firmware 1 MB end to end: median $median_ms ms over $runs runs" \
     "($(awk -v t="$median_ms" 'BEGIN { printf "%.2f", 1048576 / 1048576 / (t / 1000) }') MB/s)"
