#!/usr/bin/env bash
# Installs what is missing, builds the qel command and the sync-offer
# scenario suite, runs the scenarios, and says where qel is and how to try
# it. Arguments go to sync_prompt_render (GoogleTest's options, e.g.
# --gtest_filter=*unset*).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-debian.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target sync_prompt_render qel_cli
status=0
build/sync_prompt_render "$@" || status=$?
cat <<'END'

qel is built: build/qel
Try it with a home of its own: QEL_HOME="$(mktemp -d)" build/qel status
END
exit "$status"
