#!/usr/bin/env bash
# Prepares a Debian machine for the Windows cross build: the base packages,
# the mingw-w64 compiler (posix thread model, for std::mutex and
# std::thread), Wine to run the tests, and the SQLite amalgamation, which
# Debian does not ship for mingw (scripts/fetch-sqlite.sh).
#
# Usage: scripts/setup-windows.sh [SQLITE_DIR]
# SQLITE_DIR receives sqlite3.c and sqlite3.h (default build-win/_deps/sqlite
# under the repository). Safe to run again: a verified copy is kept.
set -euo pipefail

repo="$(cd "$(dirname "$0")/.." && pwd)"
dest="${1:-$repo/build-win/_deps/sqlite}"

"$repo/scripts/setup-debian.sh" --stage windows

"$repo/scripts/fetch-sqlite.sh" "$dest"
