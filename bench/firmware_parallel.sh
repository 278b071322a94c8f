#!/usr/bin/env bash
# Total firmware throughput of parallel runs, one qzbpcmd per device, every
# run a 1 MiB image of its own (scripts/lib/parallel-runs.sh), over UDP
# multicast (devices on host B, one simulator), or through one mosquitto on
# 127.0.0.1: mqtt, every run and device on the default topic pair (one
# simulator), or mqtt-pairs, every device on a topic pair of its own (one
# simulator each). Whole-process figures per count: the wall time from the start of
# the first run to the end of the last, the bytes per second of all runs
# together, the CPU seconds of the qzbpcmd processes, of the simulator and
# (MQTT) of the broker, against the 2 cores' wall time. Runs only on the
# private network of scripts/netns-run:
#   scripts/netns-run bench/firmware_parallel.sh build/release/src/qzbpcmd build/release/sim/qzbps-sim [udp|mqtt|mqtt-pairs] ["1 8 32 64"] [RUNS]
set -euo pipefail
qzbpcmd=$(realpath "${1:?usage: $0 QZBPCMD QZBPS_SIM [udp|mqtt|mqtt-pairs] [COUNTS] [RUNS]}")
sim=$(realpath "${2:?usage: $0 QZBPCMD QZBPS_SIM [udp|mqtt|mqtt-pairs] [COUNTS] [RUNS]}")
medium=${3:-udp}
counts=${4:-1 8 32 64}
runs=${5:-3}
: "${QZBP_NETNS_PEER:?run me through scripts/netns-run}"
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../scripts/mqtt-broker.sh"
. "$here/../scripts/lib/parallel-runs.sh"
export QZBPS_SIM_PASSWORD=bench-password QZBP_SERIAL_SYSTEM_PORTS=0
work=$(mktemp -d)
sim_pids=()
trap 'for p in "${sim_pids[@]}"; do kill "$p" 2>/dev/null; done; broker_stop; rm -rf "$work"' EXIT
cd "$work"
max=$(printf '%s\n' $counts | sort -n | tail -n1)

cpu_s() {  # cpu_s PID...: user + system CPU seconds of running processes
  local p
  for p in "$@"; do cat "/proc/$p/stat" 2>/dev/null; done |
    awk -v hz="$(getconf CLK_TCK)" '{ t += $14 + $15 } END { printf "%.2f", t / hz }'
}

mkdir -p saved
case $medium in
  udp)
    ip netns exec "$QZBP_NETNS_PEER" "$sim" --udp "$QZBP_PEER_ADDR" --count "$max" --answer-every-query \
      --save-uploads "$work/saved" --level error --run-ms 3600000 2>/dev/null &
    sim_pids+=($!)
    sleep 1
    discover=(discover_udpm) ;;
  mqtt)
    broker_start "$work/broker" >/dev/null
    "$sim" --mqtt "$broker_url" --count "$max" --answer-every-query --save-uploads "$work/saved" \
      --level info --run-ms 3600000 >/dev/null 2>"$work/sim.err" &
    sim_pids+=($!)
    for _ in $(seq 600); do grep -q ready "$work/sim.err" && break; sleep 0.1; done
    discover=(discover_mqtt --mqtt_url "$broker_url") ;;
  mqtt-pairs)
    # one device per topic pair (line1/qzbps_server and line1/qzbps_client, ...), one simulator each
    broker_start "$work/broker" >/dev/null
    for i in $(seq "$max"); do
      "$sim" --mqtt "$broker_url" --mac "$(printf '02:51:5a:00:20:%02x' "$i")" --mqtt-sub "line$i/qzbps_server" \
        --mqtt-pub "line$i/qzbps_client" --save-uploads "$work/saved" --level info --run-ms 3600000 \
        >/dev/null 2>"$work/sim.$i.err" &
      sim_pids+=($!)
    done
    for i in $(seq "$max"); do
      for _ in $(seq 600); do grep -q ready "$work/sim.$i.err" && break; sleep 0.1; done
    done ;;
  *) echo "medium: udp, mqtt or mqtt-pairs" >&2; exit 2 ;;
esac
if [ "$medium" = mqtt-pairs ]; then
  # one discovery per pair (all at once), one devices file of them all
  seq "$max" | xargs -P "$max" -I{} "$qzbpcmd" --progbar 0 --logc 0 discover_mqtt --devices pair{}/devs.json \
    --mqtt_url "$broker_url" --mqtt_sub line{}/qzbps_client --mqtt_pub line{}/qzbps_server --time_ms 3000 >/dev/null
  python3 -c "import json,sys; json.dump({'devices': [e for i in range(1, $max + 1) for e in json.load(open(f'pair{i}/devs.json'))['devices']]}, open('all.json', 'w'))"
else
  "$qzbpcmd" --progbar 0 --logc 0 "${discover[@]}" --devices all.json --time_ms 4000 >/dev/null
fi
found=$(devices_macs all.json | wc -l)
[ "$found" -ge "$max" ] || { echo "discovery found $found of $max devices" >&2; exit 1; }

echo "medium $medium, 1 MiB image per run, $runs rounds per count"
for count in $counts; do
  python3 -c "import json; d=json.load(open('all.json')); d['devices']=d['devices'][:$count]; json.dump(d, open('devs.json','w'))"
  rm -rf img && make_images img devs.json
  for round in $(seq "$runs"); do
    rm -f saved/*
    sim0=$(cpu_s "${sim_pids[@]}"); broker0=0
    [ -n "$broker_pid" ] && broker0=$(cpu_s "$broker_pid")
    read -r wall cpu < <(python3 - "$here/../scripts/lib/parallel-runs.sh" "$qzbpcmd" <<'PY'
import resource, subprocess, sys, time
t0 = time.monotonic()
subprocess.run(["bash", "-c", '. "$0"; qzbpcmd=$1; parallel_firmware runs devs.json img --logf 0 --login "$QZBPS_SIM_PASSWORD"',
                sys.argv[1], sys.argv[2]], check=True)
wall = time.monotonic() - t0
ru = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{wall:.3f} {ru.ru_utime + ru.ru_stime:.2f}")
PY
)
    sim1=$(cpu_s "${sim_pids[@]}"); broker1=0
    [ -n "$broker_pid" ] && broker1=$(cpu_s "$broker_pid")
    ok=$(runs_ok runs)
    same=$(images_matching img saved)
    awk -v c="$count" -v r="$round" -v w="$wall" -v cpu="$cpu" -v s0="$sim0" -v s1="$sim1" -v b0="$broker0" \
        -v b1="$broker1" -v ok="$ok" -v same="$same" -v m="$medium" 'BEGIN {
      printf "%s runs %2d round %d: %d/%d __TRUE__, %d/%d images identical, wall %.2f s, %.2f MiB/s in total," \
             " CPU: qzbpcmd %.1f s, simulator %.1f s, broker %.1f s (%.0f%% of 2 cores)\n",
             m, c, r, ok, c, same, c, w, c / w, cpu, s1 - s0, b1 - b0, 100 * (cpu + s1 - s0 + b1 - b0) / (2 * w) }'
  done
done
