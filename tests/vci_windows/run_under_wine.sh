#!/bin/sh
# Runs the Windows test host under wine, headless, in a private wine prefix kept
# in the build directory (made on the first run, which takes a while), and
# leaves no wine process behind.
# Usage: run_under_wine.sh WINE_LOADER WINDOWS_BUILD_DIR
set -eu
wine=$1
build=$2
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
unset WAYLAND_DISPLAY || true
wineserver="$(dirname "$wine")/wineserver"
[ -x "$wineserver" ] || wineserver=wineserver
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT INT TERM

run=$(mktemp -d "$build/run.XXXXXX")
cp "$build/vci_win_host.exe" "$build/vci_tcp/Varlo_TCP.dll" "$run/"
cd "$run"
if [ ! -d "$WINEPREFIX" ]; then
    echo "wine: preparing the prefix $WINEPREFIX (first run only)"
    "$wine" wineboot --init >/dev/null 2>&1 || true
    "$wineserver" -w
fi
status=0
timeout 240 "$wine" vci_win_host.exe || status=$?
"$wineserver" -w || true
cd "$build"
rm -rf "$run"
exit "$status"
