#!/usr/bin/env bash
# Runs the schema fixture table through the pinned ajv packages that set-up (`make run` or
# `make test`) installed beside it from the lock file here: no network at test time.
# Usage: run.sh CATALOGUE_JSON CASES_JSON
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
installed=$here/node_modules/.package-lock.json
if [ ! -f "$installed" ] || [ "$here/package-lock.json" -nt "$installed" ]; then
  echo "The ajv packages in $here/node_modules are missing or older than their lock file:" \
    "\`make test\` installs them." >&2
  exit 1
fi
exec node "$here/check.mjs" "$@"
