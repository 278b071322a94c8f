#!/usr/bin/env bash
# End-to-end transfers at the edges of the device's frame limits and with lost
# answers: the real qzbpcmd against qzbps-sim on the private network of
# scripts/netns-run (qzbpcmd on host A, the simulated device on host B).
# A run that ends __TRUE__ must have moved exactly the bytes of the source;
# any other outcome must be __FALSE__.
#
#   scripts/netns-run tests/e2e/xfer_e2e.sh QZBPCMD QZBPS_SIM
set -uo pipefail
qzbpcmd=${1:?usage: $0 QZBPCMD QZBPS_SIM}
sim=${2:?usage: $0 QZBPCMD QZBPS_SIM}
: "${QZBP_NETNS_PEER:?run me through scripts/netns-run}"
peer_exec=${QZBP_PEER_EXEC:-ip netns exec $QZBP_NETNS_PEER}
export QZBPS_SIM_PASSWORD=e2e-Xfer-7d31
password=$QZBPS_SIM_PASSWORD
. "$(dirname "$0")/e2e_lib.sh"

mac=02:51:5a:00:00:31
mac_hex=02515a000031
saved=$work/saved  # every completed upload as the device received it
mkdir -p "$saved" in res

sim_start() {  # one simulated device on host B with its file tree in $work/dev
  rm -f "$work/sim.err"  # a ready line of an earlier device must not count
  $peer_exec env QZBPS_SIM_PASSWORD="$password" "$sim" --udp "$QZBP_PEER_ADDR" --run-ms 300000 --mac "$mac" \
    --root "$work/dev" --save-uploads "$saved" --frame-log "$work/frames.jsonl" "$@" 2>"$work/sim.err" &
  sim_pids+=($!)
  wait_log "$work/sim.err" ready
}
devices() {  # devices MFU MTU: the device as discovery records it, with the limits its server reports
  printf '{"devices": [{"device": {"sysinfo": {"qzbps_server": {"ver": "1.1.0", "mfu": %d, "mtu": %d}}, "mac": "02 51 5a 00 00 31"}, "trans": {"itf_type": "UdpmItf", "itf_repr": "UdpmItf(%s)", "maddr": "224.0.0.127", "port": 8889, "localaddr": "%s"}}]}' \
    "$1" "$2" "$QZBP_LOCAL_ADDR" "$QZBP_LOCAL_ADDR" >devs.json
}
has() { grep -qF -- "$1" "$work/out"; }
ok() { has "__TRUE__" && test "$status" -eq 0; }
failed() { has "__FALSE__" && ! has "__TRUE__" && test "$status" -ne 0; }
# sound SOURCE COPY: __TRUE__ with COPY byte-identical to SOURCE, or __FALSE__
sound() {
  if has "__TRUE__"; then
    test "$status" -eq 0 && cmp -s "$1" "$2" && outcomes+=(T)
  else
    failed && outcomes+=(F)
  fi
}

#### directory copies within the device's mfu and the transport's mtu
mkdir -p tree/sub/deeper
head -c 20000 /dev/urandom >tree/existing.bin
head -c 5000 /dev/urandom >"tree/sub/a b.bin"
head -c 472 /dev/urandom >tree/sub/seg472.bin
head -c 984 /dev/urandom >tree/sub/deeper/seg984.bin
head -c 1 /dev/urandom >tree/sub/deeper/one.bin
: >tree/empty.bin
nfiles=$(find tree -type f | wc -l)
# device mfu | device mtu | --mtu ("-": the default)
for limits in "512 600 -" "1024 4096 2048" "1024 1024 -"; do
  read -r dmfu dmtu umtu <<<"$limits"
  name="mfu $dmfu, mtu $dmtu, --mtu $umtu"
  rm -rf dev back
  mkdir -p dev/up
  head -c 3000 /dev/urandom >dev/up/existing.bin  # overwritten by the copy
  sim_start --mfu "$dmfu" --mtu "$dmtu"
  devices "$dmfu" "$dmtu"
  g=()
  [ "$umtu" != - ] && g=(--mtu "$umtu")
  run "${g[@]}" --login "$password" fileops_write_dir --devices devs.json --src_dir tree --dst_dir /up --depth -1
  check "$name: fileops_write_dir __TRUE__" ok
  check "$name: write_count=$nfiles" has "write_count=$nfiles"
  check "$name: the device holds the tree byte for byte" diff -r tree dev/up
  run "${g[@]}" --login "$password" fileops_read_dir --devices devs.json --src_dir /up --dst_dir back --depth -1
  check "$name: fileops_read_dir __TRUE__" ok
  check "$name: the tree back byte for byte" diff -r tree back
  sim_stop
done

#### a directory copy in which a file fails is a failed copy, naming the file
rm -rf dev && mkdir -p dev/up
sim_start --max-file-size 10000
devices 1024 1024
run --login "$password" fileops_write_dir --devices devs.json --src_dir tree --dst_dir /up --depth -1
check "a file the device refuses: fileops_write_dir __FALSE__" failed
check "a file the device refuses: named" has "tree/existing.bin to /up/existing.bin failed!"
check "a file the device refuses: in the list of failed files" has "1 file(s) failed: "
check "a file the device refuses: the others written" cmp -s "tree/sub/a b.bin" "dev/up/sub/a b.bin"
sim_stop

#### lost answers: a device without a retry cache runs a re-sent request again
head -c 20000 /dev/urandom >in/data20k
head -c 2000 /dev/urandom >in/key2000
head -c 3000 /dev/urandom >in/img.bin
head -c 3000 /dev/urandom >in/graph.zip.aes
outcomes=()
for k in 3 5 9; do
  rm -rf dev "${saved:?}"/* res/*
  mkdir -p dev/drop
  cp in/data20k dev/drop/r.bin
  sim_start --drop-every "$k"
  devices 1024 1024
  d=(--retry 3 --ack_timeout_ms 300 --login "$password")
  run "${d[@]}" fileops_write --devices devs.json --src_file in/data20k --dst_file /drop/w.bin
  check "drop every $k: fileops_write sound" sound in/data20k dev/drop/w.bin
  run "${d[@]}" fileops_read --devices devs.json --src_file /drop/r.bin --dst_file res/r.bin
  check "drop every $k: fileops_read sound" sound in/data20k res/r.bin
  run "${d[@]}" firmware --devices devs.json --id 1 --file in/img.bin --wait_event_ms 3000
  check "drop every $k: firmware sound" sound in/img.bin "$saved/${mac_hex}_FIRMWARE.bin"
  run "${d[@]}" chip_key --devices devs.json --key_file in/key2000
  check "drop every $k: chip_key sound" sound in/key2000 "$saved/${mac_hex}_CHIP_KEY.bin"
  run "${d[@]}" download_orv_flow_graph --devices devs.json --graph in/graph.zip.aes --wait_event_ms 3000
  check "drop every $k: download_orv_flow_graph sound" sound in/graph.zip.aes "$saved/${mac_hex}_DOWNLOAD_ORV_FLOW_GRAPH.bin"
  check "drop every $k: answers were dropped" grep -q '"fault":"drop"' "$work/frames.jsonl"
  sim_stop
done
echo "lost-answer runs (T: __TRUE__ with identical bytes, F: __FALSE__): ${outcomes[*]}"

#### fileops_readdirs: a failed listing keeps the file, an empty directory is no result
rm -rf dev && mkdir -p dev/emptydir dev/full
printf 'x' >dev/full/f.txt
sim_start
devices 1024 1024
printf "['f', '1', 'old.txt']\n" >res/keep.txt
run --login "$password" fileops_readdirs --devices devs.json --dir /no/such --file res/keep.txt
check "readdirs, failed listing: __FALSE__" failed
check "readdirs, failed listing: the old content kept" test "$(cat res/keep.txt)" = "['f', '1', 'old.txt']"
run --login "$password" fileops_readdirs --devices devs.json --dir /no/such --file res/new/made.txt
check "readdirs, failed listing: a missing file is created" test -f res/new/made.txt -a ! -s res/new/made.txt
run --login "$password" fileops_readdirs --devices devs.json --dir /emptydir --file res/empty.txt
check "readdirs, empty directory: __FALSE__" failed
check "readdirs, empty directory: an empty file" test -f res/empty.txt -a ! -s res/empty.txt
run --login "$password" fileops_readdirs --devices devs.json --dir /full --file res/keep.txt
check "readdirs: __TRUE__" ok
check "readdirs: the listing replaces the old content" test "$(cat res/keep.txt)" = "['f', '1', 'f.txt']"
sim_stop

echo "failures: $failures"; exit $((failures>0))
