#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, runs every test
# through CTest, then the sanitizer, fuzz, valgrind and Wine suites.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs" --output-on-failure

# The same suite under AddressSanitizer, LeakSanitizer and UBSan; the
# libFuzzer targets for 30 s each; leaks and descriptors under valgrind; and
# the Windows build with the whole suite under Wine.
bash scripts/sanitize.sh
bash scripts/fuzz.sh 30
bash scripts/valgrind.sh
bash scripts/build-windows.sh
