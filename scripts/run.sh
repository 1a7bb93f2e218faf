#!/usr/bin/env bash
# Installs what is missing, builds, and runs the sync-offer scenario suite.
# Arguments go to sync_prompt_render (GoogleTest's options, e.g.
# --gtest_filter=*unset*).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target sync_prompt_render
exec build/sync_prompt_render "$@"
