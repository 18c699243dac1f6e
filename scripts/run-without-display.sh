#!/usr/bin/env bash
# Runs PROGRAM on a virtual X server nobody sees (Xvfb), for `make run` without a display. The
# X server runs in a session of its own, outside the terminal's foreground process group, so
# Ctrl-C reaches the program and this script alone. A SIGINT, SIGTERM or SIGHUP this script gets
# (Ctrl-C, `make` told to end) is passed on to the program, which quits in order (one it got
# twice, from the terminal too, quits it once); the X server and this script's temporary folder
# go once the program has quit. Without a session bus the program gets one of its own, run the
# same way (else the bus library starts `dbus-launch --autolaunch` in the terminal's group,
# which outlives the program). Exits with the program's exit code.
#
# Nothing it starts outlives it, however it ends (SIGKILL too): the program gets SIGTERM when
# this script dies, and a watcher in a session of its own owns the X server and the bus. The
# watcher reads a pipe whose write end only this script holds, on which it learns the program's
# pid and start time; at its end of file it waits for that program to be gone, then ends the two
# servers, its own children, and removes the folder. The servers die with the watcher, should
# it be killed itself.
# Usage: run-without-display.sh PROGRAM [ARGUMENT...]
set -euo pipefail
# Wider and taller than the program's window.
screen=1920x1200x24

work=$(mktemp -d -t quorvane-xvfb.XXXXXX)
watcher=""
clean_up() {
  # The program has ended: closing the pipe lets the watcher end the servers and the folder.
  exec 8>&-
  if [ -n "$watcher" ]; then
    wait "$watcher" 2>/dev/null || true
  else
    rm -rf "$work"
  fi
}
trap clean_up EXIT
# Interrupts are the program's to act on: each is passed to it, and this script waits for it
# to quit, then cleans up. One that comes before the program has started ends the script.
interrupted=""
program=""
pass_on() {
  if [ -n "$program" ]; then
    kill -s "$1" "$program" 2>/dev/null || true
  else
    interrupted=$1
  fi
}
trap 'pass_on INT' INT
trap 'pass_on TERM' TERM
trap 'pass_on HUP' HUP

# Whether this script starts a bus: one named in the environment, or the user's own at its
# usual place, is used as it is.
own_bus=""
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && ! [ -S "${XDG_RUNTIME_DIR:-/nonexistent}/bus" ]; then
  own_bus=1
fi

# The start time of live process $1 (field 22 of its stat, read after the last ")"), or nothing
# where it is gone or a zombie: with the pid it names the process, whose pid may be reused.
start_time_fn='start_time() {
  local stat fields
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  read -r -a fields <<<"${stat##*) }"
  case ${fields[0]} in Z | X) return 0 ;; esac
  echo "${fields[19]}"
}'
eval "$start_time_fn"

# The watcher: $1 the folder, $2 the screen, $3 "1" for a bus of its own. The two servers write
# the line that says they serve (the display number, the bus address) to $1/display and $1/bus.
# shellcheck disable=SC2016
watch='
work=$1
'"$start_time_fn"'
setpriv --pdeathsig TERM -- Xvfb -displayfd 3 -screen 0 "$2" -nolisten tcp \
  -auth "$work/Xauthority" 3>"$work/display" </dev/null >"$work/display.log" 2>&1 &
servers=$!
if [ "$3" = 1 ]; then
  setpriv --pdeathsig TERM -- dbus-daemon --session --nofork --nopidfile --print-address=3 \
    3>"$work/bus" </dev/null >"$work/bus.log" 2>&1 &
  servers="$servers $!"
fi
program=""
while read -r line; do program=$line; done
# The program quits in order on its SIGTERM, still drawing on the X server and the bus.
if [ -n "$program" ]; then
  while [ "$(start_time "${program% *}")" = "${program#* }" ]; do sleep 0.1; done
fi
for p in $servers; do kill -TERM "$p" 2>/dev/null || true; done
for p in $servers; do wait "$p" 2>/dev/null || true; done
rm -rf "$work"
'

# The X server reads every cookie in its file whatever display it names; clients look theirs up
# by display, so the cookie is filed again under the display once the server has chosen it.
cookie=$(mcookie)
touch "$work/Xauthority"
xauth -q -f "$work/Xauthority" add :0 . "$cookie"
mkfifo "$work/display" "$work/bus" "$work/alive"
setsid bash -c "$watch" quorvane-display-watch "$work" "$screen" "$own_bus" \
  <"$work/alive" &
watcher=$!
exec 8>"$work/alive"

# The line a server writes to $work/NAME once it serves, into `line`; after 30 s without one,
# the server's log and the end of this script.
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

first_line display "The virtual X server"
display=$line
xauth -q -f "$work/Xauthority" add ":$display" . "$cookie"
if [ -n "$own_bus" ]; then
  first_line bus "The session bus"
  export DBUS_SESSION_BUS_ADDRESS=$line
fi

# The program gets SIGTERM, its quit message, should this script die first. The subshell tells
# the watcher its pid and start time, which the program keeps across the exec. It runs in the
# background, so that this script's traps run while it waits; it stays in this script's process
# group (a kill of the group reaches it), with this script's standard input and the default
# actions of SIGINT and SIGQUIT, which a background command would otherwise ignore.
if [ -n "$interrupted" ]; then exit 130; fi
(
  echo "$BASHPID $(start_time "$BASHPID")" >&8
  exec 8>&-
  DISPLAY=":$display" XAUTHORITY="$work/Xauthority" exec env --default-signal=INT,QUIT \
    setpriv --pdeathsig TERM -- "$@"
) <&0 &
program=$!
program_start=$(start_time "$program")
# One that came while the program was being started.
if [ -n "$interrupted" ]; then kill -s "$interrupted" "$program" 2>/dev/null || true; fi
# Polled, not waited for: a trap that runs during `wait` can lose the status of a child that
# ends at that moment, and bash then waits for good. Between two sleeps the traps run (Ctrl-C
# ends a sleep too).
while [ -n "$program_start" ] && [ "$(start_time "$program")" = "$program_start" ]; do
  sleep 0.1 || true
done
status=0
wait "$program" || status=$?
exit "$status"
