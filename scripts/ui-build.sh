#!/usr/bin/env bash
# Builds the front end in ui/ with npm: `npm ci` first when node_modules is missing or older than
# the lock file, then the named build script. Called by CMake; usage: ui-build.sh UI_DIR SCRIPT
set -euo pipefail
cd "$1"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
npm run --silent "$2"
