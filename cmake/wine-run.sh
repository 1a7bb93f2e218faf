#!/bin/sh
# Runs a Windows program under Wine for CTest: wine-run.sh WINE64 PROGRAM ARGS...
#
# Wine's background processes (device and console hosts) inherit the
# standard output and error of the program that starts them and outlive it.
# Handed CTest's pipes, they keep CTest waiting on a test that has long
# finished. So the program writes into files, copied out once it has ended.
set -u
out=$(mktemp) || exit 125
err=$(mktemp) || { rm -f "$out"; exit 125; }
trap 'rm -f "$out" "$err"' EXIT
"$@" >"$out" 2>"$err"
status=$?
cat "$out"
cat "$err" >&2
exit "$status"
