#!/usr/bin/env bash
# End-to-end over the cloud platform: the real qzbpcmd against qzbps-sim's
# fake platform (HTTP on 127.0.0.1, no network namespace needed): discovery,
# session commands through the platform, the platform's faults, and neither
# password ever shown.
#
#   tests/e2e/tesk_e2e.sh QZBPCMD QZBPS_SIM
set -uo pipefail
qzbpcmd=${1:?usage: $0 QZBPCMD QZBPS_SIM}
sim=${2:?usage: $0 QZBPCMD QZBPS_SIM}
# both passwords come from the environment, never from a command line
export QZBPS_SIM_PASSWORD=e2e-Dev-9b2f
export QZBPS_SIM_TESK_PASSWORD=e2e-Cloud-4c7e
password=$QZBPS_SIM_PASSWORD
cloud_password=$QZBPS_SIM_TESK_PASSWORD
. "$(dirname "$0")/e2e_lib.sh"

# platform_start SIM-OPTIONS...: the fake platform on a free port; its URL in $url
platform_start() {
  rm -f "$work/url"
  "$sim" --tesk 0 --run-ms 120000 --frame-log "$work/frames.jsonl" "$@" >"$work/url" 2>"$work/sim.err" &
  sim_pids+=($!)
  # the platform prints its address once it listens; a loaded machine can
  # take long to start it, and an empty address would point the devices
  # files nowhere
  url=$(first_line "$work/url" 120)
  if [ -z "$url" ]; then
    echo "the platform did not start within 120 s:" >&2
    cat "$work/sim.err" >&2
    exit 1
  fi
}
has() { grep -qF -- "$1" "$work/out"; }

#### discovery through the platform
platform_start --count 2 --sn CLOUD-SN
mkdir -p logs
run --logc_level DEBUG --logf_path logs/discover --logf_level DEBUG \
  discover_tesk --devices devs.json --tesk_url "$url" --tesk_user "tesk:$cloud_password" --time_ms 1500
cp "$work/out" "$work/all.txt"
check "discover_tesk: __TRUE__" has "[QzbpcmdRunner.discover_tesk] __TRUE__"
check "discover_tesk: first device" has 'mac="02 51 5a 00 00 01" in TeskItf(CLOUD-SN0000)'
check "discover_tesk: second device" has 'mac="02 51 5a 00 00 02" in TeskItf(CLOUD-SN0001)'
check "discover_tesk: two entries, cloud transport" python3 - devs.json "$url" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))["devices"]
assert len(d) == 2, d
for e in d:
    t = e["trans"]
    assert t["itf_type"] == "TeskItf" and t["tesk_url"] == sys.argv[2] and t["tesk_devid"].startswith("CLOUD-SN"), t
    assert "mac" not in e["device"]["sysinfo"], e
PY
check "discover_tesk: per-device files only for usable MACs" test "$(ls devices | tr '\n' ' ')" = "02_51_5a_00_00_01.TeskItf.json 02_51_5a_00_00_02.TeskItf.json "
check "discover_tesk: devices file private" test "$(stat -c %a devs.json)" = 600
run discover_tesk --devices bad.json --tesk_url "$url" --tesk_user "tesk" --time_ms 500
check "discover_tesk: credentials without a colon fail" has "[QzbpcmdRunner.discover_tesk] __FALSE__"
run --logc_level INFO discover_tesk --devices refused.json --tesk_url "$url" --tesk_user "tesk:wrong" --time_ms 500
check "discover_tesk: refused login ends the cloud thread" has "TeskItf.on_init failed!"
check "discover_tesk: refused login could not look: __FALSE__" has "[QzbpcmdRunner.discover_tesk] __FALSE__"
check "discover_tesk: refused login writes no devices file" test ! -e refused.json

#### session commands through the platform
run --logc_level INFO --login "$password" get_sn --devices devs.json --mac "02 51 5a 00 00 02"
check "get_sn: SN over the platform" has "SN: CLOUD-SN0001"
check "get_sn: status 0" test "$status" -eq 0
check "get_sn: the cloud transport" has '"itf_type": "TeskItf"' 
run login --devices devs.json --login wrong-password
check "login wrong: __FALSE__" has "[QzbpcmdRunner.login] __FALSE__"
run login --devices devs.json --login "$password"
check "login: __TRUE__" has "[QzbpcmdRunner.login] __TRUE__"
run is_login --devices devs.json
check "is_login (new process): not logged in" has "未登录"
printf 'login --devices devs.json --login %s\nis_login --devices devs.json\nquit\n' "$password" |
  "$qzbpcmd" --progbar 0 --logc_level DEBUG --logf_path logs/console --logf_level DEBUG console >"$work/out" 2>&1
cat "$work/out" >>"$work/all.txt"
check "console: is_login after login" has "已登录"
check "console: __TRUE__" has "[QzbpcmdRunner.is_login] __TRUE__"
run --logc_level DEBUG --logf_path logs/run --logf_level DEBUG --login "$password" get_sn --devices devs.json
cat "$work/out" >>"$work/all.txt"
check "DEBUG get_sn: __TRUE__" has "[QzbpcmdRunner.get_sn] __TRUE__"
check "DEBUG: the login payload shown without its bytes" grep -q 'qzbp.qzbp_req.*<[0-9]* bytes>' "$work/all.txt"

#### neither password is ever shown: console, log files, devices-file prints, DEBUG trace
cat logs/* >>"$work/all.txt"
check "secret: the trace ran" grep -q 'sync-message' "$work/all.txt"
secret_absent() {  # in plain text, in hex, or inside any base64 text shown
  python3 - "$work/all.txt" "$password" "$cloud_password" <<'PY'
import base64, binascii, re, sys
text = open(sys.argv[1], encoding="utf-8", errors="replace").read()
flat = re.sub(r"[^0-9A-Za-z-]", "", text)
hexflat = re.sub(r"[^0-9a-f]", "", text.lower())
decoded = b""
for tok in re.findall(r"[A-Za-z0-9+/]{8,}={0,2}", text):
    try:
        decoded += base64.b64decode(tok + "=" * (-len(tok) % 4)) + b"\n"
    except (binascii.Error, ValueError):
        pass
for pw in sys.argv[2:]:
    if pw in text or pw in flat or pw.encode().hex() in hexflat or pw.encode() in decoded:
        print("shown:", pw)
        sys.exit(1)
PY
}
check "secret: never shown" secret_absent
sim_stop

#### the platform's faults
# repoint: the devices of faults/ to the platform just started (a new port each time)
repoint() { sed -i "s#http://127.0.0.1:[0-9]*#$url#" faults/f.json faults/devices/*.json; }
mkdir -p faults
platform_start --count 1 --sn FAULT-SN --tesk-result-false-every 2
run discover_tesk --devices faults/f.json --tesk_url "$url" --tesk_user "tesk:$cloud_password" --time_ms 1000
run --login "$password" get_sn --devices faults/f.json
check "result false every 2nd message: retried, SN read" has "SN: FAULT-SN"
check "result false: reported" has "result=false"
sim_stop
platform_start --count 1 --sn FAULT-SN --tesk-500-every 4
repoint
run --login "$password" get_sn --devices faults/f.json
check "status 500 on the 4th request: shown with its status" has "status=500"
sim_stop
# a message answered later than the client's HTTP limit: time-out, then retries; never a hang
platform_start --count 1 --sn FAULT-SN --tesk-slow-ms 9000
repoint
# (about 10 s on an idle machine; the bound is far above what a busy one adds)
run_within 240 --retry 0 get_sn --devices faults/f.json
check "silent platform: no hang" test "$status" != 124
check "silent platform: __FALSE__" has "[QzbpcmdRunner.get_sn] __FALSE__"
check "silent platform: the call timed out" has "Timeout was reached"
sim_stop

#### more than one page: 50 devices in the device list, a flow-graph answer of 21 event pieces
platform_start --count 50 --sn PAGE-SN --flow-info-pad 20000
# the cloud thread polls for new devices until its time is up: a generous budget for a loaded machine
run discover_tesk --devices pages.json --tesk_url "$url" --tesk_user "tesk:$cloud_password" --time_ms 15000
check "50 devices: all listed" test "$(python3 -c "import json; print(len(json.load(open('pages.json'))['devices']))")" = 50
run --login "$password" orv_flow_sys_info --devices pages.json --mac "02 51 5a 00 00 01" --file flow-info.json \
  --wait_event_ms 30000
check "21 pieces through the platform: __TRUE__" has "[QzbpcmdRunner.orv_flow_sys_info] __TRUE__"
check "21 pieces through the platform: whole" \
  python3 -c "import json; assert len(json.load(open('flow-info.json'))['pad']) > 19000"

#### a proxy URL with user information: its password is never shown
proxy="http://proxy-user:proxy-Secret-6d1@127.0.0.1:1"
run --logc_level INFO discover_tesk --devices proxied.json --tesk_url "$url" --tesk_user "tesk:$cloud_password" \
  --tesk_proxy "$proxy" --time_ms 1500
check "proxy: the start line shows it masked" grep -q 'start thread\[0\] .*proxy-user:\*\*\*\*\*\*@127.0.0.1:1' "$work/out"
check "proxy: password not shown by discovery" bash -c "! grep -qF proxy-Secret-6d1 '$work/out'"
python3 - pages.json "$proxy" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
for e in d["devices"]:
    e["trans"]["tesk_proxy"] = sys.argv[2]
json.dump(d, open(sys.argv[1], "w"), indent=4, sort_keys=True)
PY
rm -rf devices
run --logc_level INFO --login "$password" get_sn --devices pages.json --mac "02 51 5a 00 00 01"
check "proxy open error: __FALSE__" has "[QzbpcmdRunner.get_sn] __FALSE__"
check "proxy open error: names the proxy masked" has "proxy-user:******@127.0.0.1:1"
check "proxy open error: password not shown" bash -c "! grep -qF proxy-Secret-6d1 '$work/out'"
sim_stop

echo "tesk e2e: $failures failure(s)"
[ "$failures" -eq 0 ]
