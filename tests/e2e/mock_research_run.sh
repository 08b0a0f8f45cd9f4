#!/usr/bin/env bash
# A mock research run end to end in a temporary HOME (see e2e_workspace.sh).
set -euo pipefail
source "$(dirname "$0")/e2e_workspace.sh" "$@"
start_e2e_home
make_demo_workspace mock 2

run_research_to_end "How does intermittent fasting affect insulin sensitivity?"
echo "--- agent log"
tail -n 30 "$ws/logs/agent.log"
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
grep -q "No results" <<<"$dups" || fail "findings stored twice: $dups"
[ "$(redis_cli LLEN recent:demo)" -gt 0 ] || fail "no events in recent:demo"
state=$(velmora db query "MATCH (i:Investigation {id: '$inv'}) RETURN i.status AS status" --ws demo)
grep -q '"completed"' <<<"$state" || fail "the investigation is not completed: $state"

# The reports of the run, written as their callers write them (each module loaded at run time).
# The local-model writers meet a scripted `ollama` (every model listed; a run answers with the
# texts its prompt carries) and no llama.cpp program, never a real runtime.
reports="$home/reports"
mkdir -p "$reports" "$home/fakebin"
cat > "$home/fakebin/ollama" <<'SH'
#!/bin/sh
case "$1" in
  list) echo 'mistral:latest zephyr:latest phi:latest' ;;
  run) printf '%s\n' "$3" | awk '/^(Keep all facts|Improved text:)/ { on = 0 }
    /^Original( text)?: / { on = 1; sub(/^Original( text)?: /, "") }
    on { print } /^- / { sub(/^- /, ""); print }' ;;
  *) exit 1 ;;
esac
SH
chmod +x "$home/fakebin/ollama"
PATH="$home/fakebin:$PATH" VELMORA_LLAMA_CLI=velmora-no-llama-cli "$build/tests/report_probe" demo "$reports" ||
  fail "the reports could not be written"
top=$(velmora db query "MATCH (f:Finding) RETURN f.statement AS s ORDER BY f.confidence DESC LIMIT 1" --ws demo |
  python3 -c 'import json, sys; t = sys.stdin.read(); print(json.loads(t[t.index("["):])[0]["s"][:40])')
for pdf in basic refined styled guided intelligent; do
  text=$(pdftotext "$reports/$pdf.pdf" - | tr -s ' \n' '  ')
  case $pdf in
    basic) heading="Research Report" ;;
    refined) heading="DISCOVERIES & INSIGHTS" ;;
    styled) heading="3. RESEARCH FINDINGS" ;;
    guided) heading="2. FINDINGS" ;;
    intelligent) heading="Research Findings" ;;
  esac
  grep -qF "Rewrite this" <<<"$text" && fail "$pdf report shows a model prompt"
  grep -qF "$heading" <<<"$text" || fail "$pdf report: no heading '$heading'"
  grep -qF "$top" <<<"$text" || fail "$pdf report: the top finding '$top' is missing"
  grep -qw None <<<"$text" && fail "$pdf report shows None"
  pdffonts "$reports/$pdf.pdf" | awk 'NR > 2 && $(NF-4) != "yes" { bad = 1 } END { exit bad }' ||
    fail "$pdf report: a font is not embedded"
  pdftoppm -r 30 -png "$reports/$pdf.pdf" "$reports/$pdf" || fail "$pdf report does not render"
done

# The run as a Tavik artefact (export, info, verify) and as the workspace's artifact set.
exported=$(velmora tavik export "$inv" -w demo 2>&1)
echo "$exported"
artefact=$(echo "$exported" | sed -n 's/^Tavik Artefact created: //p')
[ -d "$artefact" ] || fail "no Tavik artefact was written"
python3 "$src/tests/export/data/tavik_golden.py" "$artefact" || fail "the artefact does not keep its format"
python3 -c 'import json, sys; s = json.load(open(sys.argv[1])); assert s["findings"] and s["investigation"]["question"], s["statistics"]' \
  "$artefact/research.vlmr" || fail "the artefact holds no findings of the run"
info=$(velmora tavik info "$artefact" 2>&1)
echo "$info"
grep -qF "Investigation ID: $inv" <<<"$info" || fail "tavik info does not show the investigation"
verified=$(velmora tavik verify "$artefact" 2>&1)
echo "$verified"
grep -qF "Verification PASSED" <<<"$verified" || fail "the artefact of the run does not verify"
set_out=$(velmora artifacts demo -o "$home/artifacts" 2>&1)
echo "$set_out"
grep -qF "Successfully exported: PDF, RVA, VLMR" <<<"$set_out" || fail "the artifact set of the run was not exported"
pdf_text=$(pdftotext "$home/artifacts/research.pdf" -)
grep -qF "Demo" <<<"$pdf_text" || fail "the artifact PDF has no title"

velmora stop demo
echo "e2e: passed"
