#!/usr/bin/env bash
# Installs what is missing, builds the benchmarks (Release, in build-bench)
# and runs them: a table of our calls against the same work written inline,
# as ratios of medians. Arguments go to the benchmark program:
#   --json FILE    also write the table and every median as JSON
#   --rounds N     calls of each subject (default 500)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh

cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(nproc)" --target qel_bench
exec build-bench/bench/qel_bench "$@"
