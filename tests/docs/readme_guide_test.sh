#!/usr/bin/env bash
# The user's guide at the top of README.md runs as written: its set-up block
# and every example marked for it, in order, in one shell on host A of the
# private network of scripts/netns-run, against simulated devices on host B.
#
#   scripts/netns-run tests/docs/readme_guide_test.sh QZBPCMD QZBPS_SIM [README]
#   QZBP_GUIDE_SHOW=1 ...   also prints every command's whole output (to refresh the README)
#
# The README marks its blocks with an HTML comment on the line before the fence:
#   <!-- guide-setup -->    a plain shell block: every line that is not empty or
#                           a comment is a command ($PWD/build/release/src and
#                           $PWD/build/release/sim name the programs under test)
#   <!-- guide-example -->  a console block: "$ " starts a command (a trailing
#                           "\" continues it), the lines after it are its output
# Each shown output line must be among the command's real output lines, "…"
# standing for any text (a line of "…" alone skips lines); times of day and
# source line numbers in log prefixes may differ; a command shown without
# output must print nothing. A shown result line
# (__TRUE__ / __FALSE__) must be the command's last one; a run that shows
# __TRUE__, or no result line, must end with status 0, and one that shows
# __FALSE__ must be followed by "$ echo $?" with the status it ends with.
# A broker for the examples that need one (mosquitto on 127.0.0.1:1883 with
# the user "alice") is started here; the devices come from the set-up block.
set -uo pipefail
qzbpcmd=$(realpath "${1:?usage: $0 QZBPCMD QZBPS_SIM [README]}")
sim=$(realpath "${2:?usage: $0 QZBPCMD QZBPS_SIM [README]}")
readme=$(realpath "${3:-$(dirname "$0")/../../README.md}")
: "${QZBP_NETNS_PEER:?run me through scripts/netns-run}"

work=$(mktemp -d)
broker_pid=""
cleanup() {
  [ -n "$broker_pid" ] && kill "$broker_pid" 2>/dev/null && wait "$broker_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# the broker: private to this network namespace, so its fixed port is free
broker=$(command -v mosquitto || echo /usr/sbin/mosquitto)
if [ ! -x "$broker" ] || ! command -v mosquitto_passwd >/dev/null; then
  echo "FAIL: mosquitto and mosquitto_passwd are needed (scripts/bootstrap installs them)"
  exit 1
fi
mkdir -p "$work/broker"
mosquitto_passwd -c -b "$work/broker/passwd" alice "broker-$RANDOM-pw" >/dev/null 2>&1 ||
  { echo "FAIL: mosquitto_passwd failed"; exit 1; }
cat >"$work/broker/mosquitto.conf" <<EOF
listener 1883 127.0.0.1
allow_anonymous false
password_file $work/broker/passwd
persistence false
user $(id -un)
log_dest stderr
EOF
"$broker" -c "$work/broker/mosquitto.conf" 2>"$work/broker/log" &
broker_pid=$!
for _ in $(seq 200); do
  (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null && break
  kill -0 "$broker_pid" 2>/dev/null || break
  sleep 0.05
done
(exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null || { echo "FAIL: the broker did not start:"; cat "$work/broker/log"; exit 1; }

# the script starts in a scratch folder: nothing it writes can land in the source tree
mkdir -p "$work/tmp" "$work/start"
cd "$work/start" || exit 1
TMPDIR="$work/tmp" QZBP_GUIDE_WORK="$work" python3 - "$readme" "$qzbpcmd" "$sim" <<'PY'
import os, re, subprocess, sys

readme, qzbpcmd, sim = sys.argv[1:4]
work = os.environ["QZBP_GUIDE_WORK"]
show = os.environ.get("QZBP_GUIDE_SHOW") == "1"
lines = open(readme, encoding="utf-8").read().split("\n")

# blocks: (kind, first line number, lines)
blocks, i = [], 0
while i < len(lines):
    m = re.fullmatch(r"<!-- guide-(setup|example) -->", lines[i].strip())
    if m and i + 1 < len(lines) and lines[i + 1].startswith("```"):
        j = i + 2
        while j < len(lines) and not lines[j].startswith("```"):
            j += 1
        blocks.append((m.group(1), i + 3, lines[i + 2:j]))
        i = j
    i += 1
if not any(k == "setup" for k, _, _ in blocks) or sum(k == "example" for k, _, _ in blocks) < 5:
    print(f"FAIL: {readme} holds no guide set-up block or fewer than 5 guide examples")
    sys.exit(1)

# steps: {cmd, where, shown (output lines), status (shown by "echo $?" or None)}
steps = []
for kind, first, body in blocks:
    n = 0
    while n < len(body):
        line, where = body[n], f"{os.path.basename(readme)}:{first + n}"
        if kind == "setup":
            n += 1
            if line.strip() and not line.lstrip().startswith("#"):
                steps.append({"cmd": line, "where": where, "shown": None, "status": None})
            continue
        if not line.startswith("$ "):
            print(f"FAIL: {where}: output without a command: {line}")
            sys.exit(1)
        cmd = line[2:]
        n += 1
        while cmd.endswith("\\") and n < len(body):
            cmd += "\n" + body[n]
            n += 1
        shown = []
        while n < len(body) and not body[n].startswith("$ "):
            shown.append(body[n])
            n += 1
        if cmd.strip() == "echo $?":
            if not steps or len(shown) != 1 or not shown[0].strip().lstrip("-").isdigit():
                print(f"FAIL: {where}: \"echo $?\" must follow a command and show one number")
                sys.exit(1)
            steps[-1]["status"] = int(shown[0])
            continue
        steps.append({"cmd": cmd, "where": where, "shown": shown, "status": None})

bindir = os.path.dirname(qzbpcmd)
simdir = os.path.dirname(sim)
script = ["set +e"]
for k, s in enumerate(steps):
    cmd = s["cmd"].replace("$PWD/build/release/src", bindir).replace("$PWD/build/release/sim", simdir)
    script.append("t0=$EPOCHREALTIME; {\n%s\n} >%s/step%d.out 2>&1 </dev/null; echo $? $t0 $EPOCHREALTIME >%s/step%d.status"
                  % (cmd, work, k, work, k))
    if s["shown"] is None and "qzbps-sim" in cmd and cmd.rstrip().endswith("&"):
        # the simulated devices say "ready" on their standard error once they listen
        log = re.search(r"2>\s*(\S+)\s*&\s*$", cmd)
        if log:
            script.append('for _ in $(seq 600); do grep -q ready %s 2>/dev/null && break; sleep 0.1; done' % log.group(1))
script.append("kill $(jobs -p) 2>/dev/null; wait")
open(f"{work}/guide.sh", "w").write("\n".join(script) + "\n")
subprocess.run(["bash", f"{work}/guide.sh"], cwd=os.getcwd())

def norm(text):
    text = re.sub(r"^((?:>>> )*)\[\d\d:\d\d:\d\d\.\d{3}\] ", r"\1[TIME] ", text)  # console prompts first
    return re.sub(r"(\.(?:cpp|hpp)):\d+:", r"\1:N:", text).rstrip()

def matches(pattern, text):
    parts = [re.escape(p) for p in norm(pattern).split("…")]
    return re.fullmatch(".*".join(parts), norm(text)) is not None

result_re = re.compile(r"__(TRUE|FALSE)__\s*$")
failures = 0
for k, s in enumerate(steps):
    try:
        out = open(f"{work}/step{k}.out", encoding="utf-8", errors="replace").read().split("\n")
        status, t0, t1 = open(f"{work}/step{k}.status").read().split()
        status, seconds = int(status), float(t1) - float(t0)
    except (OSError, ValueError):
        out, status, seconds = [], None, 0.0
    if out and out[-1] == "":
        out.pop()
    problems = []
    if status is None:
        problems.append("did not run")
    shown = s["shown"] or []
    if s["shown"] == [] and out:
        problems.append("prints lines the README does not show")
    for line in shown:
        if line.strip() == "…" or not line.strip():
            continue
        if not any(matches(line, o) for o in out):
            problems.append(f"shown line not in the output: {line}")
    shown_results = [l for l in shown if result_re.search(l)]
    real_results = [o for o in out if result_re.search(o)]
    if shown_results:
        if not real_results or not matches(shown_results[-1], real_results[-1]):
            problems.append(f"result line {shown_results[-1]!r}, got {real_results[-1] if real_results else 'none'!r}")
    if s["status"] is None and shown_results and "__FALSE__" in shown_results[-1]:
        problems.append("shows __FALSE__ without \"$ echo $?\" and the status after it")
    want = 0 if s["status"] is None else s["status"]
    if status is not None and status != want:
        problems.append(f"exit status {status}, the README shows {want}")
    label = s["cmd"].split("\n")[0]
    if problems:
        failures += 1
        print(f"FAIL {s['where']}: {label}")
        for p in problems:
            print(f"     {p}")
    else:
        print(f"ok   {s['where']}: {label}")
    if problems or show:
        print("     --- its output (status %s, %.1f s):" % (status, seconds))
        for o in out:
            print("     | " + o)
print(f"{len(steps)} commands, {failures} failed")
sys.exit(1 if failures else 0)
PY
