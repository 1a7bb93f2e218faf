#!/usr/bin/env bash
# Fails, naming each offending line, when the source tree breaks a rule of
# its layout:
# - src/platform/ and src/util/ know nothing of the domain. They include the
#   system's headers, each other's, qel/error.h, and the public header of a
#   module of their own (qel/socket_address.h belongs to
#   src/util/socket_address.cpp); nothing from src/common/, src/sync/,
#   src/agent/, and no other qel/ header.
# - The qel command in tools/ is a client of the public headers alone: of
#   the project's headers it includes qel/*.h and its own files in tools/,
#   and qel mcp the MCP server's mcp.h (src/mcp/, not installed), and it links the library qel, not qel_internal. It holds no store logic:
#   it includes no sqlite3.h and links no SQLite of its own.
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

include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^">]+)[">]'
while IFS=: read -r file line text; do
  [[ $text =~ $include_re ]] || continue
  header=${BASH_REMATCH[1]}
  name=${header#qel/}
  name=${name%.h}
  case $header in
    common/* | sync/* | agent/*) ;;
    qel/*.h) own_public_header "$name" && continue ;;
    *) continue ;;
  esac
  broken "$file:$line" "includes $header, but platform and util code includes no domain header"
done < <(grep -rnE "$include_re" src/platform src/util)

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
  echo "layout: no domain header in platform or util code; tools use the public headers alone"
exit "$status"
