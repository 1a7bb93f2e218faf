#!/usr/bin/env bash
# Makes the release archive qel-VERSION-linux-ARCH.tar.gz: a qel that runs
# on any Linux of its architecture, linked fully static against the pinned
# SQLite amalgamation (glibc, libstdc++ and SQLite built in), with its
# manual page, its bash, zsh and fish completions, README.md and LICENSE.
# It unpacks into one directory laid out as a prefix (bin/, share/), which
# a user copies under ~/.local or /usr/local.
#   packaging/release-archive.sh OUT_DIR [BUILD_DIR]
# BUILD_DIR defaults to build-release in the source tree. The build runs
# CMAKE_BUILD_PARALLEL_LEVEL jobs (default: the number of cores). The
# archive's entries are dated at the last commit and owned by root.
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 OUT_DIR [BUILD_DIR]" >&2
  exit 2
fi
source_dir=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "$1" && cd "$1" && pwd)
build=${2:-$source_dir/build-release}

if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
  SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-0}

# The preset "release": Release, QEL_STATIC, the amalgamation, no tests.
(cd "$source_dir" && cmake --preset release -B "$build" >/dev/null)
log="$build/release-build.log"
cmake --build "$build" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
  --target qel_cli qel_completions >"$log" 2>&1 || { cat "$log" >&2; exit 1; }

version=$("$build/qel" --version | awk '{print $2; exit}')
[ -n "$version" ] || { echo "release-archive: $build/qel printed no version" >&2; exit 1; }
arch=$(uname -m)
name="qel-$version-linux-$arch"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root="$stage/$name"

# Where the install rules put them, so that the tree can be copied under a
# prefix as it is; the program stripped as the Debian package strips it.
share="$build/share"
install -D -m 0755 "$build/qel" "$root/bin/qel"
strip --strip-all --remove-section=.comment --remove-section=.note "$root/bin/qel"
install -D -m 0644 "$share/qel.1.gz" "$root/share/man/man1/qel.1.gz"
install -D -m 0644 "$share/qel.bash" "$root/share/bash-completion/completions/qel"
install -D -m 0644 "$share/_qel" "$root/share/zsh/vendor-completions/_qel"
install -D -m 0644 "$share/qel.fish" "$root/share/fish/vendor_completions.d/qel.fish"
install -m 0644 "$source_dir/README.md" "$source_dir/LICENSE" "$root/"
find "$root" -type d -exec chmod 0755 {} +

archive="$out/$name.tar.gz"
tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
  -cf - "$name" | gzip -9n >"$archive"
echo "$archive"
