#!/usr/bin/env bash
# End-to-end maintenance and configuration commands: the real qzbpcmd against
# qzbps-sim on the private network of scripts/netns-run (qzbpcmd on host A,
# the simulated device on host B): firmware and keys, encryption, device
# control, identity, network/IoT/debug configuration, application data,
# system status and test data, with their edge cases and bad input.
#
#   scripts/netns-run tests/e2e/maint_e2e.sh QZBPCMD QZBPS_SIM
set -uo pipefail
qzbpcmd=${1:?usage: $0 QZBPCMD QZBPS_SIM}
sim=${2:?usage: $0 QZBPCMD QZBPS_SIM}
: "${QZBP_NETNS_PEER:?run me through scripts/netns-run}"
peer_exec=${QZBP_PEER_EXEC:-ip netns exec $QZBP_NETNS_PEER}
export QZBPS_SIM_PASSWORD=e2e-Maint-51c2
password=$QZBPS_SIM_PASSWORD
. "$(dirname "$0")/e2e_lib.sh"

mac=02515a000011
up=$work/up  # where the device writes what it received

sim_start() {  # one simulated device on host B; it stops by itself after 10 minutes
  rm -f "$work/sim.err"  # a ready line of an earlier device must not count
  $peer_exec env QZBPS_SIM_PASSWORD="$password" "$sim" --udp "$QZBP_PEER_ADDR" --run-ms 600000 \
    --mac 02:51:5a:00:00:11 --sn MAINT-SN --upload-dir "$up" --frame-log "$work/frames.jsonl" "$@" 2>"$work/sim.err" &
  sim_pids+=($!)
  wait_log "$work/sim.err" ready
}
has() { grep -qF -- "$1" "$work/out"; }
result() { has "[QzbpcmdRunner.$1] __$2__"; }
same() { cmp -s "$1" "$2"; }
# frames the device received with this command name (requests, not answers)
rx_count() { python3 - "$work/frames.jsonl" "$1" <<'EOF'
import json, sys
n = 0
for line in open(sys.argv[1]):
    f = json.loads(line)
    n += f["dir"] == "rx" and f.get("name") == sys.argv[2] and not f.get("resp")
print(n)
EOF
}
no_rx() { [ "$(rx_count "$1")" -eq 0 ]; }
dev() { run --login "$password" "$@" --devices devs.json; }

printf '{"devices": [{"device": {"mac": "02 51 5a 00 00 11"}, "trans": {"itf_type": "UdpmItf", "itf_repr": "UdpmItf(%s)", "maddr": "224.0.0.127", "port": 8889, "localaddr": "%s"}}]}' \
  "$QZBP_LOCAL_ADDR" "$QZBP_LOCAL_ADDR" >devs.json
# a device nobody serves: only the preparation step reads it
sed 's/00 11"/00 99"/' devs.json >nobody.json

#### input files
mkdir -p in res
head -c 16 /dev/urandom >in/key16
head -c 2000 /dev/urandom >in/bigkey.bin
head -c 3000 /dev/urandom >in/img.bin
head -c 1048576 /dev/urandom >in/image1m.bin
head -c 700 /dev/urandom >in/app.bin
printf '{"reason": "e2e"}' >in/restart.json
printf '{"name": "eth0", "ip": "10.1.2.3", "dhcp": 0}' >in/netconf.json
printf '{"enable": 1, "url": "mqtt://broker.local:1883", "devid": "line-3"}' >in/iotconf.json
printf '{"trace": 1}' >in/debug.json
printf '{"name": "line-3-station", "fw_ver": "2.0.0"}' >in/sysinfo.json
printf '{"all": 1}' >in/clear.json
printf 'probe 42: loopback ok' >in/test.txt
: >in/empty.json
touch res/debug_out.json res/debug_get.json res/clear_out.json  # these outputs must exist already

#### the main path of each subcommand, one device
sim_start

# command line | result | file that must be there afterwards ("-": none) | text in the output ("-": none)
cases=(
  "call --opr 1 --time_ms 3000|TRUE|-|-"
  "call --opr 0|TRUE|-|-"
  "restart|TRUE|-|-"
  "restart --file in/restart.json|TRUE|-|-"
  "set_sn --sn LINE3-0007|TRUE|-|-"
  "get_sn|TRUE|-|SN: LINE3-0007"
  "list_cmd|TRUE|-|        SYSINFO: 92"
  "netif_name --file res/netif.json|TRUE|res/netif.json|netif_name: eth0;wlan0"
  "set_netconf --file in/netconf.json|TRUE|-|-"
  "get_netconf --name eth0 --file res/eth0.json|TRUE|res/eth0.json|\"ip\": \"10.1.2.3\""
  "get_netconf --file res/all.json|TRUE|res/all.json|\"name\": \"wlan0\""
  "set_iotconf --file in/iotconf.json|TRUE|-|-"
  "get_iotconf --file res/iot.json|TRUE|res/iot.json|-"
  "set_debug --file in/debug.json --output res/debug_out.json|TRUE|res/debug_out.json|-"
  "get_debug --output res/debug_get.json|TRUE|res/debug_get.json|-"
  "set_appdata --file in/app.bin --output res/app_set.bin|TRUE|res/app_set.bin|-"
  "get_appdata --file in/empty.json --output res/app_get.bin|TRUE|res/app_get.bin|-"
  "get_sysstat --output res/stat/status.json|TRUE|res/stat/status.json|\"uptime_s\""
  "set_sysinfo --file in/sysinfo.json|TRUE|-|-"
  "get_sysinfo --file res/sysinfo.json|TRUE|res/sysinfo.json|line-3-station"
  "set_test --file in/test.txt --wait_event_ms 3000|TRUE|-|-"
  "get_test --file res/test.txt --wait_event_ms 3000|TRUE|res/test.txt|-"
  "firmware_key --key_file in/key16|TRUE|-|-"
  "chip_key --key_file in/key16|TRUE|-|-"
  "firmware --id 1 --file in/img.bin --wait_event_ms 3000|TRUE|-|rate"
  "firmware_clear --file in/clear.json --output res/clear_out.json|TRUE|res/clear_out.json|-"
  "recover|TRUE|-|-"
  "get_netconf --name eth0 --file res/eth0_factory.json|TRUE|-|\"ip\": \"192.168.1.100\""
)
for c in "${cases[@]}"; do
  IFS='|' read -r cmdline want file text <<<"$c"
  read -ra words <<<"$cmdline"
  dev "${words[@]}"
  check "$cmdline: __${want}__" result "${words[0]}" "$want"
  [ "$file" = - ] || check "$cmdline: writes $file" test -s "$file"
  [ "$text" = - ] || check "$cmdline: shows $text" has "$text"
done

check "restart without --file sends the one byte 00" \
  grep -q '"name":"RESTART","id":[0-9]*,"seq":[0-9]*,"type":"SET","resp":false,"len":[0-9]*,"payload":"00"' frames.jsonl
dev list_cmd
check "list_cmd: 8-space lines" test "$(grep -cE '^        [A-Z_]+: [0-9]+$' out)" -ge 30
check "netif_name: JSON array on one line" test "$(cat res/netif.json)" = '["eth0", "wlan0"]'
check "get_netconf --name eth0: one object" python3 -c "import json; d = json.load(open('res/eth0.json')); assert d['name'] == 'eth0' and d['ip'] == '10.1.2.3'"
check "get_netconf: an array of two objects" python3 -c "import json; d = json.load(open('res/all.json')); assert [x['name'] for x in d] == ['eth0', 'wlan0']"
check "get_netconf: indented by 4" grep -q '^        "name": "eth0",$' res/all.json
check "get_iotconf: what set_iotconf wrote" python3 -c "import json; d = json.load(open('res/iot.json')); assert d['url'] == 'mqtt://broker.local:1883'"
check "set_debug: the device's answer" python3 -c "import json; assert json.load(open('res/debug_out.json'))['trace'] == 1"
check "get_debug: the flags set" python3 -c "import json; assert json.load(open('res/debug_get.json'))['trace'] == 1"
check "set_appdata: the data echoed" same in/app.bin res/app_set.bin
check "get_appdata: the data held" same in/app.bin res/app_get.bin
check "get_sysstat: JSON as sent" python3 -c "import json; json.load(open('res/stat/status.json'))['uptime_s']"
check "get_test: the data set before" test "$(cat res/test.txt)" = "$(cat in/test.txt)"
check "firmware_key: the key held" same in/key16 "$up/$mac-FIRMWARE_KEY"
check "chip_key: the key held" same in/key16 "$up/$mac-CHIP_KEY"
check "firmware --id 1: the image installed" same in/img.bin "$up/$mac-FIRMWARE.image"
check "firmware_clear: the device's answer" grep -q '"cleared"' res/clear_out.json

#### edge cases
: >frames.jsonl
dev set_sn --sn "$(printf 'S%.0s' $(seq 64))"
check "set_sn 64 characters: __FALSE__" result set_sn FALSE
check "set_sn 64 characters: the reason" has "args.sn: SSSS"
check "set_sn 64 characters: connected (logged in)" test "$(rx_count AUTH)" -ge 1
check "set_sn 64 characters: no SN request" no_rx SN
check "set_sn 64 characters: status 255" test "$status" -eq 255

: >frames.jsonl
head -c 983 /dev/urandom >in/test983.bin   # with its zero byte mfu - 40
dev set_test --file in/test983.bin
check "set_test mfu-41 bytes: __FALSE__" result set_test FALSE
check "set_test mfu-41 bytes: no TEST request" no_rx TEST
head -c 982 /dev/urandom >in/test982.bin
dev set_test --file in/test982.bin --wait_event_ms 3000
check "set_test mfu-42 bytes: __TRUE__" result set_test TRUE

# firmware id from the file name
cp in/img.bin in/image.zip.aes
cp in/img.bin in/image.AES
cp in/img.bin in/image.hex
fw_ids() { python3 - "$work/frames.jsonl" <<'EOF'
import json, sys
ids = set()
for line in open(sys.argv[1]):
    f = json.loads(line)
    if f["dir"] == "rx" and f.get("name") == "FIRMWARE" and not f.get("resp"):
        ids.add(int.from_bytes(bytes.fromhex(f["payload"])[8:10], "little"))
print(" ".join(map(str, sorted(ids))))
EOF
}
for c in "image.zip.aes 3" "image.AES 0"; do
  read -r name id <<<"$c"
  : >frames.jsonl
  dev firmware --id -1 --file "in/$name"
  check "firmware --id -1 $name: __TRUE__" result firmware TRUE
  check "firmware --id -1 $name: sent with id $id" test "$(fw_ids)" = "$id"
done
: >frames.jsonl
dev firmware --id -1 --file in/image.hex
check "firmware --id -1 image.hex: __FALSE__" result firmware FALSE
check "firmware --id -1 image.hex: no transfer" no_rx FIRMWARE

# the key first with segments of mfu - 40, then the image with mfu - 26
: >frames.jsonl
dev firmware --id 1 --file in/img.bin --key_file in/bigkey.bin
check "firmware --key_file: __TRUE__" result firmware TRUE
check "firmware --key_file: key segments mfu-40, image segments mfu-26, key first" python3 - "$work/frames.jsonl" <<'EOF'
import json, sys
order, key, img = [], [], []
for line in open(sys.argv[1]):
    f = json.loads(line)
    if f["dir"] != "rx" or f.get("resp") or f.get("name") not in ("FIRMWARE_KEY", "FIRMWARE"):
        continue
    p = bytes.fromhex(f["payload"])
    if f["name"] == "FIRMWARE_KEY":
        key.append(int.from_bytes(p[8:12], "little"))
    else:
        img.append(int.from_bytes(p[10:12], "little"))
    order.append(f["name"])
assert key == [984, 984, 32], key
assert img == [998, 998, 998, 6], img
assert order == sorted(order, key=lambda n: n != "FIRMWARE_KEY"), order
EOF

# 1 MB image with the upgrade event, then again while every fifth answer is lost
: >frames.jsonl
dev firmware --id 1 --file in/image1m.bin --wait_event_ms 5000
check "firmware 1 MB: __TRUE__" result firmware TRUE
check "firmware 1 MB: upgrade event awaited" grep -q '"kind":"EVENT","name":"FIRMWARE_UPGRADE"' frames.jsonl
check "firmware 1 MB: byte-identical on the device" same in/image1m.bin "$up/$mac-FIRMWARE.image"
sim_stop
rm -rf "$up"
sim_start --drop-every 5 --answer-retries-from-cache
dev --retry 3 --ack_timeout_ms 300 firmware --id 1 --file in/image1m.bin --wait_event_ms 5000
check "firmware 1 MB, every fifth answer lost: __TRUE__" result firmware TRUE
check "firmware 1 MB, every fifth answer lost: answers were dropped" grep -q '"fault":"drop"' frames.jsonl
check "firmware 1 MB, every fifth answer lost: byte-identical" same in/image1m.bin "$up/$mac-FIRMWARE.image"
sim_stop

#### encryption
# without --twice_aes no device is needed; the output decrypts back with an independent AES
for b64 in 0 1; do
  for n in 1 15 16 17 4095 4096 4097 16384 16385; do
    head -c "$n" /dev/urandom >in/plain.bin
    run encrypt_aes --devices nobody.json --file in/plain.bin --new_file "res/enc$b64/$n.aes" --key_file in/key16 --use_base64 $b64
    check "encrypt_aes $n bytes base64=$b64: __TRUE__" result encrypt_aes TRUE
    if [ $b64 = 1 ]; then base64 -d "res/enc$b64/$n.aes" >res/cipher.bin; else cp "res/enc$b64/$n.aes" res/cipher.bin; fi
    openssl enc -d -aes-128-ecb -nopad -K "$(xxd -p -c 64 in/key16)" -in res/cipher.bin -out res/dec.bin
    check "encrypt_aes $n bytes base64=$b64: decrypts to the input and its zero padding" python3 -c "
d = open('res/dec.bin', 'rb').read(); p = open('in/plain.bin', 'rb').read()
assert d[:len(p)] == p and set(d[len(p):]) <= {0} and len(d) % 16 == 0 and len(d) - len(p) < 16"
  done
done
run encrypt_aes --devices nobody.json --file in/img.bin --new_file res/x.aes --key_file in/bigkey.bin
check "encrypt_aes with a 2000-byte key: __FALSE__" result encrypt_aes FALSE
check "encrypt_aes with a 2000-byte key: the reason" has "len(key)=2000"
check "encrypt_aes with a 2000-byte key: nothing written" test ! -e res/x.aes

# --twice_aes: the inner layer under the serial number's key, then the firmware the device decrypts
sim_start --twice-aes
python3 -c "
import zipfile
with zipfile.ZipFile('in/image.zip', 'w') as z: z.writestr('app.bin', bytes(range(256)) * 64)"
mkdir -p temp
ln -s "$work/victim" temp/temp.aes   # planted by someone else
for b64 in 0 1; do
  dev encrypt_aes --file in/image.zip --new_file "res/twice$b64/image.zip.aes" --key_file in/key16 --twice_aes 1 --use_base64 $b64
  check "encrypt_aes --twice_aes base64=$b64: __TRUE__" result encrypt_aes TRUE
  check "encrypt_aes --twice_aes: the planted link is not followed" test ! -e "$work/victim"
  check "encrypt_aes --twice_aes: temp.aes is a regular file" test -f temp/temp.aes -a ! -L temp/temp.aes
  check "encrypt_aes --twice_aes: temp.aes owner-only" test "$(stat -c %a temp/temp.aes)" = 600
  dev firmware --id -1 --file "res/twice$b64/image.zip.aes" --key_file in/key16 --wait_event_ms 5000
  check "firmware of the twice-encrypted image base64=$b64: __TRUE__" result firmware TRUE
  check "firmware of the twice-encrypted image base64=$b64: the device installed the plain image" python3 -c "
d = open('$up/$mac-FIRMWARE.image', 'rb').read(); p = open('in/image.zip', 'rb').read()
assert d[:len(p)] == p and set(d[len(p):]) <= {0}"
done
rm -rf temp && mkdir -p elsewhere && ln -s elsewhere temp
dev encrypt_aes --file in/image.zip --new_file res/t.aes --key_file in/key16 --twice_aes 1
check "encrypt_aes --twice_aes with ./temp a link: __FALSE__" result encrypt_aes FALSE
check "encrypt_aes --twice_aes with ./temp a link: the reason" has "refusing"
check "encrypt_aes --twice_aes with ./temp a link: nothing written there" test -z "$(ls elsewhere)"
rm -f temp

#### bad input
dev restart --file in/missing.json
check "restart, missing --file: __FALSE__" result restart FALSE
check "restart, missing --file: the reason" has "cannot read"
check "restart, missing --file: status 255" test "$status" -eq 255
chmod 000 in/test.txt
if ! cat in/test.txt >/dev/null 2>&1; then
  dev set_test --file in/test.txt
  check "set_test, unreadable file: __FALSE__" result set_test FALSE
  check "set_test, unreadable file: the reason" has "cannot read"
fi
chmod 644 in/test.txt
: >res/blocker
dev get_sysstat --output res/blocker/sub/status.json
check "get_sysstat, directory cannot be made: __FALSE__" result get_sysstat FALSE
check "get_sysstat, directory cannot be made: the reason" has "cannot create directory"
dev set_sysinfo --file in/empty.json
check "set_sysinfo, empty file: __FALSE__" result set_sysinfo FALSE
check "set_sysinfo, empty file: no request" no_rx SYSINFO
sim_stop

for fault in garbage empty; do
  sim_start --json-answer-fault $fault
  rm -rf res/bad
  dev get_sysstat --output res/bad/status.json
  check "get_sysstat, $fault JSON answer: __FALSE__" result get_sysstat FALSE
  check "get_sysstat, $fault JSON answer: status 255" test "$status" -eq 255
  check "get_sysstat, $fault JSON answer: no file" test ! -e res/bad/status.json
  dev get_netconf --file res/bad/net.json
  check "get_netconf, $fault JSON answer: __FALSE__" result get_netconf FALSE
  check "get_netconf, $fault JSON answer: no file" test ! -e res/bad/net.json
  dev get_debug --output res/debug_get.json
  [ $fault = empty ] && check "get_debug, empty answer: __FALSE__" result get_debug FALSE
  sim_stop
done

#### the program's JSON layout for get_netconf: UTF-8 as it stands, null members left out
sim_start
printf '{"name": "eth0", "desc": "\xe7\xbd\x91\xe5\x8f\xa3 1 \xc3\xbc", "gw": null}' >in/netconf_utf8.json
dev set_netconf --file in/netconf_utf8.json
check "set_netconf with UTF-8 and a null member: __TRUE__" result set_netconf TRUE
dev get_netconf --name eth0 --file res/eth0_utf8.json
check "get_netconf: __TRUE__" result get_netconf TRUE
check "get_netconf: non-ASCII written as UTF-8" grep -qF "\"desc\": \"$(printf '\xe7\xbd\x91\xe5\x8f\xa3 1 \xc3\xbc')\"" res/eth0_utf8.json
check "get_netconf: the NOTICE shows it the same" has "\"desc\": \"$(printf '\xe7\xbd\x91\xe5\x8f\xa3 1 \xc3\xbc')\""
check "get_netconf: null members left out of the file" python3 -c "import json; assert 'gw' not in json.load(open('res/eth0_utf8.json'))"
check "get_netconf: and of the NOTICE" sh -c "! grep -q '\"gw\"' '$work/out'"
check "get_netconf: no \\u escapes" sh -c "! grep -q '\\\\u' res/eth0_utf8.json"
sim_stop

#### text the device chooses reaches the console escaped; files keep it exactly
hostile_sn=$(printf 'SN1\033]0;TITLE\007\033[2J')
hostile_netif=$(printf 'eth0;w\033[2Jlan\007\302\233;e\033]0;T\007')
rm -f "$work/sim.err"
$peer_exec env QZBPS_SIM_PASSWORD="$password" "$sim" --udp "$QZBP_PEER_ADDR" --run-ms 600000 \
  --mac 02:51:5a:00:00:11 --sn "$hostile_sn" --netif "$hostile_netif" 2>"$work/sim.err" &
sim_pids+=($!)
wait_log "$work/sim.err" ready
no_raw_controls() { ! LC_ALL=C grep -q "$(printf '[\033\007]')" "$work/out" && ! grep -qF "$(printf '\302\233')" "$work/out"; }
# command line | text that must be in the output, escaped
cases=(
  "get_sn|SN: SN1\\u001b]0;TITLE\\u0007\\u001b[2J"
  "netif_name --file res/netif_hostile.json|netif_name: eth0;w\\u001b[2Jlan\\u0007\\u009b;e\\u001b]0;T\\u0007"
)
for c in "${cases[@]}"; do
  IFS='|' read -r cmdline text <<<"$c"
  read -ra words <<<"$cmdline"
  dev --logc_level DEBUG "${words[@]}"
  check "hostile $cmdline: __TRUE__" result "${words[0]}" TRUE
  check "hostile $cmdline: no ESC, BEL or C1 byte on the console" no_raw_controls
  check "hostile $cmdline: shown escaped" has "$text"
done
check "hostile netif_name: the file keeps the names exactly" python3 -c "
import json, sys
assert json.load(open('res/netif_hostile.json')) == sys.argv[1].split(';')" "$hostile_netif"
sim_stop

echo "failures: $failures"; exit $((failures>0))
