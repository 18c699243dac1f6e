#!/usr/bin/env bash
# Runs PROGRAM on a virtual X server nobody sees (Xvfb), for `make run` without a display. The
# X server runs in a session of its own, outside the terminal's foreground process group, so
# Ctrl-C reaches the program alone and it quits in order; the X server and this script's
# temporary folder go once the program has quit. Exits with the program's exit code.
# Usage: run-without-display.sh PROGRAM [ARGUMENT...]
set -euo pipefail
# Wider and taller than the program's window.
screen=1920x1200x24

work=$(mktemp -d -t quorvane-xvfb.XXXXXX)
xvfb=""
clean_up() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap clean_up EXIT
# Interrupts are the program's to act on: this script waits for it to quit, then cleans up.
# One that comes before the program has started ends the script.
interrupted=""
trap 'interrupted=1' INT TERM HUP

# The X server reads every cookie in its file whatever display it names; clients look theirs up
# by display, so the cookie is filed again under the display once the server has chosen it.
cookie=$(mcookie)
touch "$work/Xauthority"
xauth -q -f "$work/Xauthority" add :0 . "$cookie"
mkfifo "$work/display"
setsid Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -auth "$work/Xauthority" \
  3>"$work/display" </dev/null >"$work/xvfb.log" 2>&1 &
xvfb=$!
display=""
read -r -t 30 display <"$work/display" || true
if [ -n "$interrupted" ]; then exit 130; fi
if [ -z "$display" ]; then
  echo "The virtual X server did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
xauth -q -f "$work/Xauthority" add ":$display" . "$cookie"

status=0
DISPLAY=":$display" XAUTHORITY="$work/Xauthority" "$@" || status=$?
exit "$status"
