# Configuring one CMake preset of this clone, for scripts/test, scripts/demo
# and CI. Sourced from the clone's root: `. scripts/lib/preset.sh`, then
# `configure_preset NAME`.

# Compiler cache keyed on paths relative to this clone, so a clone in another
# folder (a fresh CI checkout) compiles unchanged files from the cache.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

# A build tree that came with a copied clone, or that another user left, is
# of no use here: cmake refuses a cache made for another source folder, and
# files this user cannot write stop the build half-way. Start such a tree
# afresh, or say what to do when it cannot be removed.
fresh_build_tree() {
  local dir="build/$1"
  [ -e "$dir" ] || return 0
  local why="" home=""
  if [ -f "$dir/CMakeCache.txt" ]; then
    home=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$dir/CMakeCache.txt")
    if [ "$(realpath -m "$home")" != "$(pwd -P)" ]; then
      why="it was configured for the clone in $home"
    fi
  fi
  if [ -z "$why" ] && [ -n "$(find "$dir" -maxdepth 3 ! -writable -print -quit 2>/dev/null)" ]; then
    why="it holds files this user ($(id -un)) cannot write"
  fi
  [ -n "$why" ] || return 0
  echo "$dir: $why; starting it afresh"
  if ! rm -rf "$dir" 2>/dev/null; then
    echo "$dir cannot be removed by $(id -un): remove it as its owner (rm -rf $PWD/$dir) and run this again" >&2
    exit 1
  fi
}

# Configures the preset; cmake's own output is shown only when it fails.
configure_preset() {
  fresh_build_tree "$1"
  local log
  log=$(mktemp)
  if ! cmake --preset "$1" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "configuring the $1 build failed (cmake --preset $1, output above)" >&2
    exit 1
  fi
  rm -f "$log"
}
