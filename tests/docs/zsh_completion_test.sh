#!/usr/bin/env bash
# The generated zsh completion of qzbpcmd, in a real zsh on a
# pseudo-terminal (tests/docs/zsh_capture.zsh): a table of partial lines and
# the candidates offered. Skipped (status 77) where zsh is not installed.
#   zsh_completion_test.sh BUILD/share/zsh/site-functions
set -u
functions_dir=$1
here=$(cd "$(dirname "$0")" && pwd)
command -v zsh >/dev/null || { echo "zsh not installed: skipped"; exit 77; }
zsh -n "$functions_dir/_qzbpcmd" || { echo "FAIL: _qzbpcmd does not parse"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
cat >devs.json <<'JSON'
{"devices": [
  {"device": {"mac": "0a 22 33 44 55 ee"}, "trans": {"itf_type": "UdpmItf"}},
  {"device": {"mac": "02 51 5A 00 10 01"}, "trans": {"itf_type": "ComItf"}}
]}
JSON
mkdir -p devices sub
echo '{"device": {"mac": "02 51 58 00 10 02"}}' >devices/025158001002.MqttItf.json
echo '{"devices": [{"device": {"mac": "$(touch pwned)"}}]}' >sub/evil.json
touch app.bin

cases=(
    "qzbpcmd get_s|get_sn get_stack get_sysinfo get_sysstat"
    "qzbpcmd --inter|--interface_preferred"
    "qzbpcmd --interface_preferred |ble com mqtt tesk udpm"
    "qzbpcmd get_stack --tablefmt f|fancy_grid"
    "qzbpcmd discover --only udpm,|ble com mqtt tesk"
    "qzbpcmd get_sn --d|--devices"
    "qzbpcmd firmware --devices devs.json --file a|app.bin"
    "qzbpcmd get_sn --devices devs.json --mac |02:51:58:00:10:02 02:51:5a:00:10:01 0a:22:33:44:55:ee"
    "qzbpcmd get_sn --devices sub/evil.json --mac |"
)
lines=()
for c in "${cases[@]}"; do lines+=("${c%%|*}"); done
output=$(timeout 60 zsh "$here/zsh_capture.zsh" "$functions_dir" "${lines[@]}")
status=$?
[[ $status -eq 77 ]] && { echo "zsh/zpty not available: skipped"; exit 77; }
failures=0
for c in "${cases[@]}"; do
    want=${c#*|}
    got=$(grep -F -x -m1 -- "${c%%|*}|$want" <<<"$output")
    if [[ -z $got ]]; then
        echo "FAIL: '${c%%|*}'"
        echo "   expected: '$want'"
        echo "        got: '$(grep -F -m1 -- "${c%%|*}|" <<<"$output" | cut -d'|' -f2-)'"
        failures=$((failures + 1))
    fi
done
[[ -e pwned ]] && { echo "FAIL: a devices file's content was run"; failures=$((failures + 1)); }
echo "$((${#cases[@]} - failures)) of ${#cases[@]} completions as expected"
[[ $failures -eq 0 ]]
