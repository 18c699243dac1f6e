#!/usr/bin/env bash
# Tries a release archive on this machine before it is published: installs it into a scratch
# prefix as an update lays it out (PREFIX/lib/quorvane), asks its bridge for --version, starts
# its program on a virtual X server with folders of its own (none of the user's settings, data
# or running instance), waits until the program reports its start ready, then quits it and
# checks that it quit in order. Nothing is left behind. Exits 0 when the release passed.
# Usage: try-release.sh ARCHIVE [SECONDS]   (SECONDS: how long the start may take, 60 by default)
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 ARCHIVE [SECONDS]" >&2
  exit 2
fi
archive=$(realpath "$1")
limit=${2:-60}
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
echo "try-release: $("$folder/quorvane-mcp" --version </dev/null 2>&1)"

# The program writes one byte to descriptor 3 once its start is ready.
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
started=$SECONDS
until read -r -n 1 -t 1 _ <&4; do
  if ! kill -0 "$group" 2>/dev/null; then
    status=0
    wait "$group" || status=$?
    group=""
    echo "try-release: the program ended (exit code $status) before its start was ready; it" \
      "said:" >&2
    cat "$work/output" >&2
    exit 1
  fi
  if [ $((SECONDS - started)) -ge "$limit" ]; then
    echo "try-release: the program did not report its start ready within $limit s; it said:" >&2
    cat "$work/output" >&2
    exit 1
  fi
done
echo "try-release: the program's start was ready after $((SECONDS - started)) s"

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
