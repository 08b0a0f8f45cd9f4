#!/usr/bin/env bash
# Research runs that did not do their work end as failed and say why: one whose every model call
# failed (a provider without its API key), one whose backend cannot be made (a provider no one
# knows), and one whose investigation the graph does not hold.
# `research` never reports either as finished.
set -euo pipefail
source "$(dirname "$0")/e2e_workspace.sh" "$@"
start_e2e_home
unset OPENAI_API_KEY
make_demo_workspace openai 1

run_research_to_end "Why is the sea salty?"
expect_failed_run "no model call succeeded .*the last error: OpenAI API key not configured" "the run without a working model"
[[ $out != *"✓ Research finished"* ]] || fail "research reported a failed run as finished"
# A run that ended while the launch watched it is reported with its reason.
if [[ $out != *"Next:"* ]]; then
  grep -q "Error: Research failed: no model call succeeded" <<<"$out" || fail "research did not say why the run failed"
fi

# A provider no one knows: the run cannot start, and its investigation says so.
sed -i 's/^LLM_PROVIDER=.*/LLM_PROVIDER=nosuchprovider/' "$ws/.env"
run_research_to_end "Why is the sea blue?"
expect_failed_run "the model backend could not be made: Unknown provider: nosuchprovider" "the run without a backend"

# The mock backend answers, but the agent is pointed at an investigation the graph does not hold.
sed -i 's/^LLM_PROVIDER=.*/LLM_PROVIDER=mock/' "$ws/.env"
echo "VELMORA_INVESTIGATION_ID=gone0000" >>"$ws/.env"
run_research_to_end "Why is the sky blue?"
tail -n 5 "$ws/logs/agent.log"
grep -q "not found for progress update" "$ws/logs/agent.log" || fail "the missing investigation was not noticed"
grep -q "Research failed: its investigation gone0000 could not be stored in the graph" "$ws/logs/agent.log" ||
  fail "the run whose investigation could not be stored did not end as failed"
[[ $out != *"✓ Research finished"* ]] || fail "research reported a failed run as finished"

velmora stop demo
echo "e2e failed runs: passed"
