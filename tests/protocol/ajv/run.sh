#!/usr/bin/env bash
# Installs the pinned ajv packages into WORK_DIR (again only when the lock file changed) and
# runs the schema fixture table through them.
# Usage: run.sh WORK_DIR CATALOGUE_JSON CASES_JSON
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
cp "$here/check.mjs" "$work/"
exec node "$work/check.mjs" "$@"
