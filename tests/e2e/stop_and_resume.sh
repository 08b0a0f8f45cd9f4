#!/usr/bin/env bash
# A research run stopped midway: the investigation is paused, the graph server still answers, and
# `research -i` resumes the same investigation. The model is the slow stand-in model server.
set -euo pipefail
source "$(dirname "$0")/e2e_workspace.sh" "$@"
model_pid=""
on_exit='e2e_pids=$model_pid'
start_e2e_home
start_model_server slow
make_demo_workspace openai 50
use_model_server

out=$(velmora research "Why do honey bees dance?" --ws demo)
echo "$out"
inv=$(echo "$out" | sed -n 's/^✓ Created investigation: //p')
[ -n "$inv" ] || fail "no investigation was created"
agent_running || fail "the agent is not running: $(tail -5 "$ws/logs/agent.log")"
sleep 2  # let the run write its first progress

stopped=$(velmora stop-research --ws demo)
echo "$stopped"
grep -q "✓ Research stopped" <<<"$stopped" || fail "the agent was not stopped"
grep -q "Investigation '$inv' paused" <<<"$stopped" || fail "the investigation was not paused"
[ ! -f "$ws/.agent.pid" ] || fail "the PID file outlived the stop"
state=$(velmora db query "MATCH (i:Investigation {id: '$inv'}) RETURN i.status AS status" --ws demo)
grep -q '"paused"' <<<"$state" || fail "the graph does not hold the pause: $state"

resumed=$(velmora research -i "$inv" --ws demo)
echo "$resumed"
grep -q "✓ Resuming investigation: $inv" <<<"$resumed" || fail "the investigation did not resume"
agent_running || fail "the resumed agent is not running: $(tail -20 "$ws/logs/agent.log")"
velmora stop-research --ws demo >/dev/null
velmora stop demo >/dev/null
echo "e2e stop and resume: passed"
