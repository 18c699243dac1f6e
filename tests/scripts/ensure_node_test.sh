#!/usr/bin/env bash
# scripts/ensure-node.sh against a node on PATH that says it is 18.20.4 (everything else it passes
# to the real node, so npm still runs): the pinned release is unpacked into the tools folder, and
# a second run finds it and downloads nothing. A node that is recent enough installs nothing.
set -euo pipefail
script=$1
real_node=$(command -v node)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/old"
cat >"$work/old/node" <<WRAPPER
#!/bin/sh
case "\$1" in --version|-v) echo v18.20.4; exit 0 ;; esac
exec "$real_node" "\$@"
WRAPPER
chmod +x "$work/old/node"

PATH="$work/old:$PATH" QUORVANE_TOOLS_DIR="$work/tools" bash "$script" >"$work/first.log" 2>&1 ||
  { cat "$work/first.log"; fail "the first run failed"; }
grep -q "found v18.20.4" "$work/first.log" || fail "the first run did not report the old node"
pinned=$(sed -n 's/^pinned=//p' "$script")
[ "$("$work/tools/node/bin/node" --version)" = "v$pinned" ] || fail "the unpacked node is not $pinned"

PATH="$work/old:$PATH" QUORVANE_TOOLS_DIR="$work/tools" bash "$script" >"$work/second.log" 2>&1 ||
  { cat "$work/second.log"; fail "the second run failed"; }
[ ! -s "$work/second.log" ] || { cat "$work/second.log"; fail "the second run did more than find it"; }

mkdir -p "$work/recent"
printf '#!/bin/sh\ncase "$1" in --version|-v) echo v20.19.0; exit 0 ;; esac\nexec "%s" "$@"\n' \
  "$real_node" >"$work/recent/node"
chmod +x "$work/recent/node"
PATH="$work/recent:$PATH" QUORVANE_TOOLS_DIR="$work/tools-recent" bash "$script" >"$work/recent.log" 2>&1 ||
  { cat "$work/recent.log"; fail "the run with a recent node failed"; }
[ ! -e "$work/tools-recent" ] || fail "a recent node still had a release unpacked"
echo "ensure-node: old node replaced by $pinned, second run found it, recent node kept"
