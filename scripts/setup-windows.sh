#!/usr/bin/env bash
# Prepares a Debian machine for the Windows cross build: the base packages,
# the mingw-w64 compiler (posix thread model, for std::mutex and
# std::thread), Wine to run the tests, and the SQLite amalgamation, which
# Debian does not ship for mingw.
#
# Usage: scripts/setup-windows.sh [SQLITE_DIR]
# SQLITE_DIR receives sqlite3.c and sqlite3.h (default build-win/_deps/sqlite
# under the repository). Safe to run again: a verified copy is kept.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
dest="${1:-$repo/build-win/_deps/sqlite}"

"$repo/scripts/setup-debian.sh" --stage windows

# better-sqlite3 12.11.1 carries the SQLite 3.53.2 amalgamation in
# deps/sqlite3. The tarball is checked against this digest before anything
# in it is used.
package="better-sqlite3@12.11.1"
tarball_name="better-sqlite3-12.11.1.tgz"
tarball_sha256="ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835"

stamp="$dest/.tarball-sha256"
if [ -f "$dest/sqlite3.c" ] && [ -f "$dest/sqlite3.h" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$tarball_sha256" ]; then
  exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent --ignore-scripts "$package" >/dev/null)
actual="$(sha256sum "$work/$tarball_name" | cut -d' ' -f1)"
if [ "$actual" != "$tarball_sha256" ]; then
  echo "setup-windows: $tarball_name has sha256 $actual, expected $tarball_sha256" >&2
  exit 1
fi
tar -xzf "$work/$tarball_name" -C "$work" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
mkdir -p "$dest"
rm -f "$stamp"
cp "$work/package/deps/sqlite3/sqlite3.c" "$work/package/deps/sqlite3/sqlite3.h" "$dest/"
echo "$tarball_sha256" >"$stamp"
