# Sourced by the script tests. What a script under test leaves running is found by its
# environment: every process it starts inherits a text the test put there.

# Live processes (not zombies) one of whose environment entries contains TEXT.
live_with_environment() {
  local f pid
  for f in /proc/[0-9]*/environ; do
    pid=${f#/proc/}
    pid=${pid%/environ}
    grep -qzF -- "$1" "$f" 2>/dev/null || continue
    [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" != Z ] || continue
    echo "$pid"
  done
}

# The command lines of PIDS, one a line.
command_lines() {
  local p
  for p in "$@"; do
    tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null
    echo
  done
}
