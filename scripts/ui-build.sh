#!/usr/bin/env bash
# Builds the front end in ui/ with npm: `npm ci` first when node_modules is missing or older than
# the lock file, then the named build script. Called by CMake; usage: ui-build.sh UI_DIR SCRIPT
set -euo pipefail
tools_node=$(cd "$(dirname "$0")/.." && pwd)/.tools/node/bin
if [ -x "$tools_node/node" ]; then PATH="$tools_node:$PATH"; fi
cd "$1"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
npm run --silent "$2"
