#!/usr/bin/env bash
# Exits 0 when a Quorvane of this user is running (it holds the instance lock in its runtime
# folder), 1 otherwise. `make run` asks first, so that a second run without a display hands over
# to the running program instead of starting a virtual display of its own.
set -u
if [[ ${XDG_RUNTIME_DIR:-} == /* ]]; then
  folder=$XDG_RUNTIME_DIR/com.mirtoll.quorvane
else
  folder=/tmp/quorvane-$(id -u)
fi
# Opened for reading, so that a missing lock file is not created here.
{ exec 9<"$folder/instance.lock"; } 2>/dev/null || exit 1
if flock -n -s 9; then exit 1; fi
exit 0
