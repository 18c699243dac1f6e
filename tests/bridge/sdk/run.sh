#!/usr/bin/env bash
# Installs the pinned MCP SDK into WORK_DIR (again only when the lock file changed) and runs the
# SDK client against the bridge and the real back end.
# Usage: run.sh WORK_DIR QUORVANE_MCP QV_IPC CATALOGUE_JSON
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$1
shift
mkdir -p "$work"
if [ ! -d "$work/node_modules" ] || ! cmp -s "$here/package-lock.json" "$work/installed-lock.json"; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$here/package-lock.json" "$work/installed-lock.json"
fi
cp "$here/client.mjs" "$work/"
exec node "$work/client.mjs" "$@"
