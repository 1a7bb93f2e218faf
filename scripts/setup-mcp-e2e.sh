#!/usr/bin/env bash
# Installs the MCP client that the end-to-end tests of `qel mcp` drive
# (tests/mcp_e2e: the package and its lock file) into a directory outside
# the source tree, with `npm ci`, which installs exactly what the lock file
# pins and checks every package against its recorded hash. Run again, it
# does nothing while the installed lock file matches.
#   scripts/setup-mcp-e2e.sh [DIR]   (default ${XDG_CACHE_HOME:-$HOME/.cache}/qel/mcp-e2e)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-${QEL_MCP_SDK_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/qel/mcp-e2e}}
if [ -d "$dir/node_modules/@modelcontextprotocol/sdk" ] &&
   cmp -s tests/mcp_e2e/package-lock.json "$dir/package-lock.json"; then
  exit 0
fi
mkdir -p "$dir"
cp tests/mcp_e2e/package.json tests/mcp_e2e/package-lock.json "$dir/"
# No install scripts: nothing of the client's dependencies runs here.
(cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
echo "MCP client installed in $dir"
