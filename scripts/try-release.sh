#!/usr/bin/env bash
# Tries a release archive on this machine before it is published: installs it into a scratch
# prefix as an update lays it out (PREFIX/lib/quorvane), runs the checks an update runs before
# it installs (`quorvane --check-release`: every program loads here with every symbol bound, the
# keeper, linked statically, checked by its file and its --version answering this release's; the
# bridge's --version exits 0; the program's start check), starts its program on a virtual X
# server with folders of its own (none of the user's settings, data or running instance),
# waits as an update's watch does until the program reports its window up and then its start
# settled, then quits it and checks that it quit in order. Nothing is left behind. Exits 0 when the release passed; otherwise says why, in the
# updater's words, and exits 1.
# Usage: try-release.sh [--checker PROGRAM] ARCHIVE [SECONDS]
#   SECONDS: how long the start may take until the window is up, 30 by default (an update's).
#   PROGRAM: the quorvane that runs the checks; by default the one built beside this script
#   (build-run/, else build/), else the release's own.
set -euo pipefail
checker=""
if [ "${1:-}" = "--checker" ] && [ $# -ge 2 ]; then
  checker=$(realpath "$2")
  shift 2
fi
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 [--checker PROGRAM] ARCHIVE [SECONDS]" >&2
  exit 2
fi
archive=$(realpath "$1")
limit=${2:-30}
# After the window is up, the program reports its start settled within this (an update's).
settled_limit=30
here=$(dirname "$(realpath "$0")")

work=$(mktemp -d -t quorvane-trial.XXXXXX)
group=""
# A run still going is asked to quit as a desktop session asks (SIGTERM), and killed only after
# a grace; the virtual display's script ends what it started either way.
clean_up() {
  if [ -n "$group" ]; then
    kill -TERM -- "-$group" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$group" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$group" 2>/dev/null || true
    wait "$group" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap clean_up EXIT

folder="$work/prefix/lib/quorvane"
mkdir -p "$folder" "$work/home" "$work/config" "$work/data" "$work/run" "$work/tmp"
chmod 700 "$work/run"
tar -xzf "$archive" -C "$folder"
# What the updater accepts: the four files at the top level, nothing else.
names=$(cd "$folder" && find . -mindepth 1 -printf '%P %y\n' | sort)
expected=$'com.mirtoll.quorvane.desktop f\nquorvane f\nquorvane-keeper f\nquorvane-mcp f'
if [ "$names" != "$expected" ]; then
  echo "try-release: the archive must hold exactly quorvane, quorvane-mcp, quorvane-keeper and" \
    "com.mirtoll.quorvane.desktop at its top level; it holds:" >&2
  echo "$names" >&2
  exit 1
fi
# The updater's own checks, through its own code: each of its three steps within 20 s.
if [ -z "$checker" ]; then
  for built in "$here/../build-run/quorvane" "$here/../build/quorvane" "$folder/quorvane"; do
    if [ -x "$built" ]; then
      checker=$(realpath "$built")
      break
    fi
  done
fi
status=0
env -i PATH="/usr/local/bin:/usr/bin:/bin" LANG="${LANG:-C.UTF-8}" HOME="$work/home" \
  ${LD_LIBRARY_PATH:+LD_LIBRARY_PATH="$LD_LIBRARY_PATH"} \
  timeout -s KILL 90 "$checker" --check-release "$folder" </dev/null >"$work/check" 2>&1 ||
  status=$?
answer=$(head -n 1 "$work/check")
if [ "$status" -eq 0 ] && [ "$answer" = "quorvane: the release would be installed here" ]; then
  echo "try-release: $answer"
elif [ "$status" -eq 1 ] && [ "${answer#quorvane: the release is refused: }" != "$answer" ]; then
  echo "try-release: an update would refuse this release: ${answer#quorvane: the release is refused: }" >&2
  exit 1
else
  # A program that cannot run the checks is no release an update installs either.
  echo "try-release: $checker cannot run the updater's checks (exit code $status); an update" \
    "would refuse this release (run the trial with --checker QUORVANE for its reason); it said:" >&2
  cat "$work/check" >&2
  exit 1
fi

# The program writes "r" to descriptor 3 once its window is up, then "k" once its start settled,
# or "f" when its page failed.
mkfifo "$work/ready"
exec 4<>"$work/ready"
set -m
env -i PATH="/usr/local/bin:/usr/bin:/bin" LANG="${LANG:-C.UTF-8}" HOME="$work/home" \
  XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" \
  TMPDIR="$work/tmp" \
  QUORVANE_READY_FD=3 \
  bash "$here/run-without-display.sh" "$folder/quorvane" 3>"$work/ready" </dev/null \
  >"$work/output" 2>&1 &
group=$!
set +m
refused() {
  echo "try-release: $1; it said:" >&2
  cat "$work/output" >&2
  exit 1
}
started=$SECONDS
ready=""
byte=""
while :; do
  byte=""
  if read -r -n 1 -t 1 byte <&4; then
    case "$byte" in
      r)
        if [ -z "$ready" ]; then
          ready=$SECONDS
          echo "try-release: the program's window was up after $((ready - started)) s"
        fi
        ;;
      k) [ -n "$ready" ] && break ;;
      f) refused "the program reported that its page failed at its start" ;;
    esac
    continue
  fi
  if ! kill -0 "$group" 2>/dev/null; then
    status=0
    wait "$group" || status=$?
    group=""
    if [ -n "$ready" ]; then
      refused "the program ended soon after its start was ready (exit code $status)"
    fi
    refused "the program ended before its start was ready (exit code $status)"
  fi
  if [ -z "$ready" ] && [ $((SECONDS - started)) -ge "$limit" ]; then
    refused "the program did not report its start ready within $limit s"
  fi
  if [ -n "$ready" ] && [ $((SECONDS - ready)) -ge "$settled_limit" ]; then
    refused "the program did not report its start settled within $settled_limit s of its start being ready"
  fi
done
echo "try-release: the program's start settled after $((SECONDS - started)) s"

# The quit a desktop session sends; the program and its X server go, in order.
kill -TERM -- "-$group"
status=0
wait "$group" || status=$?
group=""
if [ "$status" -ne 0 ]; then
  echo "try-release: the program quit with exit code $status; it said:" >&2
  cat "$work/output" >&2
  exit 1
fi
echo "try-release: the program quit in order; the release can start here"
