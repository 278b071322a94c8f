#!/usr/bin/env bash
# The completions and the manual page of qzbpcmd offer exactly the
# subcommands and options the built program's help shows.
#   docs_follow_help_test.sh QZBPCMD BASH_COMPLETION ZSH_COMPLETION MAN_PAGE
set -u
qzbpcmd=$1 bash_script=$2 zsh_script=$3 page=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1  # no configuration file of the caller's
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Subcommand names: the help's subcommand group lists them, one a line.
help=$("$qzbpcmd" --help 2>&1)
from_help=$(awk '/^[^ ].*:$/ {group = $0; next} group ~ /subcommands/ && /^  [a-z]/ {print $1}' <<<"$help" | sort)
[[ $(wc -l <<<"$from_help") -ge 60 ]] || fail "could not read the subcommands from --help:"$'\n'"$help"

# shellcheck source=/dev/null
source "$bash_script"
from_bash=$(tr ' ' '\n' <<<"$_qzbpcmd_subcommands" | sort)
[[ $from_bash == "$from_help" ]] || fail "bash completion subcommands differ: $(diff <(echo "$from_help") <(echo "$from_bash") | tr '\n' ' ')"

from_zsh=$(sed -n "/^    subcommands=(/,/^    )/p" "$zsh_script" | sed -n "s/^        '\([a-z_]*\):.*/\1/p" | sort)
[[ $from_zsh == "$from_help" ]] || fail "zsh completion subcommands differ: $(diff <(echo "$from_help") <(echo "$from_zsh") | tr '\n' ' ')"

from_man=$(awk '/^\.SH SUBCOMMANDS/ {on = 1; next} /^\.SH/ {on = 0} on && prev == ".TP" && /^\\fB[a-z_]+\\fR$/ && depth == 0 {print} {if ($0 == ".RS") depth++; if ($0 == ".RE") depth--; prev = $0}' "$page" |
    sed 's/^\\fB//; s/\\fR$//' | sort)
[[ $from_man == "$from_help" ]] || fail "manual page subcommands differ: $(diff <(echo "$from_help") <(echo "$from_man") | tr '\n' ' ')"

# Options of a few subcommands, as their help shows them.
for cmd in get_sn discover get_stack firmware fileops_read; do
    sub_help=$("$qzbpcmd" "$cmd" --help 2>&1)
    want=$(grep -oE '^ +(-[a-z],)?--[a-z_]+' <<<"$sub_help" | sed 's/.*--/--/' | grep -v '^--help$' | sort)
    got=$(tr ' ' '\n' <<<"$(_qzbpcmd_options "$cmd")" | grep '^--' | grep -v '^--help$' | sort)
    [[ $want == "$got" ]] || fail "$cmd: options differ: $(diff <(echo "$want") <(echo "$got") | tr '\n' ' ')"
done

echo "$failures failure(s)"
[[ $failures -eq 0 ]]
