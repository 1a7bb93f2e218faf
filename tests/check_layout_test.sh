#!/usr/bin/env bash
# scripts/check-layout.sh against a small tree of its own: each line marked
# BROKEN breaks one rule, each other line keeps them, and the script must
# name exactly the marked lines and fail, then pass once they are gone.
# Usage: check_layout_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

mkdir -p "$tree"/{scripts,include/qel,src/{platform,util,common,agent,sync,mcp},tools}
cp "$source_dir/scripts/check-layout.sh" "$tree/scripts/"
# The modules: a public header belongs to the layer of the source of its
# name, or of the source that includes it first.
for m in util/socket_address platform/files_posix common/spool agent/receiver; do
  echo "#include \"qel/$(basename "${m%_posix}").h\"" >"$tree/src/$m.cpp"
done
echo '#include "qel/offer.h"' >"$tree/src/sync/renderer.cpp"
touch "$tree"/include/qel/{socket_address,files,spool,receiver,offer,error}.h \
      "$tree/src/mcp/mcp.h" "$tree/tools/text.h"
echo 'target_link_libraries(qel_cli PRIVATE qel qel_mcp)' >"$tree/tools/CMakeLists.txt"

cat >>"$tree/src/platform/files_posix.cpp" <<'LINES'
#include "platform/net.h"
#include "util/utf8.h"
#include "qel/error.h"
#include "qel/socket_address.h"
#include <sys/stat.h>
#include "common/db.h"  // BROKEN
#include "qel/spool.h"  // BROKEN
#include "mcp/mcp.h"  // BROKEN
LINES
cat >>"$tree/src/common/spool.cpp" <<'LINES'
#include "common/db.h"
#include "platform/files.h"
#include "qel/files.h"
#include "qel/error.h"
#include <sqlite3.h>
#include "agent/perch_lock.h"  // BROKEN
#include "sync/x.h"  // BROKEN
#include "qel/receiver.h"  // BROKEN
#include "qel/offer.h"  // BROKEN
#include "../agent/perch_lock.h"  // BROKEN
LINES
cat >>"$tree/src/agent/receiver.cpp" <<'LINES'
#include "qel/spool.h"
#include "qel/offer.h"
#include "sync/x.h"
#include "mcp/mcp.h"  // BROKEN
LINES
cat >"$tree/tools/qel.cpp" <<'LINES'
#include "qel/spool.h"
#include "text.h"
#include <CLI/CLI.hpp>
#include "common/db.h"  // BROKEN
#include "mcp.h"  // BROKEN
#include <sqlite3.h>  // BROKEN
LINES
echo '#include "mcp.h"' >"$tree/tools/mcp_command.cpp"

expected=$(grep -rn 'BROKEN' "$tree/src" "$tree/tools" | cut -d: -f1,2 | sed "s|^$tree/||" | sort)
status=0
output=$(bash "$tree/scripts/check-layout.sh" 2>&1) || status=$?
named=$(sed -nE 's/^([^:]+:[0-9]+): .*/\1/p' <<<"$output" | sort)
if [ "$status" -eq 0 ] || [ "$named" != "$expected" ]; then
  echo "check-layout.sh exited $status, naming:" >&2
  echo "$output" >&2
  echo "expected it to name, and to fail:" >&2
  echo "$expected" >&2
  exit 1
fi

grep -rl 'BROKEN' "$tree/src" "$tree/tools" | xargs sed -i '/BROKEN/d'
if ! output=$(bash "$tree/scripts/check-layout.sh" 2>&1); then
  echo "check-layout.sh failed on a tree that keeps its rules:" >&2
  echo "$output" >&2
  exit 1
fi
echo "check-layout.sh names every broken line, and only those"
