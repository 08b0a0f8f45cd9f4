#!/usr/bin/env bash
# Runs check.mjs against a velmora-graphd of the build. The driver package is installed into a
# temporary folder for this run only; without Node.js or the npm registry the test is skipped,
# except under CI (CI=true), where scripts/setup has installed Node.js and a skip would hide that
# the check never ran.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
skip() {
  if [ "${CI:-}" = "true" ]; then
    echo "FAIL: the official-driver check cannot run under CI: $1"
    exit 1
  fi
  echo "skipped: $1"
  exit 77
}
command -v node >/dev/null && command -v npm >/dev/null || skip "no Node.js (scripts/setup installs nodejs and npm)"
work=$(mktemp -d -t velmora-js-driver.XXXXXX)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
if ! timeout 120 npm install --prefix "$work" --no-audit --no-fund --silent neo4j-driver@5 >"$work/npm.log" 2>&1; then
  tail -n 20 "$work/npm.log"
  skip "neo4j-driver could not be installed from the npm registry"
fi
cp "$here/check.mjs" "$work/"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/data"
VELMORA_GRAPHD_PASSWORD=js-check "$build/bin/velmora-graphd" serve --data "$work/data" --port "$port" \
  >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null && break
  sleep 0.1
done
cd "$work" && node check.mjs "bolt://127.0.0.1:$port" js-check
