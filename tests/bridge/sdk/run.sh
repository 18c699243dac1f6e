#!/usr/bin/env bash
# Runs the SDK client against the bridge and the real back end, with the MCP SDK that set-up
# (`make run` or `make test`) installed beside it from the lock file here: no network at test time.
# Usage: run.sh QUORVANE_MCP QV_IPC CATALOGUE_JSON
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
installed=$here/node_modules/.package-lock.json
if [ ! -f "$installed" ] || [ "$here/package-lock.json" -nt "$installed" ]; then
  echo "The MCP SDK in $here/node_modules is missing or older than its lock file:" \
    "\`make test\` installs it." >&2
  exit 1
fi
exec node "$here/client.mjs" "$@"
