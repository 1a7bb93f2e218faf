#!/usr/bin/env bash
# Installs what is missing, checks the source layout, builds with warnings
# as errors (build-werror), runs every test through CTest, then the
# sanitizer, fuzz, valgrind and Wine suites.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh
bash scripts/setup-mcp-e2e.sh  # the MCP client of the end-to-end tests, outside the tree
jobs=$(nproc)

bash scripts/check-layout.sh
cmake --preset werror >/dev/null
cmake --build --preset werror -j"$jobs"
ctest --preset werror -j"$jobs"

# The same suite under AddressSanitizer, LeakSanitizer and UBSan; the
# libFuzzer targets for 30 s each; leaks and descriptors under valgrind; and
# the Windows build with the whole suite under Wine.
bash scripts/sanitize.sh
bash scripts/fuzz.sh 30
bash scripts/valgrind.sh
bash scripts/build-windows.sh
