# Shared by the end-to-end scripts (sourced, after qzbpcmd and sim are set):
# a working directory removed at exit with every simulated device started by
# sim_start, named checks that are counted, and a qzbpcmd runner.

work=$(mktemp -d)
sim_pids=()
cleanup() {
  for p in "${sim_pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1

failures=0
check() {  # check NAME CONDITION-COMMAND...; a failure shows the last qzbpcmd output
  local name=$1; shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; failures=$((failures + 1)); cat "$work/out" 2>/dev/null; fi
}

sim_stop() {  # waits for the simulated devices only (a broker started by the script keeps running)
  for p in "${sim_pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${sim_pids[@]}"; do wait "$p" 2>/dev/null; done
  sim_pids=()
  rm -f "$work/frames.jsonl"
}

# first_line FILE SECONDS: the first whole line a background process writes to
# FILE (empty when none came in time). The caller removes FILE before starting
# the process: a redirection is made by the child, after the parent has moved
# on, so an old FILE could be read just before it is truncated.
first_line() {
  local _
  for _ in $(seq $(($2 * 10))); do
    if [ -f "$1" ] && [ "$(wc -l <"$1")" -ge 1 ]; then head -n1 "$1"; return; fi
    sleep 0.1
  done
}

# wait_log FILE PATTERN [COUNT]: up to 60 s until FILE holds COUNT (1) lines
# matching PATTERN, such as a simulator's "ready" line; says what it missed
wait_log() {
  local _
  for _ in $(seq 600); do
    [ "$(grep -c -- "$2" "$1" 2>/dev/null)" -ge "${3:-1}" ] && return 0
    sleep 0.1
  done
  echo "not seen in $1 in time: $2 (${3:-1} times)"; cat "$1" 2>/dev/null; return 1
}

# run ARGS...: qzbpcmd with the progress bar off; output in $work/out, status in $status
run() {
  "$qzbpcmd" --progbar 0 "$@" >"$work/out" 2>&1
  status=$?
}

# run_within SECONDS ARGS...: run, stopped after SECONDS (status 124 then);
# for a hang check that does not depend on how busy the machine is
run_within() {
  local limit=$1
  shift
  timeout "$limit" "$qzbpcmd" --progbar 0 "$@" >"$work/out" 2>&1
  status=$?
}
