#!/usr/bin/env bash
# scripts/install-deps.sh on a machine that lacks a Debian package and has Debian's nodejs too old
# for the front end with no npm: the missing package, the nginx program the tests run (unpacked,
# not installed) and then Debian's npm (for ensure-node.sh) are installed, and the package lists
# are updated once for all. apt-get, sudo, dpkg-query, dpkg-deb, node and npm are fakes; npm
# downloads nothing, so the Node.js step stops after its npm. Once unpacked, nginx is not asked
# for again.
set -euo pipefail
scripts=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

bin="$work/bin"
mkdir -p "$bin"
# Only the tools the scripts use, so that no real npm or node on this machine is found.
for tool in bash sh env grep sed mktemp openssl base64 tar mkdir rm mv cat tail id dirname chmod; do
  ln -s "$(command -v "$tool")" "$bin/$tool"
done
cat >"$bin/dpkg-query" <<'FAKE'
#!/bin/sh
# Everything is installed but xvfb; nodejs is Debian's own.
for last; do :; done
case "$*" in
  *Version*) echo "18.19.0+dfsg-6~deb12u2" ;;
  *) [ "$last" = xvfb ] && exit 1; echo "install ok installed" ;;
esac
FAKE
cat >"$bin/apt-get" <<FAKE
#!/bin/sh
echo "apt-get \$*"
case "\$*" in
  *" npm"*) printf '#!/bin/sh\necho "npm \$*" >&2\nexit 1\n' >"$bin/npm"; chmod +x "$bin/npm" ;;
  "download nginx") echo package >nginx_1.22.1-9_amd64.deb ;;
esac
FAKE
# dpkg-deb -x PACKAGE FOLDER: an nginx that says its version.
cat >"$bin/dpkg-deb" <<'FAKE'
#!/bin/sh
mkdir -p "$3/usr/sbin"
printf '#!/bin/sh\necho "nginx version: nginx/1.22.1" >&2\n' >"$3/usr/sbin/nginx"
chmod +x "$3/usr/sbin/nginx"
FAKE
printf '#!/bin/sh\nexec env "$@"\n' >"$bin/sudo"
printf '#!/bin/sh\necho v18.19.0\n' >"$bin/node"
chmod +x "$bin/dpkg-query" "$bin/apt-get" "$bin/dpkg-deb" "$bin/sudo" "$bin/node"

status=0
PATH="$bin" QUORVANE_APT_LOG="$work/apt.log" QUORVANE_TOOLS_DIR="$work/tools" \
  bash "$scripts/install-deps.sh" >"$work/out" 2>&1 || status=$?
[ "$status" -ne 0 ] || { cat "$work/out"; fail "the fake npm downloaded nothing, yet the set-up passed"; }
grep -qx "apt-get install -y --no-install-recommends xvfb" "$work/apt.log" ||
  { cat "$work/out" "$work/apt.log"; fail "the missing package was not installed"; }
grep -qx "apt-get install -y --no-install-recommends npm" "$work/apt.log" ||
  { cat "$work/out" "$work/apt.log"; fail "Debian's npm was not installed"; }
grep -qx "apt-get download nginx" "$work/apt.log" ||
  { cat "$work/out" "$work/apt.log"; fail "nginx was not downloaded"; }
grep -q "install.*nginx" "$work/apt.log" && { cat "$work/apt.log"; fail "nginx was installed as a package"; }
[ -x "$work/tools/nginx/usr/sbin/nginx" ] || { cat "$work/out"; fail "nginx was not unpacked"; }
updates=$(grep -cx "apt-get update" "$work/apt.log" || true)
[ "$updates" = 1 ] || { cat "$work/out" "$work/apt.log"; fail "the package lists were updated $updates times"; }
[ "$(grep -c "Updating the package lists" "$work/out")" = 1 ] || { cat "$work/out"; fail "said so more than once"; }
rm "$bin/apt-get"
PATH="$bin" QUORVANE_APT_LOG="$work/apt.log" QUORVANE_TOOLS_DIR="$work/tools" \
  bash "$scripts/ensure-nginx.sh" >"$work/again" 2>&1 || { cat "$work/again"; fail "nginx was asked for again"; }
[ ! -s "$work/again" ] || { cat "$work/again"; fail "the second set-up of nginx said something"; }
echo "install-deps: nginx unpacked, not installed, and not asked for again"
echo "install-deps: one update of the package lists for the packages and Debian's npm"
