#!/usr/bin/env bash
# The reports of a mock research run as a machine without a local model writes them: every PDF
# report, the artifact set's PDF and the Tavik artefact's summary name the question the run was
# asked and its most confident findings, in sentences that read right.
set -euo pipefail
source "$(dirname "$0")/e2e_workspace.sh" "$@"
start_e2e_home
make_demo_workspace mock 2

question="How does intermittent fasting affect insulin sensitivity?"
run_research_to_end "$question"
grep -q "Research finished" "$ws/logs/agent.log" || fail "the agent did not finish its run"

# No model runtime: an `ollama` that fails every call and no llama.cpp program.
mkdir -p "$home/fakebin" "$home/reports"
printf '#!/bin/sh\nexit 1\n' >"$home/fakebin/ollama"
chmod +x "$home/fakebin/ollama"
export PATH="$home/fakebin:$PATH" VELMORA_LLAMA_CLI=velmora-no-llama-cli

"$build/tests/report_probe" demo "$home/reports" || fail "the reports could not be written"
set_out=$(velmora artifacts demo --format pdf 2>&1)
echo "$set_out"
grep -qF "PDF enhanced with" <<<"$set_out" && fail "artifacts names a model that wrote nothing"
set_dir=$(sed -n 's/^Location: //p' <<<"$set_out")
[ -f "$set_dir/research.pdf" ] || fail "the artifact set has no research.pdf"
exported=$(velmora tavik export "$inv" -w demo --include-pdf 2>&1)
echo "$exported"
artefact=$(sed -n 's/^Tavik Artefact created: //p' <<<"$exported")
[ -f "$artefact/summary.pdf" ] || fail "the Tavik artefact has no summary.pdf"
grep -qF "Verification PASSED" <<<"$(velmora tavik verify "$artefact" 2>&1)" || fail "the artefact does not verify"

# The two most confident findings of the run, as the graph holds them (a mock run may store one
# statement twice: then that one is both).
top=$(velmora db query "MATCH (f:Finding) RETURN f.statement AS s ORDER BY f.confidence DESC LIMIT 2" --ws demo |
  python3 -c 'import json, sys; t = sys.stdin.read(); print(json.dumps([r["s"] for r in json.loads(t[t.index("["):])]))')
echo "top findings: $top"

for pdf in "$home"/reports/{basic,refined,styled,guided,intelligent}.pdf "$set_dir/research.pdf" "$artefact/summary.pdf"; do
  pdftotext "$pdf" "$pdf.txt" || fail "$pdf cannot be read"
  # Compared on letters and digits alone: line breaks, hyphenation and a lowered first letter
  # are layout, not content.
  python3 - "$pdf.txt" "$question" "$top" <<'PY' || fail "$pdf does not show the run's research"
import json, re, sys
text = open(sys.argv[1], encoding="utf-8").read()
plain = lambda s: re.sub(r"[^0-9a-z]", "", s.lower())
flat = plain(text)
problems = []
if plain(sys.argv[2]) not in flat:
    problems.append("the question is missing")
for statement in json.loads(sys.argv[3]):
    if plain(statement[:80]) not in flat:
        problems.append("the finding '%s' is missing" % statement[:80])
words = re.sub(r"\s+", " ", text)
for bad in [r"\?\.", r"\ban systematic\b", r"\b1 (findings|hypotheses|discoveries|pieces)\b", r"\bNone\b"]:
    if re.search(bad, words):
        problems.append("it reads '%s'" % re.search(bad, words).group(0))
if problems:
    print(sys.argv[1] + ": " + "; ".join(problems))
    print(words)
    sys.exit(1)
PY
done

velmora stop demo
echo "e2e: passed"
