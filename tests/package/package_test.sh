#!/usr/bin/env bash
# The packages of scripts/package, used as a user gets them.
#   package_test.sh build DIR          scripts/package DIR (a clean release build)
#   package_test.sh CHECK DIR          CHECK: installed, varlo_tcp_dev, windows_kit, lintian,
#                                      on the packages in DIR/out
# A check whose tools are missing ends with status 77 (skipped), saying which.
set -uo pipefail
mode=${1:?usage: $0 build|installed|varlo_tcp_dev|windows_kit|lintian DIR}
dir=$(realpath -m "${2:?usage: $0 MODE DIR}")
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
out=$dir/out

if [ "$mode" = build ]; then
  exec "$source_dir/scripts/package" "$dir"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0
check() {  # check NAME CONDITION-COMMAND...; a failure shows the last output
  local name=$1; shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; failures=$((failures + 1)); cat "$work/out" 2>/dev/null; fi
}
has() { grep -qF -- "$1" "$work/out"; }
lacks() { ! grep -qF -- "$1" "$work/out"; }
needs() {  # needs TOOL...: skip the check without them
  for t in "$@"; do
    command -v "$t" >/dev/null || { echo "SKIPPED: $t is missing (scripts/bootstrap installs it)"; exit 77; }
  done
}
deb() { ls "$out/$1"_*.deb 2>/dev/null | head -n1; }
unpack() {  # unpack ROOT PACKAGE...: dpkg -x into ROOT
  local root=$1; shift
  for p in "$@"; do
    [ -n "$(deb "$p")" ] || { echo "FAIL no package $p in $out"; exit 1; }
    dpkg -x "$(deb "$p")" "$root"
  done
}
needs dpkg-deb
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")

case "$mode" in
installed)
  #### what each package holds (files and links; @LIB@ is usr/lib/<multiarch>)
  declare -A expected=(
    [qzbp-tools]="usr/bin/qzbpcmd @LIB@/qzbpcmd/qzbpcmd-ble.so @LIB@/qzbpcmd/qzbpcmd-mqtt.so
      @LIB@/qzbpcmd/qzbpcmd-tesk.so usr/share/bash-completion/completions/qzbpcmd
      usr/share/zsh/vendor-completions/_qzbpcmd usr/share/man/man1/qzbpcmd.1.gz"
    [qzbp-sim]="usr/bin/qzbps-sim usr/bin/qzbps-bluez usr/bin/varlo-conv-sim usr/share/man/man1/qzbps-sim.1.gz
      usr/share/man/man1/qzbps-bluez.1.gz usr/share/man/man1/varlo-conv-sim.1.gz"
    [libvarlo-tcp0]="@LIB@/libVarlo_TCP.so.0 @LIB@/libVarlo_TCP.so.$version"
    [libvarlo-tcp-dev]="usr/include/Varlo_TCP.h @LIB@/libVarlo_TCP.so @LIB@/pkgconfig/varlo-tcp.pc
      @LIB@/cmake/Varlo_TCP/Varlo_TCPConfig.cmake @LIB@/cmake/Varlo_TCP/Varlo_TCPConfigVersion.cmake
      @LIB@/cmake/Varlo_TCP/Varlo_TCPTargets.cmake @LIB@/cmake/Varlo_TCP/Varlo_TCPTargets-release.cmake"
  )
  for p in qzbp-tools qzbp-sim libvarlo-tcp0 libvarlo-tcp-dev; do
    want=$(for f in ${expected[$p]} usr/share/doc/$p/copyright usr/share/doc/$p/changelog.Debian.gz; do
      echo "${f//@LIB@/usr/lib/$multiarch}"; done | sort)
    dpkg-deb -c "$(deb "$p")" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort >"$work/out"
    check "$p holds what it should" test "$want" = "$(cat "$work/out")"
  done
  dpkg-deb -f "$(deb libvarlo-tcp-dev)" Depends >"$work/out"
  check "libvarlo-tcp-dev depends on libvarlo-tcp0 of its version" \
    has "libvarlo-tcp0 (= $(dpkg-deb -f "$(deb libvarlo-tcp0)" Version))"
  dpkg-deb -f "$(deb qzbp-tools)" Depends >"$work/out"
  check "qzbp-tools depends on libssl3" has "libssl3"
  dpkg-deb -I "$(deb libvarlo-tcp0)" shlibs >"$work/out"
  check "libvarlo-tcp0 has its shlibs entry" has "libVarlo_TCP 0 libvarlo-tcp0"

  #### the programs, run from a scratch root
  unset QZBPCMD_MODULE_DIR
  root=$work/root
  unpack "$root" qzbp-tools qzbp-sim libvarlo-tcp0
  qzbpcmd=$root/usr/bin/qzbpcmd
  readelf -d "$root/usr/lib/$multiarch/libVarlo_TCP.so.$version" >"$work/out"
  check "libVarlo_TCP's soname is libVarlo_TCP.so.0" has "Library soname: [libVarlo_TCP.so.0]"
  "$qzbpcmd" --version >"$work/out" 2>&1
  check "qzbpcmd --version: runs and prints its version" grep -qE '^[0-9]+\.[0-9]+\.[0-9]+' "$work/out"
  "$qzbpcmd" --help >"$work/out" 2>&1
  check "qzbpcmd --help: lists get_sn" has "get_sn"
  for p in qzbps-sim qzbps-bluez; do
    "$root/usr/bin/$p" --help >"$work/out" 2>&1
    check "$p --help" has "Usage"
  done
  "$root/usr/bin/varlo-conv-sim" --help >"$work/out" 2>&1
  check "varlo-conv-sim --help" has "usage: varlo-conv-sim"

  if command -v man >/dev/null; then
    for page in "$root"/usr/share/man/man1/*.1.gz; do
      LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >/dev/null 2>"$work/out"
      check "man page $(basename "$page"): renders without warnings" test ! -s "$work/out"
    done
  fi

  # An MQTT device entry: the module comes from the installed module
  # directory and the run fails at the (absent) broker on 127.0.0.1:1.
  printf '{"devices": [{"device": {"mac": "02 11 22 33 44 56"}, "trans": %s}]}\n' \
    '{"itf_type": "MqttItf", "mqtt_url": "127.0.0.1:1", "mqtt_sub": "s", "mqtt_pub": "p"}' >devs.json
  LD_DEBUG=libs "$qzbpcmd" --progbar 0 get_sn --devices devs.json --mac "02 11 22 33 44 56" >"$work/out" 2>&1
  check "mqtt get_sn: the module loaded from $root/usr/lib/$multiarch/qzbpcmd" \
    has "calling init: $root/usr/lib/$multiarch/qzbpcmd/qzbpcmd-mqtt.so"
  check "mqtt get_sn: the broker refused, not the module" has "127.0.0.1:1"
  check "mqtt get_sn: no module error" lacks "transport module"
  check "mqtt get_sn: __FALSE__" has "[QzbpcmdRunner.get_sn] __FALSE__"

  # Without its modules, the program names both places it looked in.
  bare=$work/bare
  mkdir -p "$bare/usr/bin"
  cp "$qzbpcmd" "$bare/usr/bin/"
  "$bare/usr/bin/qzbpcmd" --progbar 0 get_sn --devices devs.json --mac "02 11 22 33 44 56" >"$work/out" 2>&1
  check "modules missing: both places named" has "the MQTT transport module qzbpcmd-mqtt.so is missing beside \
$bare/usr/bin/qzbpcmd and in $bare/usr/lib/$multiarch/qzbpcmd"
  check "modules missing: __FALSE__" has "[QzbpcmdRunner.get_sn] __FALSE__"
  ;;

varlo_tcp_dev)
  needs gcc pkg-config cmake
  root=$work/root
  unpack "$root" libvarlo-tcp0 libvarlo-tcp-dev
  libdir=$root/usr/lib/$multiarch
  # resolves_in_root PROGRAM: its libVarlo_TCP.so.0 is the scratch root's
  resolves_in_root() { ldd "$1" | grep -F "libVarlo_TCP.so.0 => $libdir/libVarlo_TCP.so.0" >/dev/null; }

  #### pkg-config, with only the scratch root's .pc files and their paths moved into it
  pc() {
    PKG_CONFIG_PATH="" PKG_CONFIG_LIBDIR="$libdir/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$root" \
      PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 pkg-config "$@"
  }
  pc --modversion varlo-tcp >"$work/out" 2>&1
  check "pkg-config: varlo-tcp $version" test "$(cat "$work/out")" = "$version"
  # shellcheck disable=SC2046
  gcc -std=c11 -Wall -Wextra -Werror "$here/use_varlo.c" $(pc --cflags --libs varlo-tcp) -o use_pc >"$work/out" 2>&1
  check "pkg-config: a C program builds" test -x use_pc
  LD_LIBRARY_PATH=$libdir ./use_pc >"$work/out" 2>&1
  check "pkg-config: the program runs" has "varlo ok"
  LD_LIBRARY_PATH=$libdir ldd ./use_pc >"$work/out" 2>&1
  check "pkg-config: it uses the scratch root's library" has "$libdir/libVarlo_TCP.so.0"

  #### find_package(Varlo_TCP) in a project of its own
  consumer() {  # consumer BUILD-DIR [-DVAR=VALUE...]
    local b=$1; shift
    cmake -S "$here/consumer" -B "$b" -DCMAKE_PREFIX_PATH="$root/usr" "$@" >"$work/out" 2>&1
  }
  consumer cm
  check "find_package: configures" test -f cm/CMakeCache.txt
  check "find_package: found in the scratch root" has "Varlo_TCP_DIR=$libdir/cmake/Varlo_TCP"
  cmake --build cm >"$work/out" 2>&1
  check "find_package: a C program builds" test -x cm/use_varlo
  cm/use_varlo >"$work/out" 2>&1
  check "find_package: the program runs" has "varlo ok"
  check "find_package: it uses the scratch root's library" resolves_in_root cm/use_varlo
  consumer cm1 -DVARLO_WANT=1.0
  check "find_package: version 1.0 asked, $version refused" has 'compatible with requested version "1.0"'
  ;;

windows_kit)
  needs python3 x86_64-w64-mingw32-objdump x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-dlltool
  kit=varlo-tcp-$version-win64
  zip=$out/$kit.zip
  check "the kit $kit.zip is written" test -f "$zip"
  python3 - "$zip" "$work/kit" >"$work/out" 2>&1 <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for n in sorted(z.namelist()):
        print(n)
    z.extractall(sys.argv[2])
EOF
  want=$(printf '%s\n' "$kit/" "$kit/README.txt" "$kit/Varlo_TCP.def" "$kit/Varlo_TCP.dll" "$kit/Varlo_TCP.h" \
    "$kit/libVarlo_TCP.dll.a")
  check "the kit holds the DLL, header, import library, .def and README.txt" test "$want" = "$(cat "$work/out")"
  k=$work/kit/$kit

  # The same names three ways: the DLL's export table, the .def, the header.
  x86_64-w64-mingw32-objdump -p "$k/Varlo_TCP.dll" |
    sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | grep -oE '^\s*\[ *[0-9]+\] [A-Za-z_][A-Za-z0-9_]*' | awk '{print $NF}' | sort >dll.txt
  sed -n '/^EXPORTS/,$p' "$k/Varlo_TCP.def" | tail -n +2 | awk 'NF {print $1}' | sort >def.txt
  grep -oE 'VARLO_TCP_API uint32_t VCI_[A-Za-z]+' "$k/Varlo_TCP.h" | awk '{print $3}' | sort >header.txt
  check "the DLL exports the functions" test "$(wc -l <dll.txt)" -ge 14
  diff dll.txt def.txt >"$work/out"
  check "the .def names exactly the DLL's exports" test ! -s "$work/out"
  diff dll.txt header.txt >"$work/out"
  check "the DLL exports exactly the header's VCI_ functions" test ! -s "$work/out"

  # The README's example builds against the kit, through the MinGW import
  # library and through an import library made from the .def (as lib /def
  # does for MSVC). Built only: it would connect to a converter.
  sed -n '/^    #include <stdio.h>/,/^    }$/p' "$k/README.txt" | cut -c5- >example.c
  check "README.txt holds the C example" grep -q VCI_OpenDevice example.c
  x86_64-w64-mingw32-gcc-posix -Wall -Wextra -Werror example.c -I"$k" -L"$k" -lVarlo_TCP -o example.exe \
    >"$work/out" 2>&1
  check "the example builds with libVarlo_TCP.dll.a" test -f example.exe
  x86_64-w64-mingw32-dlltool -d "$k/Varlo_TCP.def" -D Varlo_TCP.dll -l fromdef.a >"$work/out" 2>&1 &&
    x86_64-w64-mingw32-gcc-posix -Wall -Wextra -Werror example.c -I"$k" fromdef.a -o example2.exe >"$work/out" 2>&1
  check "the example builds with an import library made from Varlo_TCP.def" test -f example2.exe
  x86_64-w64-mingw32-objdump -p example2.exe >"$work/out"
  check "that example imports from Varlo_TCP.dll" has "DLL Name: Varlo_TCP.dll"
  ;;

lintian)
  needs lintian
  # Errors fail the test; warnings and the rest are shown.
  lintian --no-cfg "$out"/*.deb >lintian.txt 2>&1
  grep -E '^[EWIN]: ' lintian.txt
  errors=$(grep -c '^E: ' lintian.txt)
  echo "lintian: $errors error(s), $(grep -c '^W: ' lintian.txt) warning(s)"
  cp lintian.txt "$work/out"
  check "lintian: no errors" test "$errors" -eq 0
  ;;

*)
  echo "unknown check $mode" >&2
  exit 2
  ;;
esac

echo "$mode: $failures failure(s)"
[ "$failures" -eq 0 ]
