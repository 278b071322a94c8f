#!/usr/bin/env bash
# `qzbpcmd get_orv_flow_node` of one node holding a 64 KiB property end to
# end (process start to exit; the answer comes as event pieces of mfu - 40
# bytes) against one simulated device, beside `qzbpcmd get_sn` in the same
# run. Runs only on the private network of scripts/netns-run:
#   scripts/netns-run bench/flow_node_e2e.sh build/release/src/qzbpcmd build/release/sim/qzbps-sim [RUNS]
# Prints the median wall time of each. With TIMER set, the prepared command
# lines are handed to it instead ("$TIMER" GET_NODE_COMMAND... -- GET_SN_COMMAND...).
set -euo pipefail
. "$(dirname "$0")/bench_lib.sh"
qzbpcmd=$(realpath "${1:?usage: $0 QZBPCMD QZBPS_SIM [RUNS]}")
sim=$(realpath "${2:?usage: $0 QZBPCMD QZBPS_SIM [RUNS]}")
runs=${3:-11}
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
python3 -c "import json; json.dump([{'name': 'inject1', 'code': 'x' * 65536}], open('big.json', 'w'))"
common=("$qzbpcmd" --progbar 0 --logf 0 --login "$QZBPS_SIM_PASSWORD")
"${common[@]}" set_orv_flow_node --devices devs.json --props_file big.json --file set.json --wait_event_ms 10000 >set.out 2>&1 || true
grep -q '__TRUE__' set.out || { cat set.out >&2; echo "set_orv_flow_node failed" >&2; exit 1; }
get_node=("${common[@]}" get_orv_flow_node --devices devs.json --names inject1 --file node.json --wait_event_ms 10000)
get_sn=("${common[@]}" get_sn --devices devs.json)
"${get_node[@]}" >get.out 2>&1 || true
python3 -c "import json; assert len(json.load(open('node.json'))[0]['code']) == 65536" \
  || { cat get.out >&2; echo "the node did not round-trip" >&2; exit 1; }
if [ -n "${TIMER:-}" ]; then
  $TIMER "${get_node[@]}" -- "${get_sn[@]}"
  exit
fi
node=$(median_ms "${get_node[@]}")
sn=$(median_ms "${get_sn[@]}")
echo "get_orv_flow_node (64 KiB property): median $node ms over $runs runs"
echo "get_sn:                              median $sn ms over $runs runs"
