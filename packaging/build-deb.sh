#!/usr/bin/env bash
# Makes the Debian packages qel and libqel-dev as Debian builds its own, in
# a build tree of their own: installed under /usr (which puts the library in
# the multiarch directory), compiled with Debian's hardening flags as
# dpkg-buildflags gives them (fortified functions, stack protector, PIE,
# relro and bindnow), linked with Debian's shared SQLite and libstdc++
# rather than copies of them, and packed by cpack.
#   packaging/build-deb.sh OUT_DIR [BUILD_DIR]
# OUT_DIR receives qel_VERSION_ARCH.deb and libqel-dev_VERSION_ARCH.deb.
# BUILD_DIR defaults to build-deb in the source tree. Needs dpkg-dev; the
# build runs CMAKE_BUILD_PARALLEL_LEVEL jobs (default: the number of cores).
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 OUT_DIR [BUILD_DIR]" >&2
  exit 2
fi
source_dir=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
build=${2:-$source_dir/build-deb}
command -v dpkg-buildflags >/dev/null ||
  { echo "build-deb: no dpkg-buildflags: install dpkg-dev (scripts/setup-debian.sh --stage package)" >&2; exit 1; }

# An unreleased version's changelog entry is dated at the last commit, so
# that two builds of one commit make the same changelog.gz.
if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
  SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct)
  export SOURCE_DATE_EPOCH
fi

# Run in the source tree, so that the flags map its path in debug
# information to ".". CMake reads no CPPFLAGS: they go with the compilers'.
flags=$(cd "$source_dir" && DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)
eval "$flags"
cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
  -DQEL_SQLITE=system -DQEL_FAST_START=OFF -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_SCENARIOS=OFF \
  -DCMAKE_C_FLAGS="$CFLAGS $CPPFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS $CPPFLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" >/dev/null
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >/dev/null
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
ls "$out"/*.deb
