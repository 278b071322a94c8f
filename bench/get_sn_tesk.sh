#!/usr/bin/env bash
# `qzbpcmd get_sn` end to end through the cloud platform (qzbps-sim --tesk on
# 127.0.0.1): process start to exit, the platform login, the device list,
# the automatic device login, the request, logout and the 100 ms wait at
# the end, beside `qzbpcmd --version` in the same run.
#   bench/get_sn_tesk.sh build/release/src/qzbpcmd build/release/sim/qzbps-sim [RUNS]
# Prints the median wall time of each, and how many platform calls one
# get_sn makes. With TIMER set, the prepared command lines are handed to it
# instead ("$TIMER" GET_SN_COMMAND... -- VERSION_COMMAND...).
set -euo pipefail
. "$(dirname "$0")/bench_lib.sh"
qzbpcmd=$(realpath "${1:?usage: $0 QZBPCMD QZBPS_SIM [RUNS]}")
sim=$(realpath "${2:?usage: $0 QZBPCMD QZBPS_SIM [RUNS]}")
runs=${3:-21}
export QZBPS_SIM_PASSWORD=bench-password
export QZBPS_SIM_TESK_PASSWORD=bench-cloud-password
work=$(mktemp -d)
"$sim" --tesk 0 --count 1 --run-ms 600000 >"$work/url" 2>/dev/null &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.1; done
url=$(head -n1 "$work/url")
cd "$work"
"$qzbpcmd" --progbar 0 --logc 0 discover_tesk --devices devs.json --tesk_url "$url" \
  --tesk_user "tesk:$QZBPS_SIM_TESK_PASSWORD" --time_ms 1000 >/dev/null
get_sn=("$qzbpcmd" --progbar 0 --logf 0 --login "$QZBPS_SIM_PASSWORD" get_sn --devices devs.json)
version=("$qzbpcmd" --version)
"${get_sn[@]}" | grep -q 'SN: ' || { echo "get_sn did not answer" >&2; exit 1; }
calls=$("$qzbpcmd" --progbar 0 --logf 0 --logc_level DEBUG --login "$QZBPS_SIM_PASSWORD" get_sn --devices devs.json 2>&1 |
  grep -c 'sync-message' || true)
if [ -n "${TIMER:-}" ]; then
  $TIMER "${get_sn[@]}" -- "${version[@]}"
  exit
fi
sn=$(median_ms "${get_sn[@]}")
ver=$(median_ms "${version[@]}")
echo "get_sn via platform: median $sn ms over $runs runs ($calls synchronous messages per run)"
echo "get_sn - 100 ms:     $(awk -v t="$sn" 'BEGIN { printf "%.1f", t - 100 }') ms   (the wait for the transport to wind down)"
echo "--version:           median $ver ms over $runs runs"
