#!/usr/bin/env bash
# `qzbpcmd get_sn` end to end (process start to exit, connection set-up,
# automatic login, the request, logout and the 100 ms wait at the end)
# against one simulated device, beside `qzbpcmd --version` in the same run.
# Runs only on the private network of scripts/netns-run:
#   scripts/netns-run bench/get_sn_e2e.sh build/release/src/qzbpcmd build/release/sim/qzbps-sim [RUNS]
# Prints the median wall time of each and get_sn without the end wait.
# With TIMER set, the prepared command lines are handed to it instead
# ("$TIMER" GET_SN_COMMAND... -- VERSION_COMMAND...).
set -euo pipefail
. "$(dirname "$0")/bench_lib.sh"
qzbpcmd=$(realpath "${1:?usage: $0 QZBPCMD QZBPS_SIM [RUNS]}")
sim=$(realpath "${2:?usage: $0 QZBPCMD QZBPS_SIM [RUNS]}")
runs=${3:-21}
: "${QZBP_NETNS_PEER:?run me through scripts/netns-run}"
export QZBPS_SIM_PASSWORD=bench-password
${QZBP_PEER_EXEC:-ip netns exec $QZBP_NETNS_PEER} env QZBPS_SIM_PASSWORD="$QZBPS_SIM_PASSWORD" \
  "$sim" --udp "$QZBP_PEER_ADDR" --count 1 --run-ms 600000 2>/dev/null &
sim_pid=$!
work=$(mktemp -d)
trap 'kill $sim_pid 2>/dev/null || true; rm -rf "$work"' EXIT
sleep 0.5
cd "$work"
"$qzbpcmd" --progbar 0 --logc 0 discover_udpm --devices devs.json --time_ms 1000 >/dev/null
get_sn=("$qzbpcmd" --progbar 0 --logf 0 --login "$QZBPS_SIM_PASSWORD" get_sn --devices devs.json)
version=("$qzbpcmd" --version)
"${get_sn[@]}" | grep -q 'SN: ' || { echo "get_sn did not answer" >&2; exit 1; }
if [ -n "${TIMER:-}" ]; then
  $TIMER "${get_sn[@]}" -- "${version[@]}"
  exit
fi
sn=$(median_ms "${get_sn[@]}")
ver=$(median_ms "${version[@]}")
echo "get_sn:            median $sn ms over $runs runs"
echo "get_sn - 100 ms:   $(awk -v t="$sn" 'BEGIN { printf "%.1f", t - 100 }') ms   (the wait for the transport to wind down)"
echo "--version:         median $ver ms over $runs runs"
