#!/usr/bin/env bash
# Runs PROGRAM on a virtual X server nobody sees (Xvfb), for `make run` without a display. The
# X server runs in a session of its own, outside the terminal's foreground process group, so
# Ctrl-C reaches the program alone and it quits in order; the X server and this script's
# temporary folder go once the program has quit. Without a session bus the program gets one of
# its own, run the same way (else the bus library starts `dbus-launch --autolaunch` in the
# terminal's group, which outlives the program). Exits with the program's exit code.
# Usage: run-without-display.sh PROGRAM [ARGUMENT...]
set -euo pipefail
# Wider and taller than the program's window.
screen=1920x1200x24

work=$(mktemp -d -t quorvane-xvfb.XXXXXX)
xvfb=""
bus=""
clean_up() {
  for p in $bus $xvfb; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap clean_up EXIT
# Interrupts are the program's to act on: this script waits for it to quit, then cleans up.
# One that comes before the program has started ends the script.
interrupted=""
trap 'interrupted=1' INT TERM HUP

# The line a server started with NAME writes to $work/NAME on fd 3 once it serves, into `line`;
# after 30 s without one, the server's log and the end of this script.
line=""
first_line() {
  line=""
  read -r -t 30 line <"$work/$1" || true
  if [ -n "$interrupted" ]; then exit 130; fi
  if [ -z "$line" ]; then
    echo "$2 did not start:" >&2
    cat "$work/$1.log" >&2
    exit 1
  fi
}

# The X server reads every cookie in its file whatever display it names; clients look theirs up
# by display, so the cookie is filed again under the display once the server has chosen it.
cookie=$(mcookie)
touch "$work/Xauthority"
xauth -q -f "$work/Xauthority" add :0 . "$cookie"
mkfifo "$work/display"
setsid Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -auth "$work/Xauthority" \
  3>"$work/display" </dev/null >"$work/display.log" 2>&1 &
xvfb=$!
first_line display "The virtual X server"
display=$line
xauth -q -f "$work/Xauthority" add ":$display" . "$cookie"

# A bus named in the environment, or the user's own at its usual place, is used as it is.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && ! [ -S "${XDG_RUNTIME_DIR:-/nonexistent}/bus" ]; then
  mkfifo "$work/bus"
  setsid dbus-daemon --session --nofork --nopidfile --print-address=3 \
    3>"$work/bus" </dev/null >"$work/bus.log" 2>&1 &
  bus=$!
  first_line bus "The session bus"
  export DBUS_SESSION_BUS_ADDRESS=$line
fi

status=0
DISPLAY=":$display" XAUTHORITY="$work/Xauthority" "$@" || status=$?
exit "$status"
