#!/usr/bin/env bash
# `qzbpcmd fileops_write_dir` and `fileops_read_dir` end to end: a tree of
# FILES small files (default 500, 1 to 2000 bytes, in 10 folders) copied to one
# simulated device and back over UDP multicast, with the files per second of
# each direction and the requests per file. Runs only on the private network
# of scripts/netns-run:
#   scripts/netns-run bench/fileops_dir_e2e.sh build/release/src/qzbpcmd build/release/sim/qzbps-sim [FILES]
set -euo pipefail
qzbpcmd=$(realpath "${1:?usage: $0 QZBPCMD QZBPS_SIM [FILES]}")
sim=$(realpath "${2:?usage: $0 QZBPCMD QZBPS_SIM [FILES]}")
files=${3:-500}
: "${QZBP_NETNS_PEER:?run me through scripts/netns-run}"
work=$(mktemp -d)
${QZBP_PEER_EXEC:-ip netns exec $QZBP_NETNS_PEER} "$sim" --udp "$QZBP_PEER_ADDR" --open-access --root "$work/dev" \
  --run-ms 600000 --frame-log "$work/frames.jsonl" 2>/dev/null &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null || true; rm -rf "$work"' EXIT
sleep 0.5
cd "$work"
for i in $(seq "$files"); do
  d="tree/dir $((i % 10))"
  mkdir -p "$d"
  head -c $((1 + (i * 7919) % 2000)) /dev/urandom >"$d/f$i.bin"
done
printf '{"devices": [{"device": {"mac": "02 51 5a 00 00 01"}, "trans": {"itf_type": "UdpmItf", "itf_repr": "UdpmItf(%s)", "maddr": "224.0.0.127", "port": 8889, "localaddr": "%s"}}]}' \
  "$QZBP_LOCAL_ADDR" "$QZBP_LOCAL_ADDR" >devs.json
timed() {  # timed COMMAND...: wall time in ms
  local start end
  start=$(date +%s%N)
  "$@" >out.txt 2>&1 || { cat out.txt >&2; exit 1; }
  end=$(date +%s%N)
  echo $(( (end - start) / 1000000 ))
}
w=$(timed "$qzbpcmd" --progbar 0 --logf 0 fileops_write_dir --devices devs.json --src_dir tree --dst_dir /bench --depth -1)
w_req=$(grep -c '"dir":"rx"' frames.jsonl)
r=$(timed "$qzbpcmd" --progbar 0 --logf 0 fileops_read_dir --devices devs.json --src_dir /bench --dst_dir back --depth -1)
r_req=$(( $(grep -c '"dir":"rx"' frames.jsonl) - w_req ))
diff -r tree back >/dev/null || { echo "the copy differs" >&2; exit 1; }
bytes=$(du -sb tree | cut -f1)
echo "fileops_write_dir: $files files ($bytes bytes) in $w ms: $(awk -v n="$files" -v t="$w" 'BEGIN { printf "%.0f", n * 1000 / t }') files/s, $w_req requests"
echo "fileops_read_dir:  $files files in $r ms: $(awk -v n="$files" -v t="$r" 'BEGIN { printf "%.0f", n * 1000 / t }') files/s, $r_req requests"
