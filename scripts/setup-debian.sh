#!/usr/bin/env bash
# Installs the Debian packages this project builds, tests and runs with.
# Safe to run again: it only calls apt-get when something is missing.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libsqlite3-dev nlohmann-json3-dev libcli11-dev
  libgtest-dev libgmock-dev googletest
  gh
  python3
  nodejs
)
# A nodejs that carries its own npm needs no Debian npm beside it.
command -v npm >/dev/null || packages+=(npm)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
