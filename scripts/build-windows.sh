#!/usr/bin/env bash
# Builds the Windows executables on Debian with mingw-w64 and runs the whole
# test suite, the scenario suite included, under Wine.
#
# Usage: scripts/build-windows.sh [BUILD_DIR] [-- CTEST_ARGS...]
# BUILD_DIR defaults to build-win in the repository.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
build="$repo/build-win"
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
  build="$(mkdir -p "$1" && cd "$1" && pwd)"
  shift
fi
[ "${1:-}" = "--" ] && shift

"$repo/scripts/setup-windows.sh" "$build/_deps/sqlite"
cmake -S "$repo" --preset mingw -B "$build" -DQEL_SQLITE_AMALGAMATION_DIR="$build/_deps/sqlite"
cmake --build "$build" -j "$(nproc)"

# Make the Wine prefix once, before the tests start Wine side by side.
export WINEPREFIX="$build/wine-prefix" WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
fi
/usr/lib/wine/wineserver -w

# The tests that need gh to answer within the probe's fixed 500 ms depend on
# how fast Wine starts a program: they run alone (tests/CMakeLists.txt), and
# a failed test gets one more try here, and only here, for a machine busy
# with something other than this suite.
ctest --test-dir "$build" -j "$(nproc)" --output-on-failure --repeat until-pass:2 "$@"
