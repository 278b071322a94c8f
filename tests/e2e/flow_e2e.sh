#!/usr/bin/env bash
# End-to-end flow-graph commands: the real qzbpcmd against qzbps-sim's
# flow-graph engine on the private network of scripts/netns-run (qzbpcmd on
# host A, the simulated device on host B).
#
#   scripts/netns-run tests/e2e/flow_e2e.sh QZBPCMD QZBPS_SIM
set -uo pipefail
qzbpcmd=${1:?usage: $0 QZBPCMD QZBPS_SIM}
sim=${2:?usage: $0 QZBPCMD QZBPS_SIM}
: "${QZBP_NETNS_PEER:?run me through scripts/netns-run}"
peer_exec=${QZBP_PEER_EXEC:-ip netns exec $QZBP_NETNS_PEER}
export QZBPS_SIM_PASSWORD=e2e-Flow-5b21
password=$QZBPS_SIM_PASSWORD
. "$(dirname "$0")/e2e_lib.sh"

sim_start() {  # one simulated device on host B; it stops by itself after 90 s
  rm -f "$work/sim.err"  # a ready line of an earlier device must not count
  $peer_exec env QZBPS_SIM_PASSWORD="$password" "$sim" --udp "$QZBP_PEER_ADDR" --run-ms 90000 \
    --mac 02:51:5a:00:00:19 --frame-log "$work/frames.jsonl" "$@" 2>"$work/sim.err" &
  sim_pids+=($!)
  wait_log "$work/sim.err" ready
}
devices() {  # devices FILE [SYSINFO-JSON]: the one device over UDP multicast
  local sys=""
  [ -n "${2:-}" ] && sys="\"sysinfo\": $2, "
  printf '{"devices": [{"device": {%s"mac": "02 51 5a 00 00 19"}, "trans": {"itf_type": "UdpmItf", "itf_repr": "UdpmItf(%s)", "maddr": "224.0.0.127", "port": 8889, "localaddr": "%s"}}]}' \
    "$sys" "$QZBP_LOCAL_ADDR" "$QZBP_LOCAL_ADDR" >"$1"
}
flow() {  # flow SUBCOMMAND ARGS...: on the device of devs.json, logged in
  local cmd=$1; shift
  run "${globals[@]}" --login "$password" "$cmd" --devices devs.json "$@"
}
has() { grep -qF -- "$1" "$work/out"; }
ok() { has "__TRUE__" && test "$status" -eq 0; }
failed() { has "__FALSE__" && test "$status" -ne 0; }
# py EXPR: a Python expression over the JSON file f (json loaded as j) is true
jtrue() { python3 -c "import json,sys; j=json.load(open(sys.argv[1], encoding='utf-8')); sys.exit(0 if ($2) else 1)" "$1"; }
# the file is the JSON it holds written with an indentation of 4
indented4() {
  python3 -c "import json,sys; t=open(sys.argv[1], encoding='utf-8').read(); sys.exit(0 if t == json.dumps(json.loads(t), indent=4, ensure_ascii=False) else 1)" "$1"
}
# frames: how many frames of this direction and name the device logged
frames() { grep "\"dir\":\"$1\"" "$work/frames.jsonl" 2>/dev/null | grep -c "\"name\":\"$2\"" || true; }
# the package ids of the DOWNLOAD_ORV_FLOW_GRAPH segments the device received
download_ids() {
  python3 - "$work/frames.jsonl" <<'PY'
import json, sys
ids = set()
for line in open(sys.argv[1]):
    f = json.loads(line)
    if f.get("dir") == "rx" and f.get("name") == "DOWNLOAD_ORV_FLOW_GRAPH" and not f.get("resp"):
        b = bytes.fromhex(f["payload"].replace(" ", ""))
        ids.add(int.from_bytes(b[8:10], "little"))
print(" ".join(str(i) for i in sorted(ids)))
PY
}
globals=()

#### current server: every subcommand's main path
sim_start
devices devs.json
mkdir -p res
printf '[{"name": "inject1", "interval": 250}]' >set.json
printf '[{"name": "timer1", "interval": 5000}]' >set_stopped.json
printf '{"aux.log1.level": "debug", "main.debug1.level": "trace"}' >repo.json
printf '{"name": "g2", "nodes": [{"name": "fn2", "type": "function", "code": "return msg;"}]}' >g2.json

# name | arguments | check on the result
cases=(
  "get_orv_flow_node|--names inject1;debug1 --file res/get.json --wait_event_ms 3000|jtrue res/get.json 'len(j) == 2 and j[0][\"interval\"] == 1000'"
  "get_orv_flow_node_ex|--names timer1 --file res/get_ex.json --wait_event_ms 3000|jtrue res/get_ex.json 'j[0][\"interval\"] == 60000'"
  "set_orv_flow_node|--props_file set.json --file res/set.json --wait_event_ms 3000|jtrue res/set.json 'j == [{\"\$result\": 0, \"name\": \"inject1\"}]'"
  "set_orv_flow_node_ex|--props_file set_stopped.json --file res/set_ex.json --wait_event_ms 3000|jtrue res/set_ex.json 'j[0][\"\$result\"] == 0'"
  "orv_flow_node_desc|--types inject;debug --file res/desc.json --wait_event_ms 3000|jtrue res/desc.json '[d[\"type\"] for d in j] == [\"inject\", \"debug\"]'"
  "orv_flow_sys_info|--file res/sys.json --wait_event_ms 3000|jtrue res/sys.json 'j[\"engine\"] == \"orvflow\"'"
  "orv_flow_run_info|--file res/run.json --wait_event_ms 3000|jtrue res/run.json '[g[\"state\"] for g in j[\"graphs\"]] == [\"running\", \"stopped\"]'"
  "orv_flow_graph_info|--names main --file res/graph.json --wait_event_ms 3000|jtrue res/graph.json 'j[0][\"nodes\"] == [\"inject1\", \"debug1\"]'"
  "set_orv_flow_node_repo|--props_file repo.json|true"
  "get_orv_flow_node_repo|--names aux.log1.level,aux.timer1.interval --props_file res/repo.txt|test \"\$(cat res/repo.txt)\" = '{\"aux.log1.level\":\"debug\",\"aux.timer1.interval\":5000}'"
  "download_orv_flow_graph|--graph g2.json --wait_event_ms 3000|test \"\$(download_ids)\" = 65535"
  "load_orv_flow_graph|--names g2;ghost --file res/load.json --wait_event_ms 3000|jtrue res/load.json '[r[\"\$result\"] for r in j] == [0, 9]'"
  "reload_orv_flow_graph|--file res/reload.json --wait_event_ms 3000|jtrue res/reload.json '[r[\"name\"] for r in j] == [\"main\", \"g2\"]'"
  "clear_orv_flow_node_repo||true"
  "delete_orv_flow_graph||true"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name args verify <<<"$c"
  : >"$work/frames.jsonl"
  # shellcheck disable=SC2086
  flow "$name" $args
  check "$name: __TRUE__, status 0" ok
  check "$name: result" eval "$verify"
done
check "JSON result files are re-indented by 4" indented4 res/get.json

# what the engine did with them
flow get_orv_flow_node --names fn2 --file res/fn2.json --wait_event_ms 3000
check "after delete: fn2 is gone" jtrue res/fn2.json 'j == [{"$result": 9, "name": "fn2"}]'
flow orv_flow_graph_info --names raw_graph --file res/raw.json --wait_event_ms 3000
check "after delete: no source graphs" jtrue res/raw.json 'j == []'

#### edge cases
# an empty answer: nothing runs after the delete, so asking for every node gets an empty text
echo "keep me" >res/untouched.json
flow get_orv_flow_node --names ";" --file res/untouched.json --wait_event_ms 3000
check "empty answer: __FALSE__" failed
check "empty answer: --file untouched" test "$(cat res/untouched.json)" = "keep me"

# get_orv_flow_node_repo writes the device's text unchanged, even when it is empty
flow get_orv_flow_node_repo --names aux.log1.level --props_file res/empty_repo.txt
check "repo after clear: __TRUE__" ok
check "repo after clear: an empty file" test -f res/empty_repo.txt -a ! -s res/empty_repo.txt

# package ids by file name
head -c 3000 /dev/urandom >graph.zip.aes
python3 -c "import zipfile; z=zipfile.ZipFile('graph.zip','w'); z.writestr('graph.json','{}'); z.close()"
: >"$work/frames.jsonl"
flow download_orv_flow_graph --graph graph.zip.aes --wait_event_ms 3000
check "graph.zip.aes: __TRUE__" ok
check "graph.zip.aes: sent with id 3" test "$(download_ids)" = 3
: >"$work/frames.jsonl"
flow download_orv_flow_graph --graph graph.zip
check "graph.zip: sent with id 2" test "$(download_ids)" = 2
cp graph.zip.aes not-a-zip.ZIP
flow download_orv_flow_graph --graph not-a-zip.ZIP --wait_event_ms 3000
check "a .ZIP that is not a zip: the device's report fails it" failed
flow orv_flow_sys_info --file res/sys2.json --wait_event_ms 3000
check "packages are listed" jtrue res/sys2.json '[(p["id"], p["kind"]) for p in j["packages"]][-4:] == [(65535, "json"), (3, "zip.aes"), (2, "zip"), (2, "zip")]'

# set then get of a node property through multi-piece JSON both ways (>= 64 KB)
python3 -c "import json; json.dump([{'name': 'inject1', 'code': 'x' * 70000}], open('big.json', 'w'))"
: >"$work/frames.jsonl"
flow set_orv_flow_node --props_file big.json --file res/big_set.json --wait_event_ms 5000
check "64 KB set: __TRUE__" ok
check "64 KB set: sent in pieces" test "$(frames rx ORV_FLOW_NODE)" -ge 64
flow get_orv_flow_node --names inject1 --file res/big_get.json --wait_event_ms 10000
check "64 KB get: __TRUE__" ok
check "64 KB get: answered in event pieces" test "$(frames tx GET_ORV_FLOW_NODE)" -ge 64
check "64 KB get: the property round-trips" jtrue res/big_get.json 'j[0]["code"] == "x" * 70000'

#### bad input: the properties file
printf '{"name": "inject1", ' >bad.json
: >"$work/frames.jsonl"
flow set_orv_flow_node --props_file bad.json --file res/bad.json --wait_event_ms 3000
check "props not JSON: __FALSE__" failed
check "props not JSON: says so" has "not JSON"
check "props not JSON: nothing sent" test "$(frames rx ORV_FLOW_NODE)" -eq 0
check "props not JSON: no result file" test ! -e res/bad.json
truncate -s 17M huge.json
flow set_orv_flow_node_ex --props_file huge.json --file res/huge.json --wait_event_ms 3000
check "props too large: __FALSE__" failed
check "props too large: says so" has "more than the"
python3 -c "import json; json.dump([{'name': 'inject1', 'code': 'y' * 2000000}], open('long.json', 'w'))"
flow set_orv_flow_node --props_file long.json --file res/long.json --wait_event_ms 3000
check "props beyond the device's limit: __FALSE__" failed
check "props beyond the device's limit: the device's status" has "LONG"
sim_stop

#### bad input: a device whose answer pieces go wrong
for fault in reorder gap stall huge-total; do
  sim_start --json-piece-max 32 --json-piece-fault "$fault"
  flow orv_flow_sys_info --file res/fault.json --wait_event_ms 1500
  check "pieces $fault: __FALSE__" failed
  check "pieces $fault: no result file" test ! -e res/fault.json
  case $fault in
    reorder | gap) check "pieces $fault: out of order" has "frame.offset=" ;;
    stall) check "pieces $fault: never finished" has "no GET_ORV_FLOW_SYS_INFO event within" ;;
    huge-total) check "pieces $fault: refused" has "beyond the limits" ;;
  esac
  sim_stop
done

#### many pieces: a large information answer
sim_start --json-piece-max 100 --flow-info-pad 20000
flow orv_flow_sys_info --file res/padded.json --wait_event_ms 5000
check "padded sys info: __TRUE__" ok
check "padded sys info: in many pieces" test "$(frames tx GET_ORV_FLOW_SYS_INFO)" -ge 200
check "padded sys info: whole" jtrue res/padded.json 'len(j["pad"]) > 19000'
sim_stop

#### 0.1.4 server: node by node
sim_start --server-version 0.1.4 --mfu 32768
devices devs.json '{"qzbp_max_packet": 32768}'
globals=(--enter 1 --mfu 32768)
python3 -c "
import json
json.dump([{'name': n, 'code': c * 22000} for n, c in (('inject1', 'a'), ('debug1', 'b'), ('timer1', 'c'))], open('big3.json', 'w'))"
: >"$work/frames.jsonl"
flow set_orv_flow_node --props_file big3.json --file res/old_set.json --wait_event_ms 3000
check "0.1.4 set: __TRUE__" ok
check "0.1.4 set: one request per node" test "$(frames rx ORV_FLOW_NODE)" -eq 3
check "0.1.4 set: every node set" jtrue res/old_set.json '[r["$result"] for r in j] == [0, 0, 0]'
: >"$work/frames.jsonl"
flow get_orv_flow_node --names "inject1;;debug1;timer1;ghost" --file res/old_get.json --wait_event_ms 3000
check "0.1.4 get: __TRUE__" ok
check "0.1.4 get: one request per name" test "$(frames rx ORV_FLOW_NODE)" -eq 4
check "0.1.4 get: 64 KB round-trips" jtrue res/old_get.json '[n.get("code") for n in j[:3]] == ["a" * 22000, "b" * 22000, "c" * 22000]'
check "0.1.4 get: the unknown node" jtrue res/old_get.json 'j[3] == {"$result": 9, "name": "ghost"}'
flow set_orv_flow_node_ex --props_file big3.json --file res/old_ex.json --wait_event_ms 3000
check "0.1.4 set_ex: not supported" failed
sim_stop

echo "failures: $failures"; exit $((failures>0))
