#!/usr/bin/env bash
# A research run stopped midway: the investigation is paused, the graph server still answers, and
# `research -i` resumes the same investigation. The model is a slow stand-in Ollama on loopback.
set -euo pipefail
source "$(dirname "$0")/e2e_workspace.sh" "$@"
# fd 9 holds the port lock below: no server or agent started here may inherit it.
velmora() { "$build/bin/velmora" "$@" 9>&-; }
home=$(mktemp -d -t velmora-e2e-stop.XXXXXX)
fake_pid=""
on_exit='e2e_pids=$fake_pid'
trap 'finish_e2e_home $?' EXIT
export HOME="$home" VELMORA_RUNTIME=local PYTHONPATH="$build/python" NO_COLOR=1

python3 -c "import velmora.core.agents, velmora.orchestrators.swarm" 2>/dev/null || { echo "skipped: no Python face"; exit 77; }
command -v redis-server >/dev/null || { echo "skipped: no redis-server"; exit 77; }
# Ollama's address is fixed: runs of this test from several build trees take turns.
exec 9>"${TMPDIR:-/tmp}/velmora-e2e-ollama-port.lock"
flock 9
# A machine that runs a real Ollama there skips this test.
if python3 -c 'import socket; s=socket.socket(); s.connect(("127.0.0.1", 11434))' 2>/dev/null; then
  echo "skipped: something already listens on 127.0.0.1:11434"
  # CI's machine runs no Ollama: there a taken port is a fault, not a reason to skip.
  [ "${CI:-}" = "true" ] && exit 1
  exit 77
fi
python3 "$(dirname "$0")/slow_ollama.py" 11434 9>&- &
fake_pid=$!
# The agent's first call must find the stand-in listening, however loaded the machine is.
for _ in $(seq 1 100); do
  python3 -c 'import socket; s=socket.socket(); s.connect(("127.0.0.1", 11434))' 2>/dev/null && break
  sleep 0.1
done

make_demo_workspace ollama 50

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
