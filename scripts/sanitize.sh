#!/usr/bin/env bash
# Builds everything with AddressSanitizer (leak checking included) and
# UndefinedBehaviorSanitizer in build-asan, runs every test through CTest
# and the sync_prompt_render scenarios under them, and fails on any report,
# also on one from a child process whose exit status no test looks at: the
# sanitizers write their reports into a directory that must stay empty.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh
jobs=$(nproc)

# No -Werror in the asan preset: with the sanitizers GCC 12 warns falsely
# inside the standard library (maybe-uninitialized in <regex>);
# scripts/test.sh holds the code to a warning-free build.
cmake --preset asan >/dev/null
cmake --build --preset asan -j"$jobs"

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:check_initialization_order=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"

status=0
ctest --preset asan -j"$jobs" || status=1
build-asan/sync_prompt_render || status=1
if [ -n "$(ls -A "$reports")" ]; then
  echo "sanitizer reports:" >&2
  cat "$reports"/* >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "sanitizers: no report"
exit "$status"
