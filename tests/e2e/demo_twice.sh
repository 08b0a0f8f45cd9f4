#!/usr/bin/env bash
# scripts/demo as a user runs it, twice in one HOME: the second run reuses the workspace and its
# bundled agent. A step that fails ends it with its own "scripts/demo: FAILED:" line, here a
# Redis that cannot start.
set -euo pipefail
source "$(dirname "$0")/e2e_workspace.sh" "$@"
start_e2e_home
# The demo's workspace, on free ports and with every outside service closed (see e2e_workspace.sh).
make_demo_workspace mock 2

for round in 1 2; do
  out=$(VELMORA_BUILD_DIR="$build" bash "$src/scripts/demo" 2>&1) || { echo "$out"; fail "demo run $round failed"; }
  grep -q "✓ Demo passed: investigation" <<<"$out" || { echo "$out"; fail "demo run $round did not pass"; }
  echo "demo run $round: passed"
done

# A Redis that cannot start: the demo stops at the first step that needs it, saying so.
mkdir -p "$home/nored"
printf '#!/bin/sh\necho "redis-server cannot start here" >&2\nexit 1\n' >"$home/nored/redis-server"
chmod +x "$home/nored/redis-server"
status=0
out=$(PATH="$home/nored:$PATH" VELMORA_BUILD_DIR="$build" bash "$src/scripts/demo" 2>&1) || status=$?
echo "$out" | tail -n 5
[ "$status" -ne 0 ] || fail "the demo passed without Redis"
grep -q "^scripts/demo: FAILED: " <<<"$out" || fail "the demo failed without its own FAILED line"
echo "e2e demo twice: passed"
