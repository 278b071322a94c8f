# One qzbpcmd per device, all at once, as a production line starts them
# (sourced by the parallel-run tests, benchmarks and scripts/demo-fleet;
# needs $qzbpcmd and python3):
#
#   devices_macs DEVICES_FILE            the MACs of the file, one a line ("02 51 5a 00 00 01")
#   make_images DIR DEVICES_FILE [BYTES] a random image per device: DIR/<mac hex>.bin (1 MiB)
#   parallel_firmware OUT DEVICES_FILE DIR [QZBPCMD OPTIONS...]
#                                        `qzbpcmd firmware` of DIR/<mac hex>.bin to every device
#                                        of the file at once (xargs -P); per run OUT/<mac hex>.out
#                                        (its output) and OUT/<mac hex>.rc (its exit status)
#   runs_ok OUT                          how many runs ended __TRUE__ with exit status 0
#   images_matching DIR SAVED            how many DIR/<mac hex>.bin equal SAVED/<mac hex>_FIRMWARE.bin
#                                        (what the simulator's --save-uploads wrote) byte for byte

devices_macs() {
  python3 -c "import json,sys; [print(e['device']['mac']) for e in json.load(open(sys.argv[1]))['devices']]" "$1"
}

make_images() {
  local dir=$1 devices=$2 bytes=${3:-1048576} mac
  mkdir -p "$dir"
  while read -r mac; do
    head -c "$bytes" /dev/urandom >"$dir/${mac// /}.bin"
  done < <(devices_macs "$devices")
}

parallel_firmware() {
  local out=$1 devices=$2 dir=$3
  shift 3
  mkdir -p "$out"
  rm -f "$out"/*.out "$out"/*.rc
  local count
  count=$(devices_macs "$devices" | wc -l)
  # every run: qzbpcmd OPTIONS... firmware ... --mac MAC; its status kept beside its output
  (
    export DEVICES=$devices DIR=$dir OUT=$out
    devices_macs "$devices" | tr -d ' ' | xargs -P "$count" -I{} sh -c '
      mac=$1; shift
      "$@" firmware --devices "$DEVICES" --mac "$mac" --id 1 --file "$DIR/$mac.bin" --wait_event_ms 20000 \
        >"$OUT/$mac.out" 2>&1
      echo $? >"$OUT/$mac.rc"' sh {} "$qzbpcmd" --progbar 0 "$@"
  )
}

runs_ok() {
  local out=$1 n=0 f mac
  for f in "$out"/*.rc; do
    [ -e "$f" ] || continue
    mac=$(basename "$f" .rc)
    [ "$(cat "$f")" = 0 ] && grep -q '\[QzbpcmdRunner.firmware\] __TRUE__' "$out/$mac.out" && n=$((n + 1))
  done
  echo "$n"
}

images_matching() {
  local dir=$1 saved=$2 n=0 f mac
  for f in "$dir"/*.bin; do
    mac=$(basename "$f" .bin)
    cmp -s "$f" "$saved/${mac}_FIRMWARE.bin" && n=$((n + 1))
  done
  echo "$n"
}
