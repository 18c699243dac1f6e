#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages.txt that are not installed yet.
# Idempotent: runs apt-get (apt-install.sh) only when something is missing. Then makes a Node.js
# recent enough for the front end available (ensure-node.sh). The package lists are updated at
# most once.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(grep -v -E '^\s*(#|$)' "$here/packages.txt")
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exec bash "$here/ensure-node.sh"
fi
bash "$here/apt-install.sh" "${missing[@]}"
# The lists are fresh: Debian's npm, should Node.js need it, is installed without a second update.
QUORVANE_APT_LISTS_FRESH=1 exec bash "$here/ensure-node.sh"
