#!/usr/bin/env bash
# Duplicate detection end to end: a small sentence-encoder model in the model cache of a temporary
# HOME, and a mock research run whose replies repeat their findings from one iteration to the
# next. Each statement must be stored once, and the run must count what it skipped.
set -euo pipefail
source "$(dirname "$0")/e2e_workspace.sh" "$@"
home=$(mktemp -d -t velmora-e2e-dedup.XXXXXX)
trap 'finish_e2e_home $?' EXIT
export HOME="$home" VELMORA_RUNTIME=local NO_COLOR=1

command -v redis-server >/dev/null || { echo "skipped: no redis-server"; exit 77; }

# The vocabulary: the words of the mock backend's replies, so that statements differ by their words.
snapshot="$home/.cache/huggingface/hub/models--sentence-transformers--all-MiniLM-L6-v2/snapshots/tiny"
grep -o '[A-Za-z]\+' "$src/src/velmora/sdk/llm/mock.cpp" | tr 'A-Z' 'a-z' | sort -u >"$home/words.txt"
"$build/tests/write_tiny_embedding_model" "$snapshot" "$home/words.txt" || fail "the model could not be written"

make_demo_workspace mock 3
run_research_to_end "How does intermittent fasting affect insulin sensitivity?"
echo "--- agent log"
tail -n 20 "$ws/logs/agent.log"
grep -q "Duplicate detection is off" "$ws/logs/agent.log" && fail "the model in the cache was not used"
skipped=$(sed -n 's/^Research finished after [0-9]* iteration(s), \([0-9]*\) duplicate(s) skipped$/\1/p' "$ws/logs/agent.log")
[ -n "$skipped" ] || fail "the agent did not finish its run"
[ "$skipped" -gt 0 ] || fail "the repeated findings were not recognised as duplicates"

for label in Finding Hypothesis Challenge; do
  twice=$(velmora db query "MATCH (n:$label {investigation_id: '$inv'}) WITH n.statement AS s, count(*) AS n WHERE n > 1 RETURN s, n" --ws demo)
  grep -q "No results" <<<"$twice" || fail "$label statements stored more than once: $twice"
done
stored=$(velmora db query "MATCH (f:Finding {investigation_id: '$inv'}) RETURN count(f) AS n" --ws demo)
echo "$stored"
# The mock's replies hold three distinct findings: each is kept, none is taken for another.
grep -q '"n": 3' <<<"$stored" || fail "expected the mock's 3 distinct findings, stored: $stored"

# The run's closing event carries the same count.
recent=$(redis_cli LRANGE recent:demo 0 -1) || fail "could not read recent:demo from Redis"
finished=$(printf '%s\n' "$recent" | grep '"agent_finished"') || fail "no agent_finished event in recent:demo"
python3 - "$finished" "$skipped" <<'PY' || fail "the agent_finished event does not count the skipped duplicates"
import json, sys
event = json.loads(sys.argv[1].splitlines()[0])
assert event.get("duplicates_skipped") == int(sys.argv[2]), event
PY
[ -d "$ws/.chromadb" ] || fail "the vector index was not written"

velmora stop demo
echo "e2e dedup: passed ($skipped duplicates skipped)"
