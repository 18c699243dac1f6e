#!/usr/bin/env bash
# scripts/apt-install.sh with an apt-get (and a sudo, for a plain user) of its own on PATH: one
# line per step, counted in words that agree; a failing step names itself, shows the log's last
# lines and ends the script.
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/bin"
cat >"$work/bin/apt-get" <<'FAKE'
#!/bin/sh
echo "apt-get $*"
case "$*" in *broken*) echo "E: Unable to locate package broken"; exit 100 ;; esac
FAKE
# sudo takes NAME=value words before the command, as env does.
printf '#!/bin/sh\nexec env "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/apt-get" "$work/bin/sudo"
run_install() { PATH="$work/bin:$PATH" QUORVANE_APT_LOG="$work/apt.log" bash "$script" "$@"; }

for row in "npm|Installing 1 package: npm" "a b|Installing 2 packages: a b"; do
  packages=${row%%|*}
  # shellcheck disable=SC2086
  run_install $packages >"$work/out" 2>&1 || { cat "$work/out"; fail "installing $packages failed"; }
  grep -qx "${row#*|} (apt's output: $work/apt.log)" "$work/out" ||
    { cat "$work/out"; fail "no line '${row#*|}'"; }
done
grep -qx "apt-get install -y --no-install-recommends a b" "$work/apt.log" ||
  fail "apt-get was not asked for a and b"

if run_install broken >"$work/out" 2>&1; then fail "a failing apt-get went unnoticed"; fi
grep -qx "Failed: apt-get install -y --no-install-recommends broken. The last lines of $work/apt.log:" \
  "$work/out" || { cat "$work/out"; fail "the failure did not name its step"; }
grep -qx "E: Unable to locate package broken" "$work/out" || fail "the log's last lines were not shown"
echo "apt-install: steps counted in agreeing words, a failing step named with its log"
