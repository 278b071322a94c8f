#!/usr/bin/env bash
# The generated bash completion of qzbpcmd, driven the way bash drives it:
# COMP_WORDS/COMP_CWORD/COMP_LINE/COMP_POINT for a partial line, then the
# completion function, then COMPREPLY compared with what a user should be
# offered. The MAC cases run once per way the script reads a devices file
# (jq, python3, plain grep/sed) where those tools exist.
#   bash_completion_test.sh BUILD/share/bash-completion/completions/qzbpcmd
set -u
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

# A devices file (two devices, MACs written as discovery writes them and in
# capitals), one per-device file beside it, and a hostile one.
cat >devs.json <<'JSON'
{"devices": [
  {"device": {"mac": "0a 22 33 44 55 ee", "ip": "10.0.0.5"}, "trans": {"itf_type": "UdpmItf"}},
  {"device": {"mac": "02 51 5A 00 10 01"}, "trans": {"itf_type": "ComItf"}}
]}
JSON
mkdir -p devices sub
cat >devices/025158001002.MqttItf.json <<'JSON'
{"device": {"mac": "02 51 58 00 10 02"}, "trans": {"itf_type": "MqttItf"}}
JSON
cat >sub/evil.json <<'JSON'
{"devices": [{"device": {"mac": "$(touch pwned)"}}, {"device": {"mac": "`touch pwned`"}}]}
JSON
touch app.bin conf.json

# shellcheck source=/dev/null
source "$script" || { echo "FAIL: cannot source $script"; exit 1; }

# COMP_WORDS as bash makes them: split at blanks, and every run of "=" or ":"
# a word of its own.
split_words() {
    local line=$1 word= c i
    COMP_WORDS=()
    for ((i = 0; i < ${#line}; i++)); do
        c=${line:i:1}
        if [[ $c == [[:space:]] ]]; then
            [[ -n $word ]] && COMP_WORDS+=("$word")
            word=
        elif [[ $c == [=:] ]]; then
            if [[ -n $word && $word != *[=:] ]]; then COMP_WORDS+=("$word"); word=; fi
            word+=$c
        else
            if [[ $word == *[=:] ]]; then COMP_WORDS+=("$word"); word=; fi
            word+=$c
        fi
    done
    COMP_WORDS+=("$word")  # the word under the cursor, empty after a blank
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
}

complete_line() {
    COMP_LINE=$1
    COMP_POINT=${#1}
    split_words "$1"
    COMPREPLY=()
    _qzbpcmd qzbpcmd "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//'
}

failures=0
check() {  # partial line, expected replies (sorted, space-separated) or "#N" for N replies
    local got
    got=$(complete_line "$1")
    if [[ $2 == "#"* ]]; then
        local n=0
        [[ -n $got ]] && n=$(wc -w <<<"$got")
        [[ $n -eq ${2#\#} ]] && return
    else
        [[ $got == "$2" ]] && return
    fi
    echo "FAIL [${3:-}]: '$1'"
    echo "   expected: '$2'"
    echo "        got: '$got'"
    failures=$((failures + 1))
}

# partial line | expected
cases=(
    "qzbpcmd |#66"
    "qzbpcmd get_s|get_sn get_stack get_sysinfo get_sysstat"
    "qzbpcmd discover_u|discover_udpm"
    "qzbpcmd getsn|"
    "qzbpcmd --int|--interface_preferred"
    "qzbpcmd --interface_preferred |ble com mqtt tesk udpm"
    "qzbpcmd --interface_preferred m|mqtt"
    "qzbpcmd --interface_preferred=m|mqtt"
    "qzbpcmd --interface_preferred=|ble com mqtt tesk udpm"
    "qzbpcmd --inter u|udpm"
    "qzbpcmd --logc |0 1"
    "qzbpcmd --mtu 512 |#66"
    "qzbpcmd --mtu 512 get_sn --d|--devices"
    "qzbpcmd get_sn --m|--mac"
    "qzbpcmd get_sn --mtu 1 |"
    "qzbpcmd get_stack --tablefmt f|fancy_grid"
    "qzbpcmd get_stack --tablefmt |fancy_grid grid pipe psql rst simple"
    "qzbpcmd discover --only udpm,m|udpm,mqtt"
    "qzbpcmd discover --only udpm,com,|udpm,com,ble udpm,com,mqtt udpm,com,tesk"
    "qzbpcmd discover --only |ble com mqtt tesk udpm"
    "qzbpcmd discover_udpm --only|"
    "qzbpcmd --config c|conf.json"
    "qzbpcmd firmware --devices devs.json --file a|app.bin"
    "qzbpcmd firmware --devices d|devices devs.json"
    "qzbpcmd fileops_write_dir --src_dir s|sub"
    "qzbpcmd get_sn --devices devs.json --logf|"
    "qzbpcmd get_sn --mac |"
    "qzbpcmd get_sn --devices sub/evil.json --mac |"
)
mac_cases=(
    "qzbpcmd get_sn --devices devs.json --mac |02:51:58:00:10:02 02:51:5a:00:10:01 0a:22:33:44:55:ee"
    "qzbpcmd get_sn --devices devs.json --mac 02:51:5|58:00:10:02 5a:00:10:01"
    "qzbpcmd get_sn --devices devs.json --mac 0A|0a:22:33:44:55:ee"
    "qzbpcmd get_sn --dev devs.json --mac=0a:|22:33:44:55:ee"
    "qzbpcmd get_sn --devices=devs.json --ma 0|02:51:58:00:10:02 02:51:5a:00:10:01 0a:22:33:44:55:ee"
    "qzbpcmd --login pw restart --devices devs.json --mac 0a|0a:22:33:44:55:ee"
    "qzbpcmd get_sn --devices $work/devs.json --mac 0a|0a:22:33:44:55:ee"
    "qzbpcmd get_sn --devices sub/evil.json --mac |"
)

for c in "${cases[@]}"; do check "${c%%|*}" "${c#*|}"; done

# The MAC cases with each way of reading the devices file: a PATH that
# holds only the tools named.
tools_path() {
    local dir=$work/bin-$1 t
    mkdir -p "$dir"
    shift
    for t in grep sed tr sort wc cat "$@"; do
        local p
        p=$(type -P "$t") && ln -sf "$p" "$dir/$t"
    done
    printf '%s' "$dir"
}
readers=("grep/sed:$(tools_path plain)")
type -P jq >/dev/null && readers+=("jq:$(tools_path jq jq)")
if py=$(python3 -c 'import sys; print(sys.executable)' 2>/dev/null); then
    mkdir -p "$work/bin-py" && ln -sf "$py" "$work/bin-py/python3"
    readers+=("python3:$(tools_path py):$work/bin-py")
fi
saved_path=$PATH
for r in "${readers[@]}"; do
    PATH=${r#*:}
    for c in "${mac_cases[@]}"; do check "${c%%|*}" "${c#*|}" "${r%%:*}"; done
    PATH=$saved_path
done

if [[ -e pwned ]]; then
    echo "FAIL: a devices file's content was run"
    failures=$((failures + 1))
fi
total=$((${#cases[@]} + ${#mac_cases[@]} * ${#readers[@]}))
echo "$((total - failures)) of $total completions as expected (devices file read by: ${readers[*]%%:*})"
[[ $failures -eq 0 ]]
