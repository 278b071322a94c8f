#!/usr/bin/env bash
# End-to-end diagnostics tables, remote files and directories and the
# application log: the real qzbpcmd against qzbps-sim on the private network
# of scripts/netns-run (qzbpcmd on host A, the simulated device on host B).
#
#   scripts/netns-run tests/e2e/tables_e2e.sh QZBPCMD QZBPS_SIM
set -uo pipefail
qzbpcmd=${1:?usage: $0 QZBPCMD QZBPS_SIM}
sim=${2:?usage: $0 QZBPCMD QZBPS_SIM}
: "${QZBP_NETNS_PEER:?run me through scripts/netns-run}"
peer_exec=${QZBP_PEER_EXEC:-ip netns exec $QZBP_NETNS_PEER}
export QZBPS_SIM_PASSWORD=e2e-Tables-51c
password=$QZBPS_SIM_PASSWORD
. "$(dirname "$0")/e2e_lib.sh"

mac=02:51:5a:00:00:21
sim_start() {  # one simulated device on host B with its file tree in $work/dev
  rm -f "$work/sim.err"  # a ready line of an earlier device must not count
  $peer_exec env QZBPS_SIM_PASSWORD="$password" "$sim" --udp "$QZBP_PEER_ADDR" --run-ms 120000 --mac "$mac" \
    --root "$work/dev" --frame-log "$work/frames.jsonl" "$@" 2>"$work/sim.err" &
  sim_pids+=($!)
  wait_log "$work/sim.err" ready
}
has() { grep -qF -- "$1" "$work/out"; }
lacks() { ! grep -qF -- "$1" "$work/out"; }
line_of() { grep -nF -- "$1" "$work/out" | head -1 | cut -d: -f1; }
before() { local a b; a=$(line_of "$1"); b=$(line_of "$2"); [ -n "$a" ] && [ -n "$b" ] && [ "$a" -lt "$b" ]; }
printf '{"devices": [{"device": {"mac": "02 51 5a 00 00 21"}, "trans": {"itf_type": "UdpmItf", "itf_repr": "UdpmItf(%s)", "maddr": "224.0.0.127", "port": 8889, "localaddr": "%s"}}]}' \
  "$QZBP_LOCAL_ADDR" "$QZBP_LOCAL_ADDR" >devs.json
dev() { run --login "$password" "$@" --devices devs.json; }

#### tables
printf '5,idle,1024,512,256,768\n3,net,3,1,1,2\n7,main,100,90,10,90\n' >stack.csv
printf 'sram,1000,500,125,875\n' >heap.csv
printf '3,net,40,10.5\n1,log,7,7\n' >cpu.csv
sim_start --stack-csv stack.csv --heap-csv heap.csv --cpuload-csv cpu.csv
dev get_stack --file res/stack.csv --heap_file res/heap.csv --tablefmt psql
check "get_stack: __TRUE__" has "[QzbpcmdRunner.get_stack] __TRUE__"
check "get_stack: CSV saved as received" cmp -s stack.csv res/stack.csv
check "get_stack: heap CSV saved" cmp -s heap.csv res/heap.csv
check "get_stack: 50.0% and 25.0%" grep -qE '\| 50\.0% +\| 25\.0% +\|' "$work/out"
check "get_stack: 33.333%" has "33.333%"
check "get_stack: heap rates" grep -qE '\| 50\.0% +\| 12\.5% +\|' "$work/out"
check "get_stack: CSV order without --tablesort" before "| idle" "| main"
dev get_stack --file res/stack.csv --tablesort 1 --tablefmt grid
check "get_stack --tablesort 1: largest max-deep share first" before "| main" "| idle"
check "get_stack --tablesort 1: then idle, then net" before "| idle" "| net"
check "get_stack: grid style" has "+============+"
dev get_stack --file res/stack2.csv
check "get_stack: fancy_grid by default" has "╒"
dev get_cpuload --file res/cpu.csv --run_time_ms 100 --tablesort 1 --tablefmt simple
check "get_cpuload: __TRUE__" has "[QzbpcmdRunner.get_cpuload] __TRUE__"
check "get_cpuload: 10.5% and 7%" grep -qE 'net +40 +10\.5%' "$work/out"
check "get_cpuload: 7%" grep -qE 'log +7 +7%' "$work/out"
check "get_cpuload --tablesort 1: 10.5 first" before "10.5%" "7%"
sim_stop

: >empty.csv
printf '5,idle,0,0,0,0\n' >zero.csv
sim_start --stack-csv stack.csv --heap-csv empty.csv
dev get_stack --file res/s.csv --heap_file res/h.csv
check "empty heap: __FALSE__" has "[QzbpcmdRunner.get_stack] __FALSE__"
check "empty heap: the stack table still prints" has "50.0%"
check "empty heap: no heap file" test ! -e res/h.csv
sim_stop
for bad in "zero.csv:total is 0" "badint:is not an integer" "badquote:closing quote" "badcols:fields, 6 expected"; do
  file=${bad%%:*}; message=${bad#*:}
  case $file in
    badint) printf '5,idle,1024,51x,256,768\n' >badint ;;
    badquote) printf '5,"idle,1024,512,256,768\n' >badquote ;;
    badcols) printf '5,idle,1024\n' >badcols ;;
  esac
  sim_start --stack-csv "$file"
  dev get_stack --file res/bad.csv
  check "bad stack CSV ($file): __FALSE__" has "[QzbpcmdRunner.get_stack] __FALSE__"
  check "bad stack CSV ($file): clear message" has "$message"
  sim_stop
done

#### files and directories
# A tree of a few hundred files in nested folders, names with spaces and non-ASCII.
mkdir -p tree
for d in "a" "a/b c" "a/b c/数据" "Ünïcode dir" "x/y/z"; do mkdir -p "tree/$d"; done
i=0
for d in "" "a" "a/b c" "a/b c/数据" "Ünïcode dir" "x/y/z"; do
  for n in $(seq 1 50); do
    i=$((i + 1))
    head -c $(( (i * 397) % 3000 )) /dev/urandom >"tree/${d:+$d/}file $n-文件.bin"
  done
done
: >"tree/a/empty file.txt"
nfiles=$(find tree -type f | wc -l)
sim_start --mfu 1024 --mtu 1024 \
  --listing-extra $'f|3|..\nf|3|a/b\nf|3|back\\slash\nd|0|..\nd|0|sub/../..\n'
dev fileops_write_dir --src_dir tree --dst_dir /up --depth -1
check "fileops_write_dir: __TRUE__" has "[QzbpcmdRunner.fileops_write_dir] __TRUE__"
check "fileops_write_dir: write_count=$nfiles" has "write_count=$nfiles"
check "fileops_write_dir: the device holds the tree" diff -r tree dev/up
dev fileops_read_dir --src_dir /up --dst_dir back --depth -1
check "fileops_read_dir: __TRUE__" has "[QzbpcmdRunner.fileops_read_dir] __TRUE__"
check "fileops_read_dir: tree back byte for byte" diff -r tree back
check "fileops_read_dir: hostile names skipped" test -z "$(find back -name '..' -o -name 'b' -o -name 'back\slash' -o -name 'sub')"
check "fileops_read_dir: nothing written beside the target" test -z "$(find . -maxdepth 1 -newer devs.json -name 'a' -o -maxdepth 1 -name 'back\slash')"

dev fileops_write --src_file "tree/file 7-文件.bin" --dst_file /single/one.bin
check "fileops_write: __TRUE__" has "[QzbpcmdRunner.fileops_write] __TRUE__"
check "fileops_write: rate line" has "rate"
check "fileops_write: same bytes on the device" cmp -s "tree/file 7-文件.bin" dev/single/one.bin
dev fileops_read --src_file /single/one.bin --dst_file "res/deep/one back.bin"
check "fileops_read: __TRUE__" has "[QzbpcmdRunner.fileops_read] __TRUE__"
check "fileops_read: same bytes back" cmp -s "tree/file 7-文件.bin" "res/deep/one back.bin"
dev fileops_readdirs --dir /up/a --file res/list/a.txt
check "fileops_readdirs: __TRUE__" has "[QzbpcmdRunner.fileops_readdirs] __TRUE__"
check "fileops_readdirs: directory line" grep -qxF "['d', '0', 'b c']" res/list/a.txt
check "fileops_readdirs: file line" grep -qE "^\['f', '[0-9]+', 'file 1-文件.bin'\]$" res/list/a.txt
check "fileops_readdirs: printed" has "['d', '0', 'b c']"
dev fileops_readdirs --dir /no/such/dir --file res/list/none.txt
check "fileops_readdirs failed listing: __FALSE__" has "[QzbpcmdRunner.fileops_readdirs] __FALSE__"
check "fileops_readdirs failed listing: the file is created" test -e res/list/none.txt
dev fileops_delete --file /single/one.bin
check "fileops_delete: __TRUE__" has "[QzbpcmdRunner.fileops_delete] __TRUE__"
check "fileops_delete: gone" test ! -e dev/single/one.bin
: >"$work/frames.jsonl"
dev fileops_delete_dir --dirpath /up --wait_event_ms 3000
check "fileops_delete_dir: __TRUE__" has "[QzbpcmdRunner.fileops_delete_dir] __TRUE__"
check "fileops_delete_dir: gone" test ! -e dev/up
check "fileops_delete_dir: outcome event sent" grep -q '"dir":"tx".*"kind":"EVENT".*"name":"FILEOPS"' "$work/frames.jsonl"
sim_stop

#### application log
sim_start
dev set_app_log --tag_flags ff --filter "log line"
check "set_app_log: __TRUE__" has "[QzbpcmdRunner.set_app_log] __TRUE__"
check "set_app_log: flags sent" grep -qE '"dir": ?"rx".*"name": ?"APP_LOG_COLLECTOR".*"payload": ?"ff ?00 ?00 ?00' "$work/frames.jsonl"
printf 'kept' >log.bin
run --logc_level INFO log_parse --devices devs.json --file log.bin
check "log_parse without events: __TRUE__" has "[QzbpcmdRunner.log_parse] __TRUE__"
check "log_parse without events: one pass" has "count=0"
check "log_parse without events: ended after the first wait" lacks "count=1"
check "log_parse without events: file unchanged" test "$(cat log.bin)" = kept
sim_stop

# the collector switched on and its events captured over one connection (the console)
sim_start --app-log-period-ms 100
printf 'set_app_log --devices devs.json --tag_flags 3f\nlog_parse --devices devs.json --file res/app.log --time_ms 60000 --count 3\nquit\n' |
  "$qzbpcmd" --progbar 0 --logc_level INFO --login "$password" console >"$work/out" 2>&1
check "log_parse --count 3: __TRUE__" has "[QzbpcmdRunner.log_parse] __TRUE__"
check "log_parse --count 3: three passes" has "count=2"
check "log_parse --count 3: no fourth" lacks "count=3"
check "log_parse: frames appended" test -s res/app.log
for vt in 0 1 2 3 4 5; do check "log_parse: tag of value type $vt" has "(tag._value_type $vt)"; done
check "log_parse: text tag" has "value='qzbps-sim log line"
sim_stop

echo "failures: $failures"; exit $((failures>0))
