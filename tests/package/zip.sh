#!/usr/bin/env bash
# The Windows zip as a user gets it: built with cpack from the cross build
# BUILD, unpacked, checked (README.md and LICENSE at its top, no header
# outside include/qel), and qel.exe run from it under Wine.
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
for f in bin/qel.exe include/qel/status.h include/qel/version.h lib/libqel.a README.md LICENSE; do
  [ -f "$root/$f" ] || { echo "missing from the zip: $f" >&2; exit 1; }
done
# The headers are qel's own, under include/qel alone.
stray=$(cd "$root/include" && find . -mindepth 1 ! -path ./qel ! -path './qel/*.h')
[ -z "$stray" ] || { echo "in the zip's include/ beside qel/*.h: $stray" >&2; exit 1; }
out=$(WINEDEBUG=-all "$wine_run" "$wine" "$root/bin/qel.exe" --version)
echo "$out"
[[ $out == "qel "* ]] || { echo "qel.exe --version printed: $out" >&2; exit 1; }
