#!/usr/bin/env bash
# A mock research run end to end in a temporary HOME. Every outside service the run could reach
# (literature sources, answer services, the model hub) points at a closed loopback port, so the
# run never leaves this machine.
set -euo pipefail
build=$1
src=$2
velmora() { "$build/bin/velmora" "$@"; }

home=$(mktemp -d -t velmora-e2e.XXXXXX)
cleanup() {
  HOME="$home" "$build/bin/velmora" shutdown >/dev/null 2>&1 || true
  rm -rf "$home"
}
trap cleanup EXIT
export HOME="$home" VELMORA_RUNTIME=local PYTHONPATH="$build/python" NO_COLOR=1

if ! python3 -c "import velmora.core.agents, velmora.orchestrators.swarm, velmora.ui.research_handler" 2>/dev/null; then
  echo "skipped: the Python face is not built"
  exit 77
fi
command -v redis-server >/dev/null || { echo "skipped: no redis-server"; exit 77; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
closed="http://127.0.0.1:$(free_port)"
redis_port=$(free_port)
bolt=$(free_port)
http=$(free_port)
mkdir -p "$home/.velmora"
printf 'redis:\n  port: %s\n' "$redis_port" >"$home/.velmora/config.yaml"

fail() { echo "FAIL: $*"; exit 1; }

velmora init demo >/dev/null
ws="$home/.velmora/workspaces/demo"
# Ports that no parallel run can share.
sed -i "s/bolt_port: 7712/bolt_port: $bolt/; s/http_port: 7499/http_port: $http/" "$ws/velmora.yaml"
sed -i "s/127.0.0.1:7712:7687/127.0.0.1:$bolt:7687/; s/127.0.0.1:7499:7474/127.0.0.1:$http:7474/" "$ws/docker-compose.yml"

velmora agent install "$src/agents/research" --ws demo </dev/null >/dev/null
[ -f "$ws/agent/Agent.py" ] || fail "the reference agent was not installed"
cat >"$ws/.env" <<ENV
LLM_PROVIDER=mock
VELMORA_MAX_ITERATIONS=2
VELMORA_HF_ENDPOINT=$closed
VELMORA_PUBMED_URL=$closed
VELMORA_OPENALEX_URL=$closed
VELMORA_SEMANTIC_SCHOLAR_URL=$closed
VELMORA_BIORXIV_API=$closed
VELMORA_ARXIV_URL=$closed
VELMORA_PERPLEXITY_URL=$closed
VELMORA_MISTRAL_URL=$closed
VELMORA_GOOGLE_SEARCH_URL=$closed
ENV

out=$(velmora research "How does intermittent fasting affect insulin sensitivity?" --ws demo)
echo "$out"
inv=$(echo "$out" | sed -n 's/^✓ Created investigation: //p')
[ -n "$inv" ] || fail "no investigation was created"

for _ in $(seq 1 240); do
  velmora agent status demo | grep -q "Agent running" || break
  sleep 1
done
velmora agent status demo | grep -q "Agent running" && fail "the run did not finish in time"
echo "--- agent log"
tail -n 30 "$ws/logs/agent.log" || true
grep -q "Research finished" "$ws/logs/agent.log" || fail "the agent did not finish its run"

counts=$(velmora db query "MATCH (f:Finding) RETURN 'findings' AS kind, count(f) AS stored UNION ALL MATCH (h:Hypothesis) RETURN 'hypotheses' AS kind, count(h) AS stored UNION ALL MATCH (c:Challenge) RETURN 'challenges' AS kind, count(c) AS stored" --ws demo)
echo "$counts"
python3 - "$counts" <<'PY' || fail "the graph holds no findings"
import json, sys
text = sys.argv[1]
rows = json.loads(text[text.index("["):])
stored = {r["kind"]: r["stored"] for r in rows}
assert stored["findings"] > 0, stored
PY
dups=$(velmora db query "MATCH (f:Finding) WITH f.id AS id, count(*) AS n WHERE n > 1 RETURN id" --ws demo)
echo "$dups" | grep -q "No results" || fail "findings stored twice: $dups"
[ "$(redis-cli -p "$redis_port" LLEN recent:demo)" -gt 0 ] || fail "no events in recent:demo"
state=$(velmora db query "MATCH (i:Investigation {id: '$inv'}) RETURN i.status AS status" --ws demo)
echo "$state" | grep -q '"completed"' || fail "the investigation is not completed: $state"

velmora stop demo
echo "e2e: passed"
