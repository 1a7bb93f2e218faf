#!/usr/bin/env bash
# Runs the sync_prompt_render scenarios under valgrind (build-valgrind):
# fails on any memory error, on leaked memory, and on a descriptor still
# open at exit that the program itself opened. Descriptors handed in by
# whoever started it are reported by valgrind as "<inherited from parent>"
# and do not count. The gh child processes run untraced.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh --stage valgrind
# Without gh the unset scenario skips, and its road would go unchecked.
command -v gh >/dev/null || { echo "valgrind.sh: gh is not on PATH" >&2; exit 1; }

cmake --preset valgrind >/dev/null
cmake --build --preset valgrind -j"$(nproc)" --target sync_prompt_render

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
valgrind --leak-check=full --errors-for-leak-kinds=definite,indirect,possible \
  --track-fds=yes --error-exitcode=1 --log-file="$log" \
  build-valgrind/sync_prompt_render "$@" || status=1

# Each descriptor open at exit is a line "Open <kind> <n>: ..." followed by
# either "<inherited from parent>" or the stack that opened it.
leaked_fds=$(awk '
  / Open .*[0-9]+:/ { pending = $0; next }
  pending != "" { if ($0 !~ /<inherited from parent>/) print pending; pending = "" }
' "$log")
if [ -n "$leaked_fds" ]; then
  echo "descriptors left open by the program:" >&2
  echo "$leaked_fds" >&2
  status=1
fi
grep -E "ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|FILE DESCRIPTORS" "$log" || true
if [ "$status" -ne 0 ]; then
  cat "$log" >&2
  exit 1
fi
echo "valgrind: no memory error, no leak, no descriptor left open"
