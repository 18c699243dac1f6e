#!/usr/bin/env bash
# scripts/try-release.sh over releases whose program never reports its start ready: one that
# quits when asked (SIGTERM) and one that ignores it (killed after the grace). Each trial fails,
# and once it has ended nothing of it is left: no process that has the trial's folders in its
# environment (the program, the virtual X server, the bus, their watcher), and no folder.
# Usage: try_release_test.sh SCRIPT
set -euo pipefail
script=$1
test_dir=$(mktemp -d)
cleanup() {
  for p in $(left_running); do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$test_dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in Xvfb xauth mcookie dbus-daemon cc setpriv; do
  command -v "$tool" >/dev/null || { echo "SKIP: no $tool here"; exit 77; }
done

# Live processes whose environment names the trial's folders, which sit in this test's folder.
# shellcheck source=processes.sh
. "$(dirname "$0")/processes.sh"
left_running() { live_with_environment "$test_dir/"; }

# Stand-in programs that pass every check before the start: the bridge and the keeper answer
# --version (the keeper with this source's version, as the checker asks), the program answers
# the start check; started for real, the program waits and never reports ready.
version=$(sed -n 's/^project(quorvane VERSION \([0-9.]*\).*/\1/p' "$(dirname "$script")/../CMakeLists.txt")
cat >"$test_dir/bridge.c" <<'C'
#include <stdio.h>
int main(void) { puts("quorvane-mcp 0.0.1"); return 0; }
C
cat >"$test_dir/keeper.c" <<C
#include <stdio.h>
int main(void) { puts("quorvane-keeper $version"); return 0; }
C
cat >"$test_dir/program.c" <<'C'
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--check-start") == 0) {
        puts("quorvane: the core started");
        return 0;
    }
#ifdef IGNORE_TERM
    signal(SIGTERM, SIG_IGN);
#endif
    for (;;) pause();
}
C
make_release() {
  local name=$1 flags=$2 dir=$test_dir/$1
  mkdir -p "$dir"
  cc -o "$dir/quorvane-mcp" "$test_dir/bridge.c"
  cc -o "$dir/quorvane-keeper" "$test_dir/keeper.c"
  # shellcheck disable=SC2086
  cc $flags -o "$dir/quorvane" "$test_dir/program.c"
  printf '[Desktop Entry]\nType=Application\nName=Quorvane\nExec=quorvane\n' \
    >"$dir/com.mirtoll.quorvane.desktop"
  tar -C "$dir" -czf "$test_dir/$name.tar.gz" quorvane quorvane-mcp quorvane-keeper \
    com.mirtoll.quorvane.desktop
}

mkdir "$test_dir/tmp"
for case in quits-when-asked:"" ignores-sigterm:"-DIGNORE_TERM"; do
  name=${case%%:*}
  make_release "$name" "${case#*:}"
  status=0
  TMPDIR="$test_dir/tmp" bash "$script" "$test_dir/$name.tar.gz" 2 >"$test_dir/$name.log" 2>&1 ||
    status=$?
  [ "$status" -ne 0 ] || { cat "$test_dir/$name.log"; fail "$name: the trial passed"; }
  grep -q "did not report its start ready within 2 s" "$test_dir/$name.log" ||
    { cat "$test_dir/$name.log"; fail "$name: the trial failed for another reason"; }
  left=$(left_running)
  # shellcheck disable=SC2086
  [ -z "$left" ] || fail "$name: left running after the trial: $(command_lines $left)"
  [ -z "$(ls -A "$test_dir/tmp")" ] || fail "$name: the trial left $(ls -A "$test_dir/tmp")"
  echo "try-release ($name): the failed trial left nothing"
done
