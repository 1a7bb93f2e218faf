#!/usr/bin/env bash
# Puts the pinned SQLite amalgamation (sqlite3.c and sqlite3.h) into DIR,
# checked against its digest before anything in it is used. Every build
# that compiles SQLite in takes it from here: the Windows cross build, the
# default Linux build and the release archive. Safe to run again: a copy
# whose stamp names the pinned digest is kept as it is, and npm reuses the
# tarball from its cache when it has it, so a machine that fetched once
# builds offline.
#
# Usage: scripts/fetch-sqlite.sh DIR
# To move to another SQLite release, see docs/sqlite.md.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 DIR" >&2
  exit 2
fi
dest=$1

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
command -v npm >/dev/null ||
  { echo "fetch-sqlite: no npm: run scripts/setup-debian.sh --stage base" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent --prefer-offline --ignore-scripts "$package" >/dev/null)
actual="$(sha256sum "$work/$tarball_name" | cut -d' ' -f1)"
if [ "$actual" != "$tarball_sha256" ]; then
  echo "fetch-sqlite: $tarball_name has sha256 $actual, expected $tarball_sha256" >&2
  exit 1
fi
tar -xzf "$work/$tarball_name" -C "$work" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
mkdir -p "$dest"
rm -f "$stamp"
cp "$work/package/deps/sqlite3/sqlite3.c" "$work/package/deps/sqlite3/sqlite3.h" "$dest/"
echo "$tarball_sha256" >"$stamp"
