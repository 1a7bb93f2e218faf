#!/usr/bin/env bash
# Fails, naming each offending line, when the source tree breaks a rule of
# its layout that the build cannot hold. The build compiles each layer
# against the private headers of its own layer and of the layers below it
# (base: src/platform/, src/util/; stores: src/common/; agent: src/agent/,
# src/sync/; then src/mcp/ and the qel command in tools/), but every layer
# sees all of include/qel/. So here:
# - src/platform/ and src/util/ know nothing of the domain. They include the
#   system's headers, each other's, qel/error.h, and the public header of a
#   module of their own (qel/socket_address.h belongs to
#   src/util/socket_address.cpp); nothing from src/common/, src/sync/,
#   src/agent/, src/mcp/, and no other qel/ header.
# - A public header belongs to the layer of its module's source
#   (qel/spool.h to src/common/spool.cpp). src/common/ includes none of a
#   layer above it (src/agent/, src/sync/, src/mcp/), src/agent/ and
#   src/sync/ none of src/mcp/; and no source climbs out of its folder with
#   an include of "../", round the directories its layer sees.
# - The qel command in tools/ is a client of the public headers alone: of
#   the project's headers it includes qel/*.h and its own files in tools/,
#   and qel mcp the MCP server's mcp.h (src/mcp/, not installed), and it
#   links the library qel, not qel_internal. It holds no store logic: it
#   includes no sqlite3.h and links no SQLite of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
broken() {  # broken WHERE RULE
  echo "$1: $2" >&2
  status=1
}

# A public header is a low-level module's own when its module's source lies
# in src/util/ or src/platform/ (there as one file or as two halves).
own_public_header() {
  local name=$1
  [ "$name" = error ] || [ -e "src/util/$name.cpp" ] || [ -e "src/platform/$name.cpp" ] ||
    [ -e "src/platform/${name}_posix.cpp" ]
}

# The layer of a folder of src/, bottom (1) to top (0 for none).
layer_of_folder() {
  case $1 in
    platform | util) echo 1 ;;
    common) echo 2 ;;
    agent | sync) echo 3 ;;
    mcp) echo 4 ;;
    *) echo 0 ;;
  esac
}
# A public header's layer: that of its module, the source of its name (one
# file or two halves) or a source that includes it first, as a module
# includes its own header; 0 for a header of no module.
declare -A public_layer=()
for source in src/*/*.cpp; do
  folder=${source#src/}
  folder=${folder%%/*}
  name=$(basename "$source" .cpp)
  name=${name%_posix}
  name=${name%_win}
  headers=("qel/$name.h")
  first=$(grep -m1 -E '^[[:space:]]*#[[:space:]]*include' "$source" || true)
  [[ $first =~ ^#include\ \"(qel/[^\"]+)\" ]] && headers+=("${BASH_REMATCH[1]}")
  for header in "${headers[@]}"; do
    [ -e "include/$header" ] || continue
    layer=$(layer_of_folder "$folder")
    [ "${public_layer[$header]:-0}" -ge "$layer" ] || public_layer[$header]=$layer
  done
done

include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^">]+)[">]'
while IFS=: read -r file line text; do
  [[ $text =~ $include_re ]] || continue
  header=${BASH_REMATCH[1]}
  name=${header#qel/}
  name=${name%.h}
  case $header in
    common/* | sync/* | agent/* | mcp/*) ;;
    qel/*.h) own_public_header "$name" && continue ;;
    *) continue ;;
  esac
  broken "$file:$line" "includes $header, but platform and util code includes no domain header"
done < <(grep -rnE "$include_re" src/platform src/util)

while IFS=: read -r file line text; do
  [[ $text =~ $include_re ]] || continue
  header=${BASH_REMATCH[1]}
  folder=${file#src/}
  folder=${folder%%/*}
  case $header in
    qel/*.h)
      [ "$header" = qel/error.h ] && continue
      above=${public_layer[$header]:-0}
      ;;
    */*) above=$(layer_of_folder "${header%%/*}") ;;
    *) continue ;;
  esac
  [ "$above" -gt "$(layer_of_folder "$folder")" ] &&
    broken "$file:$line" "includes $header, of a layer above src/$folder/"
done < <(grep -rnE "$include_re" src/common src/agent src/sync)

while IFS=: read -r file line _; do
  broken "$file:$line" "climbs out of its folder; include by the path under src/ or include/"
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"\.\./' src include tools)

while IFS=: read -r file line text; do
  [[ $text =~ $include_re ]] || continue
  header=${BASH_REMATCH[1]}
  [[ $header == qel/*.h ]] && [ -e "include/$header" ] && continue
  [[ $header != */* ]] && [ -e "tools/$header" ] && continue
  [ "$header" = mcp.h ] && [ "$file" = tools/mcp_command.cpp ] && continue
  [[ $text =~ \<[^\>]+\> ]] && [[ $header != qel/* ]] && continue  # the system's and other libraries'
  broken "$file:$line" "includes $header, but the qel command uses the public headers (qel/*.h) alone"
done < <(grep -rnE "$include_re" tools)
while IFS=: read -r line _; do
  broken "tools/CMakeLists.txt:$line" "the qel command links the library qel, not qel_internal"
done < <(grep -nE 'qel_internal' tools/CMakeLists.txt)

while IFS=: read -r file line _; do
  broken "$file:$line" "the qel command reaches the stores through the library, not sqlite3.h"
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]sqlite3\.h[">]' tools)
while IFS=: read -r line _; do
  broken "tools/CMakeLists.txt:$line" "the qel command links no SQLite of its own"
done < <(grep -nE 'SQLite::SQLite3' tools/CMakeLists.txt)

[ "$status" -eq 0 ] &&
  echo "layout: no domain header in platform or util code, no include from a layer above;" \
       "tools use the public headers alone"
exit "$status"
