#!/usr/bin/env bash
# scripts/run-without-display.sh as `make run` uses it without a display. With Ctrl-C pressed in
# its terminal the program (a stand-in that asks the session bus something, as the real one does
# at start) gets the interrupt and quits, and once the script has ended nothing it or the program
# started is left: no X server, no session bus, no temporary folder. A SIGINT, SIGTERM or SIGHUP
# sent to the script alone reaches the program, which quits on it. When the script itself is
# killed with SIGKILL (no trap of its own runs), the same is gone once the program has quit.
# Through `make run` (the Makefile beside the script's folder, with a stand-in for the program it
# builds): SIGTERM to `make`, and SIGKILL of `make`, end the program the same way, and nothing is
# left.
# Usage: run_without_display_test.sh SCRIPT
set -euo pipefail
script=$1
source_folder=$(cd "$(dirname "$script")/.." && pwd)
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
trap 'echo hung up >"$work/quit"; exit 0' HUP
echo "\$DISPLAY" >"$work/display"
gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.GetId >"$work/bus-id" 2>"$work/bus-error"
touch "$work/ready"
while :; do sleep 0.1; done
PROGRAM
chmod +x "$work/program"
# What `make run` runs: the program of its build folder.
mkdir "$work/bin"
cp "$work/program" "$work/bin/quorvane"

# Ctrl-C interrupts the terminal's foreground process group, led here by the script. With job
# control on, the script's group is its own and the interrupt is not ignored in it.
start_script() {
  rm -f "$work/ready" "$work/quit" "$work/bus-id"
  set -m
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$work" \
    TMPDIR="$work" "$mark" bash "$script" "$work/program" >"$work/out" 2>&1 &
  leader=$!
  set +m
  program_started
}
program_started() {
  for _ in $(seq 300); do [ -e "$work/ready" ] && break; sleep 0.1; done
  [ -e "$work/ready" ] || { cat "$work/out"; fail "the program did not start"; }
  [ -s "$work/bus-id" ] || fail "the program found no session bus: $(cat "$work/bus-error")"
}
# Waits for LEADER to end, its exit status in `status`. Bounded only so that one that never ends
# fails here, saying what still runs, rather than at the test's limit.
wait_leader() {
  local until=$((SECONDS + 60))
  while kill -0 "$leader" 2>/dev/null && [ "$SECONDS" -lt "$until" ]; do sleep 0.1; done
  # shellcheck disable=SC2046
  kill -0 "$leader" 2>/dev/null && fail "$1 did not end: $(command_lines $(marked))"
  status=0
  wait "$leader" || status=$?
}
# `make run` without a display, its build taken as made; `make` is the leader.
start_make() {
  rm -f "$work/ready" "$work/quit" "$work/bus-id"
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u MAKEFLAGS -u MAKELEVEL \
    XDG_RUNTIME_DIR="$work" TMPDIR="$work" "$mark" \
    make -s -C "$source_folder" -o run-build run RUN_BUILD_DIR="$work/bin" >"$work/out" 2>&1 &
  leader=$!
  program_started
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
wait_leader "after Ctrl-C the script"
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

# Each interrupt sent to the script alone (an editor's stop button, a process manager).
for sig in INT TERM HUP; do
  start_script
  kill -s "$sig" "$leader"
  wait_leader "after SIG$sig the script"
  [ "$status" -eq 0 ] || { cat "$work/out"; fail "after SIG$sig the script exited with $status"; }
  case $sig in INT) said=interrupted ;; TERM) said=terminated ;; HUP) said="hung up" ;; esac
  [ "$(cat "$work/quit" 2>/dev/null)" = "$said" ] || fail "the program did not get SIG$sig"
  nothing_left "SIG$sig to the script"
done
echo "run-without-display: SIGINT, SIGTERM and SIGHUP to the script reached the program; nothing left"

# `make run`: make passes its SIGTERM on to the script, which passes it to the program.
start_make
kill -TERM "$leader"
wait_leader "after SIGTERM make run"
[ "$(cat "$work/quit" 2>/dev/null)" = terminated ] ||
  { cat "$work/out"; fail "the program did not get SIGTERM through make"; }
nothing_left "SIGTERM to make"
echo "run-without-display: SIGTERM to make run's make reached the program; nothing left"

# A make that is killed: the script is told by its parent's death, and ends the program.
start_make
kill -KILL "$leader"
wait "$leader" 2>/dev/null || true
nothing_left "SIGKILL of make"
[ "$(cat "$work/quit" 2>/dev/null)" = terminated ] ||
  fail "the program did not get SIGTERM after make was killed"
echo "run-without-display: after SIGKILL of make run's make the program got SIGTERM; nothing left"
