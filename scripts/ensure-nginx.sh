#!/usr/bin/env bash
# Makes the nginx program the process-tree tests run as a daemon available, without installing
# Debian's nginx as a service (its package starts a web server on port 80, and fails to install
# where that port is taken): the package's files are unpacked into .tools/nginx/ of this
# checkout (apt-get download, dpkg-deb -x), and the tests run .tools/nginx/usr/sbin/nginx from
# there. Its libraries are the ones the project's own packages bring. Idempotent, and needs no
# network once done. QUORVANE_TOOLS_DIR names another folder for it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tools=${QUORVANE_TOOLS_DIR:-$(dirname "$here")/.tools}
log=${QUORVANE_APT_LOG:-$tools/apt.log}
nginx="$tools/nginx/usr/sbin/nginx"

if [ -x "$nginx" ] && "$nginx" -v >/dev/null 2>&1; then
  exit 0
fi
mkdir -p "$tools" "$(dirname "$log")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# apt-get download needs no root; the package lists may be missing or stale, and are updated once.
download() { (cd "$work" && apt-get download nginx >>"$log" 2>&1); }
echo "Unpacking Debian's nginx program into $tools/nginx for the tests (apt's output: $log)"
if ! download; then
  if [ "${QUORVANE_APT_LISTS_FRESH:-}" = 1 ]; then
    echo "Failed: apt-get download nginx. The last lines of $log:" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi
  echo "Updating the package lists (apt's output: $log)"
  "${as_root[@]}" apt-get update >>"$log" 2>&1 || true
  if ! download; then
    echo "Failed: apt-get download nginx. The last lines of $log:" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
fi
packages=("$work"/nginx_*.deb)
dpkg-deb -x "${packages[0]}" "$work/nginx"
if ! "$work/nginx/usr/sbin/nginx" -v >/dev/null 2>&1; then
  echo "The unpacked nginx does not run here; nothing was installed:" >&2
  "$work/nginx/usr/sbin/nginx" -v >&2 || true
  exit 1
fi
rm -rf "$tools/nginx.old"
if [ -e "$tools/nginx" ]; then mv "$tools/nginx" "$tools/nginx.old"; fi
mv "$work/nginx" "$tools/nginx"
rm -rf "$tools/nginx.old"
echo "$("$nginx" -v 2>&1) is in $tools/nginx/usr/sbin (for the tests only)."
