#!/usr/bin/env bash
# discover_mqtt against many simulated devices that answer every query
# (qzbps-sim --answer-every-query) through one mosquitto on 127.0.0.1, with
# the default scan time. Per run: devices recorded, wall time and peak memory
# of the discovering process. The devices are served by simulators of 256
# devices each (one broker connection each).
#   bench/discover_mqtt_scale.sh build/release/src/qzbpcmd build/release/sim/qzbps-sim ["1024"] [RUNS]
set -euo pipefail
qzbpcmd=$(realpath "${1:?usage: $0 QZBPCMD QZBPS_SIM [COUNTS] [RUNS]}")
sim=$(realpath "${2:?usage: $0 QZBPCMD QZBPS_SIM [COUNTS] [RUNS]}")
counts=${3:-1024}
runs=${4:-3}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../scripts/mqtt-broker.sh"
export QZBP_SERIAL_SYSTEM_PORTS=0
work=$(mktemp -d)
sim_pids=()
stop_sims() {
  for p in "${sim_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${sim_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  sim_pids=()
}
trap 'stop_sims; broker_stop; rm -rf "$work"' EXIT
cd "$work"
broker_start "$work/broker" >/dev/null

# Runs the discovery; prints "wall_ms maxrss_kb status".
run_measured() {
  python3 - "$qzbpcmd" "$broker_url" <<'PY'
import os, subprocess, sys, time
t0 = time.monotonic()
p = subprocess.Popen([sys.argv[1], "--progbar", "0", "--logc", "0", "discover_mqtt", "--devices", "devs.json",
                      "--mqtt_url", sys.argv[2]], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, status, ru = os.wait4(p.pid, 0)
print(int((time.monotonic() - t0) * 1000), ru.ru_maxrss, os.waitstatus_to_exitcode(status))
PY
}

all_ok=1
for count in $counts; do
  per=256
  for ((first = 0; first < count; first += per)); do
    n=$((count - first < per ? count - first : per))
    mac=$(printf '02:51:5b:00:%02x:%02x' $((first / 256)) $((first % 256)))
    "$sim" --mqtt "$broker_url" --count "$n" --mac "$mac" --answer-every-query --level info \
      --run-ms 3600000 >/dev/null 2>"$work/sim.$first.err" &
    sim_pids+=($!)
  done
  for f in "$work"/sim.*.err; do
    for _ in $(seq 600); do grep -q ready "$f" && break; sleep 0.1; done
  done
  complete=0
  for run in $(seq "$runs"); do
    rm -rf devs.json devices
    read -r wall rss status < <(run_measured)
    found=$(python3 -c "import json; print(len(json.load(open('devs.json'))['devices']))" 2>/dev/null || echo 0)
    echo "devices $count run $run: $found/$count recorded, exit status $status, wall $wall ms," \
      "peak memory $((rss / 1024)) MiB"
    [ "$found" -eq "$count" ] && [ "$status" -eq 0 ] && complete=$((complete + 1))
  done
  echo "RESULT devices $count: $complete of $runs runs recorded all within the default scan time"
  [ "$complete" -eq "$runs" ] || all_ok=0
  stop_sims
  rm -f "$work"/sim.*.err
done
[ "$all_ok" = 1 ]
