#!/usr/bin/env bash
# The build set-up shared by scripts/test, scripts/demo and CI
# (scripts/lib/preset.sh): a build tree configured for another clone is
# started afresh, one of this clone is kept, and a failed configuration is
# shown with cmake's own words instead of being hidden.
set -euo pipefail
root=$(realpath "${1:?usage: $0 REPOSITORY_ROOT}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
. "$root/scripts/lib/preset.sh"

# a tree that came with a copied clone
mkdir -p build/copied
printf 'CMAKE_HOME_DIRECTORY:INTERNAL=/elsewhere/qzbp\n' >build/copied/CMakeCache.txt
out=$(fresh_build_tree copied)
[ ! -e build/copied ] || fail "a tree configured for /elsewhere/qzbp was kept"
grep -q 'configured for the clone in /elsewhere/qzbp; starting it afresh' <<<"$out" ||
  fail "no reason given: $out"

# a tree of this clone (reached through a link, as a clone under a linked home is)
mkdir -p build/own
printf 'CMAKE_HOME_DIRECTORY:INTERNAL=%s\n' "$(pwd -P)" >build/own/CMakeCache.txt
touch build/own/object.o
ln -s "$work" "$work.link"
trap 'rm -rf "$work" "$work.link"' EXIT
(cd "$work.link" && fresh_build_tree own)
[ -e build/own/object.o ] || fail "the clone's own build tree was removed"

# a configuration that fails is reported with cmake's output
status=0
(configure_preset no-such-preset) >out.txt 2>err.txt || status=$?
[ "$status" -ne 0 ] || fail "a failed configuration ended with status 0"
grep -q 'configuring the no-such-preset build failed' err.txt || fail "no failure line: $(cat err.txt)"
grep -qi 'preset' <(grep -v 'configuring the no-such-preset build failed' err.txt) ||
  fail "cmake's own message is missing: $(cat err.txt)"
echo "build tree checks passed"
