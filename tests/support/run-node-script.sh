#!/usr/bin/env bash
# Runs SCRIPT with node against the packages that set-up (`make run` or `make test`) installed
# beside it from the lock file there: no network at test time.
# Usage: run-node-script.sh SCRIPT [ARGUMENT...]
set -euo pipefail
dir=$(cd "$(dirname "$1")" && pwd)
installed=$dir/node_modules/.package-lock.json
if [ ! -f "$installed" ] || [ "$dir/package-lock.json" -nt "$installed" ]; then
  echo "The packages in $dir/node_modules are missing or older than their lock file:" \
    "\`make test\` installs them." >&2
  exit 1
fi
exec node "$@"
