#!/usr/bin/env bash
# The Windows zip as a user gets it: built with cpack from the cross build
# BUILD, unpacked, and qel.exe run from it under Wine.
#   zip.sh BUILD WINE64 WINE_RUN
set -euo pipefail
build=$1 wine=$2 wine_run=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G ZIP -B "$work/package" >/dev/null)
zip=$(echo "$work"/package/qel-*.zip)
echo "built $(basename "$zip")"
mkdir "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip")
root=$(echo "$work"/unpacked/qel-*)
for f in bin/qel.exe include/qel/status.h include/qel/version.h lib/libqel.a; do
  [ -f "$root/$f" ] || { echo "missing from the zip: $f" >&2; exit 1; }
done
out=$(WINEDEBUG=-all "$wine_run" "$wine" "$root/bin/qel.exe" --version)
echo "$out"
[[ $out == "qel "* ]] || { echo "qel.exe --version printed: $out" >&2; exit 1; }
