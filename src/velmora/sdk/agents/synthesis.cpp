/*
 * Condenses what is known about a challenge into a synthesis of facts, gaps, contradictions, a
 * confidence and a recommended next step. For one challenge, the related findings and hypotheses
 * are selected and formatted into a prompt, the model's reply is parsed with a default for each
 * field, and the result is recorded on the challenge and then announced. The batch call repeats
 * this over many challenges and reads the recorded iteration and finding count to skip those with
 * too little change. Its result map then feeds the two candidate queries, which pick the
 * challenges to resolve or to split.
 */
#include "velmora/sdk/agents/synthesis.h"

#include <memory>
#include <utility>

#include "platform/text.h"

namespace velmora::sdk::agents {

namespace ptext = velmora::platform::text;
using structures::Challenge;
using structures::ChallengeSynthesis;
using structures::ChallengeSynthesisFields;
using structures::NodeStatus;

namespace {

constexpr const char* MODULE_PATH = "velmora.sdk.agents.synthesis";
// The caps limit only the lines listed in the prompt, not the counts. With 40 related findings the
// prompt says 40 total, lists the first 15 in the order given, and the synthesis stores 40 as
// analyzed.
constexpr std::size_t MAX_FINDINGS_SHOWN = 15;
constexpr std::size_t MAX_HYPOTHESES_SHOWN = 10;

constexpr const char* SYSTEM_PROMPT =
    "You are a research synthesis expert. Your role is to:\n"
    "1. Summarize what has been established with high confidence\n"
    "2. Identify what remains unknown or uncertain\n"
    "3. Detect contradictions that need reconciliation\n"
    "4. Provide actionable recommendations for next steps\n"
    "\n"
    "Be rigorous - only include truly established facts (confidence >= 70%).\n"
    "Be specific - vague gaps like \"need more research\" are not helpful.\n"
    "Be honest - if evidence is weak or contradictory, say so clearly.";

// Single braces are slots filled by synthesize, and doubled braces are literal ones in the JSON
// sample. The reply keys must match those read in synthesize, where "continue_research" is also
// the fallback recommendation, so a change to that word belongs in both places.
constexpr std::string_view SYNTHESIS_TEMPLATE = R"TEMPLATE(
Synthesize the current research state for this challenge:

CHALLENGE: {challenge_statement}
TYPE: {challenge_type}
STATUS: {challenge_status}
DEPTH: {challenge_depth} (0=root, higher=sub-challenge)

RELATED FINDINGS ({findings_count} total):
{findings_text}

RELATED HYPOTHESES ({hypotheses_count} total):
{hypotheses_text}

PREVIOUS SYNTHESIS (if any):
{previous_synthesis}

RESEARCH ITERATION: {iteration_number}

TASK: Provide a comprehensive synthesis of the research state for this challenge.

SYNTHESIS REQUIREMENTS:
1. ESTABLISHED FACTS: List only findings with confidence >= 70% that directly address this challenge
2. KNOWLEDGE GAPS: Identify specific information still needed (be concrete, not vague)
3. CONTRADICTIONS: Flag any conflicting findings that need reconciliation
4. OVERALL CONFIDENCE: Estimate aggregate confidence (0.0-1.0) based on evidence quality and coverage
5. RECOMMENDATION: Choose ONE and justify:
   - "attempt_resolution": Enough evidence to try solving the challenge (confidence >= 0.7)
   - "continue_research": Need more findings before resolution is viable
   - "decompose": Challenge is too broad, should break into sub-challenges
   - "pause": Blocked by external factors or insufficient data sources

Output as JSON:
{{
    "established_facts": ["Fact 1 with source reference", "Fact 2 with source reference"],
    "knowledge_gaps": ["Specific gap 1", "Specific gap 2"],
    "contradictions": ["Finding X says A but Finding Y says B"],
    "overall_confidence": 0.0-1.0,
    "recommendation": "continue_research|attempt_resolution|decompose|pause",
    "recommendation_rationale": "Clear explanation of why this recommendation..."
}}
)TEMPLATE";

// The record rule shared by findings and hypotheses.
template <class Record>
bool is_related(const Challenge& challenge, const Record& record) {
  return record.parent_id == challenge.id || record.parent_type == "challenge";
}

// Works for findings and hypotheses alike. The input order is kept and the records are shared, not
// copied; a null entry is not allowed, since each one is dereferenced.
template <class Ptr>
std::vector<Ptr> related(const Challenge& challenge, const std::vector<Ptr>& records) {
  std::vector<Ptr> out;
  for (const auto& record : records) {
    if (is_related(challenge, *record)) out.push_back(record);
  }
  return out;
}

// A reply list as texts; anything but a list gives an empty one.
std::vector<std::string> text_list(const Json& reply, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = member(reply, key);
  if (!v || !v->is_array()) return out;
  // Items that are not strings are turned into text as well, so the number of entries matches the
  // number of items in the reply.
  for (const Json& item : *v) out.push_back(value_text(item));
  return out;
}

// The number of items of a mapping member; 0 when missing or of no countable kind.
int item_count(const Json& map, std::string_view key) {
  const Json* v = member(map, key);
  if (!v) return 0;
  if (v->is_array() || v->is_object()) return static_cast<int>(v->size());
  // Text is measured in code points, not bytes: "né" counts as 2, although it takes 3 bytes in
  // UTF-8.
  if (v->is_string()) return static_cast<int>(ptext::code_points(v->get_ref<const std::string&>()));
  return 0;
}

// The counts go into int fields, prompt values and event payloads, so the narrowing is kept in one
// place.
int count_of(std::size_t n) { return static_cast<int>(n); }

}  // namespace

std::string_view ChallengeSynthesisAgent::default_prompt_template() const { return SYNTHESIS_TEMPLATE; }

std::string ChallengeSynthesisAgent::_get_default_system_prompt() const { return SYSTEM_PROMPT; }

// The text becomes the statement of a new challenge that is not added to the context. The request
// is made even without findings, because _should_synthesize is not asked on this path, and the
// iteration is 0.
AgentOutput ChallengeSynthesisAgent::process(const std::string& text, ResearchContext* context) {
  auto challenge = std::make_shared<Challenge>(text);
  if (context) {
    return synthesize(challenge, context->findings_buffer, context->hypotheses_buffer, context, 0);
  }
  return synthesize(challenge, {}, {}, nullptr, 0);
}

// Makes one request each time it is called; deciding whether a synthesis is due is left to the
// caller. The challenge must not be null and is changed by the call, while the context parameter
// is not read.
ChallengeSynthesisPtr ChallengeSynthesisAgent::synthesize(const ChallengePtr& challenge,
                                                          const std::vector<FindingPtr>& findings,
                                                          const std::vector<HypothesisPtr>& hypotheses,
                                                          ResearchContext*, int iteration) {
  const auto related_findings = _get_related_findings(*challenge, findings);
  const auto related_hypotheses = _get_related_hypotheses(*challenge, hypotheses);

  // An empty reply object does not stop the run: it leads to a synthesis with empty lists,
  // confidence 0.0 and "continue_research", which is recorded and announced like the others.
  Json reply = extract_dict(llm_generate(format_prompt({
      {"challenge_statement", challenge->statement},
      {"challenge_type", challenge->challenge_type},
      {"challenge_status", std::string(structures::value(challenge->status))},
      {"challenge_depth", challenge->depth},
      {"findings_count", count_of(related_findings.size())},
      {"findings_text", _format_findings(related_findings)},
      {"hypotheses_count", count_of(related_hypotheses.size())},
      {"hypotheses_text", _format_hypotheses(related_hypotheses)},
      {"previous_synthesis", _format_previous_synthesis(*challenge)},
      {"iteration_number", iteration},
  })));

  // The iteration number and the findings count are more than information for readers:
  // _should_synthesize reads them back from the stored form to decide whether the next synthesis
  // is due. Renaming these keys would make it fall back to 0 for both.
  auto synthesis = std::make_shared<ChallengeSynthesis>(ChallengeSynthesisFields{
      .challenge_id = challenge->id,
      .established_facts = text_list(reply, "established_facts"),
      .knowledge_gaps = text_list(reply, "knowledge_gaps"),
      .contradictions = text_list(reply, "contradictions"),
      // A model that writes "high" here must not end the run: the default stands in.
      .overall_confidence = confidence_of(reply, "overall_confidence", 0.0, MODULE_PATH),
      // Nothing, like a missing entry, takes the default (not the text "None").
      .recommendation = optional_text(reply, "recommendation").value_or("continue_research"),
      .recommendation_rationale = optional_text(reply, "recommendation_rationale").value_or(""),
      .findings_analyzed = count_of(related_findings.size()),
      .hypotheses_analyzed = count_of(related_hypotheses.size()),
      .iteration_number = iteration,
  });

  // The challenge gets a JSON snapshot, while the event and the caller share the live record, so
  // later changes to that record do not reach the snapshot. Recording comes before the event so
  // that a handler looking at the challenge already finds the new synthesis.
  Json recorded = synthesis->to_dict();
  challenge->add_synthesis(recorded);

  emit("Synthesis: " + synthesis->recommendation + " (confidence=" + whole_percent(synthesis->overall_confidence) + ")",
       "challenge_synthesized",
       {{"challenge_id", challenge->id},
        {"synthesis", synthesis},
        {"recommendation", synthesis->recommendation},
        {"confidence", synthesis->overall_confidence},
        {"facts_count", count_of(synthesis->established_facts.size())},
        {"gaps_count", count_of(synthesis->knowledge_gaps.size())},
        {"contradictions_count", count_of(synthesis->contradictions.size())}});
  return synthesis;
}

// Challenges are handled one after another, and skipped ones are absent from the result. The force
// flag overrides only the check for enough change; a resolved challenge is skipped even then.
SynthesisMap ChallengeSynthesisAgent::batch_synthesize(const std::vector<ChallengePtr>& challenges,
                                                       ResearchContext* context, int iteration, bool force) {
  // The static empty lists let both branches below yield an existing object, so the references
  // bind to the context's buffers without copying them. Records added to a buffer while the loop
  // runs are therefore seen by later challenges.
  static const std::vector<FindingPtr> no_findings;
  static const std::vector<HypothesisPtr> no_hypotheses;
  const auto& findings = context ? context->findings_buffer : no_findings;
  const auto& hypotheses = context ? context->hypotheses_buffer : no_hypotheses;

  SynthesisMap result;
  for (const auto& challenge : challenges) {
    if (challenge->status == NodeStatus::RESOLVED) continue;
    if (!force && !_should_synthesize(*challenge, findings, iteration)) continue;
    auto synthesis = synthesize(challenge, findings, hypotheses, context, iteration);
    // A challenge listed twice keeps one entry, in its first place and with its latest synthesis.
    // With force set, the ids A, B, A give the entries A and B, where A holds the second result.
    bool replaced = false;
    for (auto& entry : result) {
      if (entry.first == challenge->id) {
        entry.second = synthesis;
        replaced = true;
      }
    }
    if (!replaced) result.emplace_back(challenge->id, synthesis);
  }
  // The first number counts distinct challenge ids and the second the whole input list. Five
  // different challenges, of which one is resolved and one is not yet due, give "3/5". The event
  // is sent even when nothing was synthesized.
  const int synthesized = count_of(result.size());
  const int total = count_of(challenges.size());
  emit("Batch synthesis: " + std::to_string(synthesized) + "/" + std::to_string(total) + " challenges synthesized",
       "batch_synthesis_complete", {{"synthesized_count", synthesized}, {"total_challenges", total}});
  return result;
}

// Lets a caller ask whether a synthesis is due without making a request or changing the challenge.
bool ChallengeSynthesisAgent::should_synthesize_challenge(const Challenge& challenge,
                                                          const std::vector<FindingPtr>& findings,
                                                          int iteration) const {
  return _should_synthesize(challenge, findings, iteration);
}

// The first synthesis needs at least one related finding. After that, either enough growth in
// related findings or enough iterations since the last one is sufficient.
bool ChallengeSynthesisAgent::_should_synthesize(const Challenge& challenge, const std::vector<FindingPtr>& findings,
                                                 int iteration) const {
  const int related_now = count_of(_get_related_findings(challenge, findings).size());
  if (challenge.synthesis_history.empty()) return related_now > 0;

  // A missing synthesis, a missing key and a value that is not a number are all read as 0, so the
  // current findings then count as new in full.
  const Json latest = challenge.latest_synthesis ? *challenge.latest_synthesis : Json::object();
  auto number_of = [&](std::string_view key) {
    const Json* v = member(latest, key);
    return v ? to_number(*v).value_or(0.0) : 0.0;
  };
  const double last_iteration = number_of("iteration_number");
  const double last_count = number_of("findings_analyzed");
  // Only totals are compared, not which findings they are. With 4 findings analyzed last time and
  // 9 related now, the growth is 5; if the list has shrunk, the difference is negative and does
  // not count as growth.
  if (related_now - last_count >= MIN_FINDINGS_FOR_SYNTHESIS) return true;
  // Elapsed iterations are enough even without new findings: a last synthesis at iteration 2 and a
  // current iteration of 5 give a distance of 3 to hold against the interval.
  return iteration - last_iteration >= ITERATION_INTERVAL;
}

std::vector<FindingPtr> ChallengeSynthesisAgent::_get_related_findings(const Challenge& challenge,
                                                                       const std::vector<FindingPtr>& findings) const {
  return related(challenge, findings);
}

std::vector<HypothesisPtr> ChallengeSynthesisAgent::_get_related_hypotheses(
    const Challenge& challenge, const std::vector<HypothesisPtr>& hypotheses) const {
  return related(challenge, hypotheses);
}

std::string ChallengeSynthesisAgent::_format_findings(const std::vector<FindingPtr>& findings) const {
  if (findings.empty()) return "No findings available for this challenge.";
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < findings.size() && i < MAX_FINDINGS_SHOWN; ++i) {
    const auto& f = *findings[i];
    // The lower bounds are inclusive: 0.7 is HIGH, 0.69 and 0.4 are MED, and 0.39 is LOW. The
    // upper bound agrees with the 70% that the prompt demands for established facts, so the two
    // should change together.
    const char* marker = f.confidence >= 0.7 ? "HIGH" : f.confidence >= 0.4 ? "MED" : "LOW";
    std::string line = std::to_string(i + 1) + ". [" + marker + " " + whole_percent(f.confidence) + "] " + f.statement;
    // Both an absent and an empty evidence text leave out the source note, so the model is not
    // shown an empty source.
    if (f.evidence && !f.evidence->empty()) line += " (Source: " + *f.evidence + ")";
    lines.push_back(std::move(line));
  }
  return ptext::join(lines, "\n");
}

std::string ChallengeSynthesisAgent::_format_hypotheses(const std::vector<HypothesisPtr>& hypotheses) const {
  if (hypotheses.empty()) return "No hypotheses generated for this challenge.";
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < hypotheses.size() && i < MAX_HYPOTHESES_SHOWN; ++i) {
    const auto& h = *hypotheses[i];
    std::string line = std::to_string(i + 1) + ". [" + whole_percent(h.confidence) + "] " + h.statement;
    // The status is named only when it differs from OPEN, so a line without one tells the model
    // that the hypothesis is still open.
    if (h.status != NodeStatus::OPEN) {
      line += " (" + std::string(structures::value(h.status)) + ")";
    }
    lines.push_back(std::move(line));
  }
  return ptext::join(lines, "\n");
}

// Works on the stored JSON form, in which a key may be missing, so each line has its own fallback:
// "N/A", 0 or "?". Facts and gaps are given as counts only, which keeps their full texts out of
// the next prompt.
std::string ChallengeSynthesisAgent::_format_previous_synthesis(const Challenge& challenge) const {
  if (!challenge.latest_synthesis || is_empty_value(*challenge.latest_synthesis)) {
    return "No previous synthesis available.";
  }
  const Json& latest = *challenge.latest_synthesis;
  const Json* recommendation = member(latest, "recommendation");
  const Json* confidence = member(latest, "overall_confidence");
  const Json* iteration = member(latest, "iteration_number");
  std::vector<std::string> lines = {
      "Previous recommendation: " + (recommendation ? value_text(*recommendation) : "N/A"),
      "Previous confidence: " + whole_percent(confidence ? to_number(*confidence).value_or(0.0) : 0.0),
      "Previous facts: " + std::to_string(item_count(latest, "established_facts")),
      "Previous gaps: " + std::to_string(item_count(latest, "knowledge_gaps")),
      "At iteration: " + (iteration ? value_text(*iteration) : "?"),
  };
  return ptext::join(lines, "\n");
}

// The synthesis itself judges whether it is ready, and the ids come back in the order of the map.
// Entries must not hold null pointers, since each is dereferenced.
std::vector<std::string> ChallengeSynthesisAgent::get_resolution_candidates(const SynthesisMap& syntheses) const {
  std::vector<std::string> ids;
  for (const auto& [id, synthesis] : syntheses) {
    if (synthesis->should_attempt_resolution()) ids.push_back(id);
  }
  return ids;
}

// Built independently of the resolution candidates; nothing here compares the two lists.
std::vector<std::string> ChallengeSynthesisAgent::get_decomposition_candidates(const SynthesisMap& syntheses) const {
  std::vector<std::string> ids;
  for (const auto& [id, synthesis] : syntheses) {
    if (synthesis->should_decompose()) ids.push_back(id);
  }
  return ids;
}

}  // namespace velmora::sdk::agents
