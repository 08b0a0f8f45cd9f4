#!/usr/bin/env bash
# The reference agent against a stand-in model server on loopback that answers each agent's prompt
# in kind, on the local graph server: a run resumed where it stood, a focus-mode run whose
# resolutions carry no solution, a run whose attempts resolve challenges in part, and runs whose
# graph goes away before their end is recorded (and comes back, or not).
set -euo pipefail
source "$(dirname "$0")/e2e_workspace.sh" "$@"
model_pid=""
on_exit='e2e_pids=$model_pid'
start_e2e_home
start_model_server good
mode=$model_mode
prompts=$model_prompts
make_demo_workspace openai 2
use_model_server
log="$ws/logs/agent.log"

iterations() { sed -i "s/^VELMORA_MAX_ITERATIONS=.*/VELMORA_MAX_ITERATIONS=$1/" "$ws/.env"; }
# The first column of the query's rows, one per line.
column() {
  velmora db query "$1" --ws demo | python3 -c 'import json, sys
text = sys.stdin.read()
for row in json.loads(text[text.index("["):]):
    print(next(iter(row.values())))'
}
ended_with() { grep -q "$1" "$log" || { tail -n 20 "$log"; fail "$2"; }; }

# --- A run resumed: it goes on from the stored iteration with the stored records.
run_research_to_end "Why do cats purr?" >/dev/null
ended_with "Research finished after 2 iteration(s), duplicate detection off (no embedding model)" "the first run did not finish"
before=$(column "MATCH (:Investigation {id: '$inv'})-[:HAS_FINDING]->(f:Finding) RETURN f.statement AS s")
[ "$(wc -l <<<"$before")" = 4 ] || fail "the first run stored other findings than its four: $before"
: >"$prompts"
velmora research -i "$inv" --ws demo >/dev/null
wait_for_agent_end 240
ended_with "Resuming after iteration 2 with 4 finding(s)" "the run did not resume its investigation"
ended_with "Iteration 3" "the resumed run did not go on from iteration 3"
grep -qE "Iteration 1([^0-9]|$)" "$log" && fail "the resumed run went back to iteration 1"
ended_with "Research finished after 2 iteration(s)" "the resumed run did not finish"
[ "$(column "MATCH (i:Investigation {id: '$inv'}) RETURN i.current_iteration AS it")" = 4 ] ||
  fail "the stored iteration is not 4"
# The resumed run worked on what was stored: its prompts hold a statement of the first run.
grep -qF "$(head -n 1 <<<"$before")" "$prompts" || fail "the resumed run's prompts do not hold the stored findings"
after=$(column "MATCH (:Investigation {id: '$inv'})-[:HAS_FINDING]->(f:Finding) RETURN f.statement AS s")
[ "$(wc -l <<<"$after")" = 8 ] || fail "the resumed run stored other findings than four new ones: $after"
[ "$(sort <<<"$after" | uniq -d)" = "" ] || fail "a finding was stored twice"

# --- Focus mode, whose targeted resolutions come back without a solution (a valid reply).
echo focus >"$mode"
iterations 4
run_research_to_end "Why do dogs bark?" >/dev/null
ended_with "FOCUS MODE: Iteration" "the run did not reach focus mode"
ended_with "Research finished after 4 iteration(s)" "the focus-mode run did not finish"
grep -q "marked as failed\|resolution_error" "$log" && fail "a resolution without a solution failed the run"
resolved=$(column "MATCH (:Investigation {id: '$inv'})-[:HAS_CHALLENGE]->(c:Challenge {status: 'resolved'}) RETURN count(c) AS n")
[ "$resolved" -ge 1 ] || fail "focus mode resolved no challenge in the graph"

# --- Attempts at a middling confidence resolve challenges in part, and the graph says so.
echo partial >"$mode"
iterations 1
run_research_to_end "Why do birds sing?" >/dev/null
ended_with "Research finished after 1 iteration(s)" "the partial run did not finish"
partial=$(column "MATCH (:Investigation {id: '$inv'})-[:HAS_CHALLENGE]->(c:Challenge {status: 'partially_resolved'}) RETURN count(c) AS n")
[ "$partial" -ge 1 ] || fail "no challenge is partly resolved in the graph"

# --- The graph goes away mid-run (a slow model gives the moment; then the run hurries to its end).
# Its end cannot be recorded: the run waits for the graph.
lose_the_graph_midrun() {
  echo slow >"$mode"
  out=$(velmora research "$1" --ws demo 2>&1)
  inv=$(sed -n 's/^✓ Created investigation: //p' <<<"$out")
  for _ in $(seq 1 120); do
    grep -q "\[save    \].* Finding:" "$log" && break
    sleep 0.25
  done
  velmora db stop --ws demo --force >/dev/null 2>&1
  echo good >"$mode"
}
iterations 3

# The graph comes back while the run waits: the end is recorded and the run finished.
echo "VELMORA_GRAPH_WAIT=120" >>"$ws/.env"
lose_the_graph_midrun "Why do wolves howl?"
for _ in $(seq 1 240); do
  grep -q "The graph did not record the end of the run; waiting for it" "$log" && break
  sleep 0.5
done
ended_with "The graph did not record the end of the run; waiting for it" "the run did not wait for the graph"
velmora db start --ws demo >/dev/null
wait_for_agent_end 240
ended_with "Research finished after 3 iteration(s)" "the run whose graph came back did not finish"
[ "$(column "MATCH (i:Investigation {id: '$inv'}) RETURN i.status AS s")" = completed ] ||
  fail "the run whose graph came back is not marked completed"

# The graph never comes back: the end was not recorded, so the run failed, whatever it found.
echo "VELMORA_GRAPH_WAIT=2" >>"$ws/.env"
lose_the_graph_midrun "Why do owls hoot?"
wait_for_agent_end 240
ended_with "The graph did not record the end of the run; waiting for it" "the run did not wait for the graph"
ended_with "Research failed: its end could not be recorded in the graph" "the run without its graph did not fail"
grep -q "Research finished" "$log" && fail "the run without its graph claims to have finished"
velmora db start --ws demo >/dev/null
status=$(column "MATCH (i:Investigation {id: '$inv'}) RETURN i.status AS s")
[ "$status" != completed ] || fail "the investigation is marked completed though its end was never recorded"
echo "ok"
