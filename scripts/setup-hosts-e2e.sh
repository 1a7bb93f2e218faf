#!/usr/bin/env bash
# Installs the agent hosts that the end-to-end tests in tests/hosts_e2e run
# qel inside (Claude Code and Codex CLI, pinned with their linux x64 native
# packages in the lock file) into a directory outside the source tree, with
# `npm ci`, which installs exactly what the lock file pins and checks every
# package against its recorded hash. Run again, it does nothing while the
# installed lock file matches.
#   scripts/setup-hosts-e2e.sh [DIR]   (default ${XDG_CACHE_HOME:-$HOME/.cache}/qel/hosts-e2e)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-${QEL_HOSTS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/qel/hosts-e2e}}
if [ -d "$dir/node_modules/@anthropic-ai/claude-code" ] &&
   cmp -s tests/hosts_e2e/package-lock.json "$dir/package-lock.json"; then
  exit 0
fi
mkdir -p "$dir"
cp tests/hosts_e2e/package.json tests/hosts_e2e/package-lock.json "$dir/"
# No install scripts: the one the Claude Code package has only copies its
# native binary over a placeholder, and the tests start the native binaries
# of both hosts from their platform packages directly.
(cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
echo "agent hosts installed in $dir"
