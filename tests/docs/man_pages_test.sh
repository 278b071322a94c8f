#!/usr/bin/env bash
# The generated manual pages: groff with every warning on, and man's own
# check, say nothing; the page of qzbpcmd has its sections and puts every
# subcommand into a named family.
#   man_pages_test.sh BUILD/share/man/man1
set -u
dir=$1
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

for page in qzbpcmd.1 qzbps-sim.1 qzbps-bluez.1 varlo-conv-sim.1; do
    file=$dir/$page
    [[ -s $file ]] || { fail "$file missing"; continue; }
    out=$(groff -k -ww -man -z -Tutf8 "$file" 2>&1) || fail "$page: groff failed"
    [[ -z $out ]] || fail "$page: groff -ww says:"$'\n'"$out"
    if command -v man >/dev/null; then
        out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)
        [[ -z $out ]] || fail "$page: man --warnings says:"$'\n'"$out"
    fi
done

page=$dir/qzbpcmd.1
for section in NAME SYNOPSIS DESCRIPTION "GLOBAL OPTIONS" SUBCOMMANDS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES; do
    grep -q "^\.SH \"\?$section\"\?\$" "$page" || fail "qzbpcmd.1 lacks the section $section"
done
for variable in QZBP_LOGIN QZBP_NEW_PASSWORD QZBP_MQTT_PASSWORD QZBP_TESK_PASSWORD; do
    grep -q "$variable" "$page" || fail "qzbpcmd.1 does not name $variable"
done
grep -q '^\.SS "Other subcommands"' "$page" && fail "qzbpcmd.1: subcommands outside every family: add them to one"

# Rendered, the options read as typed: no escapes shown as text.
text=$(LC_ALL=C.UTF-8 MANWIDTH=100 man -l "$page" 2>/dev/null || groff -k -man -Tutf8 "$page")
stray=$(grep -n '\\[-efs:&(]' <<<"$text" | head -3)
[[ -z $stray ]] || fail "qzbpcmd.1 shows roff escapes: $stray"
grep -q -- '--interface_preferred {udpm,com,mqtt,ble,tesk}' <<<"$text" || fail "qzbpcmd.1: --interface_preferred not shown with its choices"

echo "$failures failure(s)"
[[ $failures -eq 0 ]]
