#!/usr/bin/env bash
# Runs check.mjs against velmora-graphd servers of the build, plain and over TLS, direct and
# routed. The driver package is installed into a temporary folder for this run only; without
# Node.js or the npm registry the test is skipped, except under CI (CI=true), where
# scripts/setup has installed Node.js and a skip would hide that the check never ran.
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
tls_pid=""
# Both servers must still run at the end and stop cleanly on SIGTERM; a check that passed fails
# otherwise, and the script keeps its own status.
cleanup() {
  local status=$? pid log
  for pid in $server_pid $tls_pid; do
    if ! kill "$pid" 2>/dev/null || ! wait "$pid"; then
      echo "FAIL: velmora-graphd (pid $pid) did not stop cleanly"
      for log in "$work"/*server.log; do tail -n 20 "$log"; done
      [ "$status" -ne 0 ] || status=1
    fi
  done
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
if ! timeout 120 npm install --prefix "$work" --no-audit --no-fund --silent neo4j-driver@5 >"$work/npm.log" 2>&1; then
  tail -n 20 "$work/npm.log"
  skip "neo4j-driver could not be installed from the npm registry"
fi
cp "$here/check.mjs" "$work/"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() {
  for _ in $(seq 1 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), 0.2)" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "velmora-graphd did not listen on $1" >&2
  exit 1
}
# One plain server, and one serving TLS with a self-signed certificate made here.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
port=$(free_port)
mkdir -p "$work/data" "$work/tls-data"
VELMORA_GRAPHD_PASSWORD=js-check "$build/bin/velmora-graphd" serve --data "$work/data" --port "$port" \
  >"$work/server.log" 2>&1 &
server_pid=$!
wait_for "$port"
tls_port=$(free_port)
VELMORA_GRAPHD_PASSWORD=js-check "$build/bin/velmora-graphd" serve --data "$work/tls-data" --port "$tls_port" \
  --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" >"$work/tls-server.log" 2>&1 &
tls_pid=$!
wait_for "$tls_port"
cd "$work" && node check.mjs js-check "bolt://127.0.0.1:$port" "neo4j://127.0.0.1:$port" \
  "bolt+ssc://localhost:$tls_port" "neo4j+ssc://localhost:$tls_port" --refused "bolt+s://localhost:$tls_port"
