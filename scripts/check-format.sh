#!/usr/bin/env bash
# Fails, naming each line that differs, when a C or C++ source of the tree
# is not formatted as .clang-format says, by Debian's clang-format 14 (other
# versions break lines otherwise). --fix formats the files in place instead.
#
# Usage: scripts/check-format.sh [--fix]
# CLANG_FORMAT names the program (default clang-format).
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=${CLANG_FORMAT:-clang-format}

fix=0
case ${1:-} in
  "") ;;
  --fix) fix=1 ;;
  *)
    echo "check-format: unknown argument '$1' (--fix)" >&2
    exit 2
    ;;
esac

version=$("$clang_format" --version) || {
  echo "check-format: no $clang_format: bash scripts/setup-debian.sh --stage format" >&2
  exit 1
}
if [[ ! $version =~ version\ 14\. ]]; then
  echo "check-format: needs clang-format 14, Debian's; $clang_format is: $version" >&2
  exit 1
fi

# The files git knows or would add, tracked or new; the fuzzers' inputs are
# data.
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- \
  '*.c' '*.cc' '*.cpp' '*.h' ':!:fuzz/corpus/*' | sort -u | while read -r f; do
  [ -e "$f" ] && echo "$f"; done)

if [ "$fix" -eq 1 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 16 "$clang_format" -i
  echo "format: ${#files[@]} files formatted"
  exit 0
fi
if printf '%s\0' "${files[@]}" | xargs -0 -n 16 "$clang_format" --dry-run -Werror; then
  echo "format: ${#files[@]} files as .clang-format says"
else
  echo "format: files differ from .clang-format; bash scripts/check-format.sh --fix formats them" >&2
  exit 1
fi
