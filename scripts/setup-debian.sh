#!/usr/bin/env bash
# Installs the Debian packages this project builds, tests and runs with.
# Safe to run again: it only calls apt-get when something is missing, and it
# waits up to 10 minutes for another apt-get or dpkg to let go of the lock.
#
# Usage: scripts/setup-debian.sh [--stage NAME]... [PACKAGE...]
# A stage adds what one of the other suites needs: fuzz, valgrind, bench,
# windows, package, format, or all of them (all), so that scripts/test.sh
# installs everything before its first build.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  # lld links qel with the functions of its start side by side
  # (tools/CMakeLists.txt); a build without it links with GNU ld.
  lld-16
  libsqlite3-dev nlohmann-json3-dev libcli11-dev libtomlplusplus-dev
  libgtest-dev libgmock-dev googletest
  gh
  python3
  nodejs
  # ip brings up loopback in the network namespace of each hosts test.
  iproute2
  # The completions are tested in the shells they are written for, and the
  # manual page through mandoc's lint.
  zsh fish mandoc
  # npm fetches the pinned SQLite amalgamation over https
  # (scripts/fetch-sqlite.sh); the release archive's test reads the binary
  # with file.
  ca-certificates file
)
# npm installs the MCP client of the end-to-end tests (setup-mcp-e2e.sh); a
# nodejs that carries its own npm needs no Debian npm beside it.
command -v npm >/dev/null || packages+=(npm)

stage_packages() {
  case $1 in
    fuzz) echo clang-16 libclang-rt-16-dev ;;
    valgrind) echo valgrind ;;
    bench) echo sqlite3 ;;
    windows) echo g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 ca-certificates ;;
    # lintian checks the .deb packages as Debian checks its own.
    package) echo dpkg-dev lintian ;;
    # scripts/check-format.sh formats as Debian's clang-format 14 does.
    format) echo clang-format ;;
    all) for s in fuzz valgrind bench windows package format; do stage_packages "$s"; done ;;
    *)
      echo "setup-debian: unknown stage '$1' (fuzz, valgrind, bench, windows, package, format, all)" >&2
      return 1
      ;;
  esac
}

while [ $# -gt 0 ]; do
  if [ "$1" = "--stage" ]; then
    [ $# -ge 2 ] || { echo "setup-debian: --stage needs a name" >&2; exit 2; }
    extra=$(stage_packages "$2") || exit 2
    # shellcheck disable=SC2206  # package names hold no blanks or patterns
    packages+=($extra)
    shift 2
  else
    packages+=("$1")
    shift
  fi
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # Another apt-get (an unattended upgrade, a second setup) may hold the
  # lock for minutes: wait for it instead of failing.
  lock=(-o DPkg::Lock::Timeout=600)
  $sudo apt-get "${lock[@]}" update
  $sudo apt-get "${lock[@]}" install -y --no-install-recommends "${missing[@]}"
fi
