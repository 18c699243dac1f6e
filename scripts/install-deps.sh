#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages.txt that are not installed yet.
# Idempotent: runs apt-get (apt-install.sh) only when something is missing. Then unpacks the
# nginx program the tests run (ensure-nginx.sh: not installed as a service) and makes a Node.js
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
  bash "$here/ensure-nginx.sh"
  exec bash "$here/ensure-node.sh"
fi
bash "$here/apt-install.sh" "${missing[@]}"
# The lists are fresh: nginx, and Debian's npm should Node.js need it, come without a second update.
QUORVANE_APT_LISTS_FRESH=1 bash "$here/ensure-nginx.sh"
QUORVANE_APT_LISTS_FRESH=1 exec bash "$here/ensure-node.sh"
