#!/usr/bin/env bash
# scripts/run-without-display.sh as `make run` uses it without a display. With Ctrl-C pressed in
# its terminal the program (a stand-in that asks the session bus something, as the real one does
# at start) gets the interrupt and quits, and once the script has ended nothing it or the program
# started is left: no X server, no session bus, no temporary folder. When the script itself is
# killed with SIGKILL (no trap of its own runs), the same is gone once the program has quit.
# Usage: run_without_display_test.sh SCRIPT
set -euo pipefail
script=$1
work=$(mktemp -d)
mark="QV_RUN_WITHOUT_DISPLAY_TEST=$$-$RANDOM"
cleanup() {
  for p in $(marked); do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in Xvfb xauth mcookie dbus-daemon dbus-launch gdbus; do
  command -v "$tool" >/dev/null || { echo "SKIP: no $tool here"; exit 77; }
done

# Live processes whose environment holds the mark (all that the script and the program started).
# shellcheck source=processes.sh
. "$(dirname "$0")/processes.sh"
marked() { live_with_environment "$mark"; }

cat >"$work/program" <<PROGRAM
#!/bin/sh
trap 'echo interrupted >"$work/quit"; exit 0' INT
trap 'echo terminated >"$work/quit"; exit 0' TERM
echo "\$DISPLAY" >"$work/display"
gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.GetId >"$work/bus-id" 2>"$work/bus-error"
touch "$work/ready"
while :; do sleep 0.1; done
PROGRAM
chmod +x "$work/program"

# Ctrl-C interrupts the terminal's foreground process group, led here by the script. With job
# control on, the script's group is its own and the interrupt is not ignored in it.
start_script() {
  rm -f "$work/ready" "$work/quit" "$work/bus-id"
  set -m
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$work" \
    TMPDIR="$work" "$mark" bash "$script" "$work/program" >"$work/out" 2>&1 &
  leader=$!
  set +m
  for _ in $(seq 300); do [ -e "$work/ready" ] && break; sleep 0.1; done
  [ -e "$work/ready" ] || { cat "$work/out"; fail "the program did not start"; }
  [ -s "$work/bus-id" ] || fail "the program found no session bus: $(cat "$work/bus-error")"
}
# Nothing marked alive and no folder of the script's, once what is ending has ended: waited for
# (a loaded machine may take its time), failing only when it never happens.
nothing_left() {
  local left="" until=$((SECONDS + 90))
  while :; do
    left=$(marked)
    [ -z "$left" ] && [ -z "$(find "$work" -maxdepth 1 -name 'quorvane-xvfb.*')" ] && return 0
    [ "$SECONDS" -lt "$until" ] || break
    sleep 0.1
  done
  # shellcheck disable=SC2086
  [ -z "$left" ] || fail "left running after the script ($1): $(command_lines $left)"
  fail "the script left its folder ($1)"
}

start_script
kill -INT -- "-$leader"
status=0
wait "$leader" || status=$?
[ "$status" -eq 0 ] || { cat "$work/out"; fail "the script exited with $status"; }
[ "$(cat "$work/quit" 2>/dev/null)" = interrupted ] || fail "the program did not get the interrupt"
nothing_left "Ctrl-C"
echo "run-without-display: the program quit on Ctrl-C; no X server, bus or folder left"

start_script
kill -KILL "$leader"
wait "$leader" 2>/dev/null || true
nothing_left "SIGKILL of the script"
[ "$(cat "$work/quit" 2>/dev/null)" = terminated ] || fail "the program did not get SIGTERM"
echo "run-without-display: after SIGKILL of the script the program got SIGTERM; no X server, bus or folder left"
