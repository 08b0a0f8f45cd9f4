/*
 * Has the model derive hypotheses either from a run's accumulated evidence or from a plain text,
 * using the same prompt template for both. The generate method picks the strongest findings, adds
 * challenge and hypothesis summaries from the context, and stores what comes back in that context.
 * For a plain text, generate_from_text puts the text in the findings' place and stores nothing.
 * Both hand their prompt to hypotheses_from_reply, which makes the model call, builds the records
 * and announces each one. The process method chooses between the two by whether a context is
 * given.
 */
#include "velmora/sdk/agents/hypothesis.h"

#include <algorithm>

#include "platform/text.h"

namespace velmora::sdk::agents {

namespace ptext = velmora::platform::text;
using structures::Hypothesis;
using structures::HypothesisFields;
using structures::NodeStatus;

namespace {

constexpr const char* MODULE = "velmora.sdk.agents.hypothesis";
// These limits keep the prompt bounded as the run's buffers grow. They cut only what the model
// sees; the buffers themselves are left alone.
constexpr std::size_t MAX_FINDINGS = 15;
constexpr std::size_t MAX_RESOLVED = 5;
constexpr std::size_t MAX_PARTIAL = 3;
constexpr std::size_t MAX_EXISTING = 10;
// Enforces the prompt's "up to 3" on the reply, counting unusable items as well.
constexpr std::size_t REPLY_ITEMS = 3;
constexpr std::size_t TEXT_LIMIT = 1500;

// Both generate and generate_from_text fill this template, so a new placeholder needs a value in
// each of them. The JSON keys shown are those _create_hypothesis_from_item looks up, so the two
// must change together.
constexpr std::string_view PROMPT = R"TEMPLATE(
Generate RIGOROUS, TESTABLE research hypotheses based on the evidence below.

FINDINGS (established facts from research):
{findings_text}

RESOLVED CHALLENGES (problems we've addressed):
{challenges_text}

EXISTING HYPOTHESES (DO NOT duplicate these):
{existing_hypotheses_text}

RESEARCH GOAL: {goal}

CRITICAL REQUIREMENTS:
1. Each hypothesis must be SPECIFIC and TESTABLE (not vague speculation)
2. Extract ALL source/citation information for auditability
3. Provide step-by-step REASONING showing HOW you derived each hypothesis
4. Identify the hypothesis CATEGORY and TYPE

BAD HYPOTHESES (too vague - DO NOT GENERATE):
- "There may be a connection between X and Y" (not testable)
- "This could have health implications" (no specific prediction)
- "Further research might reveal..." (not a hypothesis)

GOOD HYPOTHESES (specific, testable, grounded):
- "AAV9 vectors combined with focused ultrasound will increase blood-brain barrier crossing 2-3 fold compared to AAV9 alone, testable via biodistribution studies in mice"
- "Activating daf-16 will extend C. elegans lifespan by 15-30% through enhanced autophagy, measurable by survival curves and the LC3-II/LC3-I protein ratio"

For EACH hypothesis, extract ALL metadata for full auditability:

REQUIRED FIELDS:
- statement: The hypothesis itself (specific, testable prediction)
- rationale: Scientific reasoning why this hypothesis makes sense
- test: Specific experimental approach to validate/falsify
- confidence: Your certainty (0.0-1.0) based on evidence strength
- category: Type of hypothesis (mechanistic|predictive|therapeutic|exploratory|correlational)
- tags: Array of 5-10 key scientific concepts/terms for indexing
- reasoning: CRITICAL - Step-by-step explanation of HOW you derived this hypothesis:
  * What specific findings/evidence led to this conclusion
  * What logical steps connected the evidence
  * Why this interpretation is most plausible
  * This MUST be grounded in the provided evidence, not invented

EVIDENCE/SOURCE FIELDS (extract everything available):
- evidence_text: The specific evidence supporting this hypothesis
- source_context: The exact text/findings this was derived from
- supporting_findings: Array of finding IDs or statements that support this
- key_assumptions: Array of assumptions required for this hypothesis to hold
- potential_confounds: Factors that could complicate interpretation
- authors: Array of author names if traceable
- publication: Source publication if identifiable
- year: Publication year if known
- study_type: Type of evidence (meta-analysis|RCT|cohort|mechanistic|computational|theoretical)

Output as JSON array:
[
    {{
        "statement": "Specific testable hypothesis...",
        "rationale": "Scientific reasoning based on evidence...",
        "test": "Experimental validation approach: 1) Method 2) Measurements 3) Expected outcomes...",
        "confidence": 0.75,
        "category": "mechanistic",
        "tags": ["gene therapy", "AAV9", "blood-brain barrier", "focused ultrasound", "CNS delivery"],
        "reasoning": "1. Finding A establishes that X occurs. 2. Finding B shows Y mechanism. 3. Combining these suggests Z because... 4. This leads to the prediction that...",
        "evidence_text": "Direct evidence supporting this hypothesis...",
        "source_context": "Original text/findings this was derived from...",
        "supporting_findings": ["finding about X", "finding about Y"],
        "key_assumptions": ["Assumption 1", "Assumption 2"],
        "potential_confounds": ["Confound 1", "Confound 2"],
        "authors": ["Smith J", "Chen L"],
        "publication": "Nature Neuroscience",
        "year": 2023,
        "study_type": "mechanistic"
    }}
]

Generate up to 3 high-quality hypotheses. Return empty array [] if no testable hypotheses can be derived.
Include null for any fields not derivable from the evidence - this is important for tracking data completeness.
The reasoning field is MANDATORY - it ensures auditability and prevents downstream hallucination.
)TEMPLATE";

constexpr const char* SYSTEM_PROMPT =
    "You are a hypothesis generation expert. Your role is to synthesize\n"
    "research findings into testable hypotheses that advance scientific understanding.\n"
    "Generate hypotheses that are specific, testable, and well-supported by evidence.\n"
    "Always provide clear reasoning chains and source references for auditability.";

// Shows the model what it must not repeat. The first ten in buffer order are listed, so in a
// longer buffer the later ones do not reach the prompt. Statements go in at full length, and the
// category is added only when it is set and not empty.
std::string existing_hypotheses_text(const std::vector<HypothesisPtr>& buffer) {
  if (buffer.empty()) return "No existing hypotheses yet";
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < buffer.size() && i < MAX_EXISTING; ++i) {
    const Hypothesis& h = *buffer[i];
    std::string line = "- [" + whole_percent(h.confidence) + "] " + h.statement;
    if (h.category && !h.category->empty()) line += " (Category: " + *h.category + ")";
    lines.push_back(std::move(line));
  }
  return ptext::join(lines, "\n");
}

// Counts over the whole list, without the limits that challenges_text applies.
std::size_t count_status(const std::vector<ChallengePtr>& challenges, NodeStatus status) {
  return static_cast<std::size_t>(
      std::count_if(challenges.begin(), challenges.end(), [&](const ChallengePtr& c) { return c->status == status; }));
}

// Sorts challenges into two groups by status and leaves out those with any other status. Each
// group keeps its first entries in buffer order: with seven resolved and one partially resolved,
// the text has five resolved lines, a blank line and then the partial one. A group without entries
// gets no heading, and the fixed text appears only when both are empty.
std::string challenges_text(const std::vector<ChallengePtr>& challenges) {
  std::vector<std::string> resolved;
  std::vector<std::string> partial;
  for (const ChallengePtr& c : challenges) {
    if (c->status == NodeStatus::RESOLVED) resolved.push_back("- " + c->statement);
    if (c->status == NodeStatus::PARTIALLY_RESOLVED) partial.push_back("- " + c->statement);
  }
  std::vector<std::string> parts;
  if (!resolved.empty()) {
    if (resolved.size() > MAX_RESOLVED) resolved.resize(MAX_RESOLVED);
    parts.push_back("RESOLVED CHALLENGES:\n" + ptext::join(resolved, "\n"));
  }
  if (!partial.empty()) {
    if (partial.size() > MAX_PARTIAL) partial.resize(MAX_PARTIAL);
    parts.push_back("PARTIALLY RESOLVED (decomposed into sub-challenges):\n" + ptext::join(partial, "\n"));
  }
  if (parts.empty()) return "No resolved challenges yet";
  return ptext::join(parts, "\n\n");
}

}  // namespace

std::string_view HypothesisAgent::default_prompt_template() const { return PROMPT; }

std::string HypothesisAgent::_get_default_system_prompt() const { return SYSTEM_PROMPT; }

// Maps one reply item to a record without sending events or touching a context. Missing fields do
// not stop it: optional texts go through optional_text and a missing confidence falls back to 0.5.
HypothesisPtr HypothesisAgent::_create_hypothesis_from_item(const Json& item,
                                                            const std::optional<std::string>& parent_id,
                                                            const std::optional<std::string>& parent_type) const {
  Json ref = Json::object();
  ref["source_type"] = "hypothesis_derivation";
  ref["title"] = is_given(item, "publication") ? item["publication"] : Json("");
  ref["authors"] = member_or(item, "authors", Json::array());
  ref["year"] = member_or(item, "year");
  ref["study_type"] = member_or(item, "study_type");
  // Null members are dropped, so the reference holds only what the reply gave plus the fallbacks
  // set above.
  Json kept = Json::object();
  for (auto it = ref.begin(); it != ref.end(); ++it) {
    if (!it.value().is_null()) kept[it.key()] = it.value();
  }
  std::vector<Json> sources;
  // A reference is stored only when it names a title or authors; a year or study type alone is not
  // enough. The title was given an empty text as its fallback and can be read directly, while the
  // authors may have been dropped as null and need the contains check.
  if (!is_empty_value(kept["title"]) || (kept.contains("authors") && !is_empty_value(kept["authors"]))) {
    sources.push_back(kept);
  }

  // Unlike in the source reference, nulls stay here and so show which fields the model could not
  // fill. The three list fields fall back to an empty array. The source context is stored twice,
  // here and as a field of the record.
  Json metadata = Json::object();
  metadata["source_context"] = member_or(item, "source_context");
  metadata["supporting_findings"] = member_or(item, "supporting_findings", Json::array());
  metadata["key_assumptions"] = member_or(item, "key_assumptions", Json::array());
  metadata["potential_confounds"] = member_or(item, "potential_confounds", Json::array());
  metadata["extraction_method"] = "llm_hypothesis_generation";
  metadata["needs_elaboration"] = true;
  metadata["study_type"] = member_or(item, "study_type");

  // A missing or null statement becomes an empty text here, although hypotheses_from_reply skips
  // such items before they get this far.
  const Json* statement = member(item, "statement");
  // The order of these initializers follows the declaration of HypothesisFields, as the language
  // demands, which is why the metadata stands between the parent and the reasoning.
  return std::make_shared<Hypothesis>(HypothesisFields{
      .statement = statement && !statement->is_null() ? value_text(*statement) : std::string(),
      .rationale = optional_text(item, "rationale"),
      .test = optional_text(item, "test"),
      .confidence = confidence_of(item, "confidence", 0.5, MODULE),
      .parent_id = parent_id,
      .parent_type = parent_type,
      .metadata = std::move(metadata),
      .reasoning = optional_text(item, "reasoning"),
      .tags = tags_of(item, "tags"),
      .sources = std::move(sources),
      .evidence_text = optional_text(item, "evidence_text"),
      .source_context = optional_text(item, "source_context"),
      .category = optional_text(item, "category"),
  });
}

// The part shared by both ways of generating: one model call, then one record and one event per
// usable item, in reply order. It knows nothing of a context, so storing the result is left to the
// caller. An empty result is normal, as the prompt allows an empty array.
std::vector<HypothesisPtr> HypothesisAgent::hypotheses_from_reply(const std::string& prompt,
                                                                  const std::optional<std::string>& parent_id,
                                                                  const std::optional<std::string>& parent_type) {
  Json items = extract_list(llm_generate(prompt));
  std::vector<HypothesisPtr> made;
  std::size_t seen = 0;
  for (const Json& item : items) {
    // Counts items before checking them, so an unusable one takes a place: with four items and a
    // bad first one, the second and third become hypotheses and the fourth is not looked at.
    if (seen++ == REPLY_ITEMS) break;
    if (!item.is_object() || !is_given(item, "statement")) continue;
    HypothesisPtr h = _create_hypothesis_from_item(item, parent_id, parent_type);
    made.push_back(h);
    // The category is wrapped in Json on both sides because the two branches of the conditional
    // need a common type; listeners get null when there is none.
    emit("Hypothesis: " + first_chars(h->statement, 100), "hypothesis_created",
         {{"hypothesis", h},
          {"confidence", h->confidence},
          {"tags_count", static_cast<int>(h->tags.size())},
          {"has_reasoning", h->reasoning.has_value() && !h->reasoning->empty()},
          {"category", h->category ? Json(*h->category) : Json(nullptr)},
          {"needs_elaboration", true}});
  }
  return made;
}

// The parent id and type are handed on to each new hypothesis, and the confidence bound applies to
// the findings used as evidence, not to the hypotheses made from them.
std::vector<HypothesisPtr> HypothesisAgent::generate(ResearchContext& context,
                                                     const std::optional<std::string>& parent_id,
                                                     const std::optional<std::string>& parent_type,
                                                     double min_finding_confidence) {
  std::vector<FindingPtr> selected;
  // The bound is inclusive. The list is separate from the buffer, so the sorting and cutting below
  // leave the context's own order intact.
  for (const FindingPtr& f : context.findings_buffer) {
    if (f->confidence >= min_finding_confidence) selected.push_back(f);
  }
  // Sorting has to come before the cut, so that the fifteen strongest remain and not the fifteen
  // oldest. Equal confidences keep their buffer order: 0.7, 0.9, 0.7 becomes 0.9, then the first
  // 0.7, then the second.
  std::stable_sort(selected.begin(), selected.end(),
                   [](const FindingPtr& a, const FindingPtr& b) { return a->confidence > b->confidence; });
  if (selected.size() > MAX_FINDINGS) selected.resize(MAX_FINDINGS);

  // The model is asked even when no finding qualifies; this text then stands in for the list, and
  // challenges or earlier hypotheses may still give it something to work with.
  std::string findings_text = "No high-confidence findings yet";
  if (!selected.empty()) {
    std::vector<std::string> lines;
    for (const FindingPtr& f : selected) {
      std::string line = "- [" + whole_percent(f->confidence) + "] " + f->statement;
      if (!f->tags.empty()) {
        // At most three tags are shown, and the min keeps the end iterator inside the list when a
        // finding has fewer.
        std::vector<std::string> first(f->tags.begin(), f->tags.begin() + std::min<std::size_t>(3, f->tags.size()));
        line += " (Tags: " + ptext::join(first, ", ") + ")";
      }
      lines.push_back(std::move(line));
    }
    findings_text = ptext::join(lines, "\n");
  }

  // The summaries are taken before the new hypotheses are added, so the list of existing ones
  // holds only those from before this call.
  std::string prompt = format_prompt({{"findings_text", findings_text},
                                      {"challenges_text", challenges_text(context.challenges_buffer)},
                                      {"existing_hypotheses_text", existing_hypotheses_text(context.hypotheses_buffer)},
                                      {"goal", context.global_goal}});
  std::vector<HypothesisPtr> made = hypotheses_from_reply(prompt, parent_id, parent_type);
  // Runs after the whole reply has been handled, so the buffer does not yet hold a hypothesis when
  // its "hypothesis_created" event is sent.
  for (const HypothesisPtr& h : made) context.add_hypothesis(h);

  // This is the full number of resolved challenges, not the number shown to the model: with eight
  // resolved, the event reports 8 while the prompt listed five. Partially resolved ones are not
  // counted.
  const int resolved = static_cast<int>(count_status(context.challenges_buffer, NodeStatus::RESOLVED));
  // Taken after the cut, so it is at most 15 even when more findings reached the bound.
  const int used = static_cast<int>(selected.size());
  if (!made.empty()) {
    emit("Generated " + std::to_string(made.size()) + " hypotheses from " + std::to_string(used) +
             " high-confidence findings",
         "hypotheses_generated",
         {{"hypotheses_count", static_cast<int>(made.size())},
          {"high_conf_findings_used", used},
          {"resolved_challenges", resolved}});
  } else {
    // Reached whenever no hypothesis was made, which includes an empty reply and one with only
    // unusable items. "Skipped" therefore does not mean that the model was not called. The total
    // covers the whole buffer, so the event shows how many findings the bound kept out.
    const int total = static_cast<int>(context.findings_buffer.size());
    emit("No hypotheses generated - " + std::to_string(used) + " findings above " +
             whole_percent(min_finding_confidence) + " confidence (total findings: " + std::to_string(total) +
             ", resolved challenges: " + std::to_string(resolved) + ")",
         "hypotheses_generation_skipped",
         {{"hypotheses_count", 0},
          {"high_conf_findings", used},
          {"total_findings", total},
          {"resolved_challenges", resolved},
          {"min_confidence_threshold", min_finding_confidence}});
  }
  return made;
}

// The context is only read, for its existing hypotheses; the results are returned without being
// added to it, and no closing event follows the individual ones. The goal is a fixed text, so the
// context's own goal does not enter the prompt.
std::vector<HypothesisPtr> HypothesisAgent::generate_from_text(const std::string& text,
                                                               const std::optional<std::string>& parent_id,
                                                               const std::optional<std::string>& parent_type,
                                                               const ResearchContext* context) {
  // Without a context an empty list is passed, which yields the same "none yet" wording as an
  // empty buffer.
  std::string existing = context ? existing_hypotheses_text(context->hypotheses_buffer) : existing_hypotheses_text({});
  std::string prompt = format_prompt({{"findings_text", truncate_text(text, TEXT_LIMIT)},
                                      {"challenges_text", "Not available"},
                                      {"existing_hypotheses_text", existing},
                                      {"goal", "Extract insights from the provided text"}});
  return hypotheses_from_reply(prompt, parent_id, parent_type);
}

// With a context the text is ignored, because the evidence comes from the context's buffers and
// the results are stored there. Without one the text is the only evidence and the caller gets the
// sole result list.
AgentOutput HypothesisAgent::process(const std::string& text, ResearchContext* context) {
  if (context) return generate(*context);
  return generate_from_text(text);
}

}  // namespace velmora::sdk::agents
