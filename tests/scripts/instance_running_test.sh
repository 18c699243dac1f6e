#!/usr/bin/env bash
# scripts/instance-running.sh: running exactly while a process holds the instance lock in the
# runtime folder, found from XDG_RUNTIME_DIR as the program finds it; a missing lock file is
# "not running" and is not created.
# Usage: instance_running_test.sh SCRIPT
set -euo pipefail
script=$1
work=$(mktemp -d)
holder=""
trap '[ -z "$holder" ] || kill "$holder" 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
ask() { XDG_RUNTIME_DIR="$work" bash "$script" && echo running || echo "not running"; }

folder=$work/com.mirtoll.quorvane
mkdir -m 700 "$folder"
[ "$(ask)" = "not running" ] || fail "running without a lock file"
[ ! -e "$folder/instance.lock" ] || fail "the lock file was created"
touch "$folder/instance.lock"
[ "$(ask)" = "not running" ] || fail "running while nobody holds the lock"
# The lock's holder is the process that ends, as the program's is.
bash -c 'exec 9<"$1"; flock -x 9; exec sleep 30' holder "$folder/instance.lock" &
holder=$!
for _ in $(seq 50); do [ "$(ask)" = running ] && break; sleep 0.1; done
[ "$(ask)" = running ] || fail "not running while the lock is held"
kill "$holder"
wait "$holder" 2>/dev/null || true
holder=""
[ "$(ask)" = "not running" ] || fail "running after the holder ended"
[ "$(XDG_RUNTIME_DIR=relative bash "$script" && echo running || echo no)" = no ] ||
  fail "a relative XDG_RUNTIME_DIR was taken"
echo "instance-running: running exactly while the lock is held"
