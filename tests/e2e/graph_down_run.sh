#!/usr/bin/env bash
# A research run whose agent cannot reach the graph: nothing is stored, so the run ends as failed,
# says how many records were lost, and marks its investigation failed once the graph answers.
set -euo pipefail
source "$(dirname "$0")/e2e_workspace.sh" "$@"
frozen_pid=""
on_exit='e2e_pids=$frozen_pid'
start_e2e_home
# Without a pipe: grep -q ending early would fail the pipeline.
agent_running() { local status; status=$(velmora agent status demo); [[ $status == *"Agent running"* ]]; }
make_demo_workspace mock 2
# The agent is sent to a port where no graph answers (yet).
later=$(free_port)
echo "VELMORA_NEO4J_URI=bolt://localhost:$later" >>"$ws/.env"

out=$(velmora research "Why do cats purr?" --ws demo 2>&1)
echo "$out"
inv=$(echo "$out" | sed -n 's/^✓ Created investigation: //p')
[ -n "$inv" ] || fail "no investigation was created"
for _ in $(seq 1 120); do
  grep -q "were not stored; waiting for the graph" "$ws/logs/agent.log" && break
  sleep 0.5
done
tail -n 5 "$ws/logs/agent.log"
grep -q "were not stored; waiting for the graph" "$ws/logs/agent.log" || fail "the run did not count its lost records"

# The graph comes back where the agent looks for it (the database is taken from under the waiting
# agent on purpose, so the stop is forced).
velmora db stop --ws demo --force >/dev/null 2>&1
bolt=$(sed -n 's/^ *bolt_port: //p' "$ws/velmora.yaml")
sed -i "s/bolt_port: $bolt/bolt_port: $later/; s#bolt_uri: bolt://localhost:$bolt#bolt_uri: bolt://localhost:$later#" "$ws/velmora.yaml"
sed -i "s/127.0.0.1:$bolt:7687/127.0.0.1:$later:7687/" "$ws/docker-compose.yml"
velmora db start --ws demo >/dev/null
wait_for_agent_end 60
echo "--- agent log"
expect_failed_run "none of its [1-9][0-9]* record\(s\) could be stored in the graph" "the run without its graph"

# A graph server that froze: it takes connections and never answers. Every call times out, the
# run ends as failed instead of hanging, and gives up waiting for the graph after a while.
frozen=$(free_port)
python3 -c "import socket, time
s = socket.socket(); s.bind(('127.0.0.1', $frozen)); s.listen(64); time.sleep(600)" &
frozen_pid=$!
printf 'VELMORA_NEO4J_URI=bolt://localhost:%s\nVELMORA_GRAPH_TIMEOUT=0.2\nVELMORA_GRAPH_WAIT=1\n' "$frozen" >>"$ws/.env"
velmora research "Why do dogs bark?" --ws demo >/dev/null 2>&1
for _ in $(seq 1 120); do
  agent_running || break
  sleep 1
done
agent_running && fail "the run waits on the frozen graph"
tail -n 5 "$ws/logs/agent.log"
grep -q "no answer within the time-out" "$ws/logs/agent.log" || fail "the time-out was not reported"
grep -q "Research failed: none of its" "$ws/logs/agent.log" || fail "the run on a frozen graph did not end as failed"
echo "ok"
