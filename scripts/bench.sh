#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks (Release, in build-bench)
# and runs them, as ratios of medians: a table of our calls against the same
# work written inline, and a table of the qel command as a whole process
# against the sqlite3 shell and small C programs doing the least the same
# work needs (a durable file, one frame sent). Arguments go to the benchmark
# program:
#   --json FILE         also write the tables and every median as JSON
#   --rounds N          calls and runs of each subject (default 500)
#   --listing-rows N    rows of the spool the listings read (default 1000000)
#   --qel PATH          the qel command to time (default: the one built here)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh --stage bench  # the sqlite3 shell, which is only compared against

cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(nproc)" --target qel_bench
exec build-bench/bench/qel_bench "$@"
