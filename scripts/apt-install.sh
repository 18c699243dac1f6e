#!/usr/bin/env bash
# Installs the named Debian packages with apt-get, through sudo when not root. apt's own output
# goes to a log (.tools/apt.log of this checkout, or QUORVANE_APT_LOG); the terminal gets one
# line per step, and the log's last lines when a step fails.
# Usage: apt-install.sh PACKAGE...
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
log=${QUORVANE_APT_LOG:-$(dirname "$here")/.tools/apt.log}
# Appended to: one set-up can call this twice (the packages, then npm for Node.js); the second
# call finds the lists fresh.
mkdir -p "$(dirname "$log")"

# sudo resets the environment: the front end's setting is given to it as an argument.
as_root=(env DEBIAN_FRONTEND=noninteractive)
if [ "$(id -u)" -ne 0 ]; then as_root=(sudo DEBIAN_FRONTEND=noninteractive); fi

step() {
  local what=$1
  shift
  echo "$what (apt's output: $log)"
  if ! "${as_root[@]}" "$@" >>"$log" 2>&1; then
    echo "Failed: $*. The last lines of $log:" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
}

# QUORVANE_APT_LISTS_FRESH=1: this set-up has just updated them.
if [ "${QUORVANE_APT_LISTS_FRESH:-}" != 1 ]; then
  step "Updating the package lists" apt-get update
fi
packages=packages
if [ $# -eq 1 ]; then packages=package; fi
step "Installing $# $packages: $*" apt-get install -y --no-install-recommends "$@"
