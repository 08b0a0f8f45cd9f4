#include "velmora/sdk/agents/challenge.h"

#include <memory>
#include <utility>

#include "platform/text.h"

namespace velmora::sdk::agents {

namespace ptext = velmora::platform::text;
using structures::Challenge;
using structures::ChallengeFields;
using structures::NodeStatus;

namespace {

constexpr std::size_t TEXT_LIMIT = 2000;
constexpr std::size_t FOCUS_CHARS = 200;
constexpr std::size_t MAX_CHALLENGES = 5;
constexpr std::size_t MAX_SUB_CHALLENGES = 3;
constexpr std::size_t MAX_FINDINGS = 10;
constexpr std::size_t MAX_HYPOTHESES = 10;

constexpr std::string_view EXTRACTION_TEMPLATE = R"TEMPLATE(
Extract SPECIFIC, ACTIONABLE challenges from this research text:

{text}

CURRENT RESEARCH FOCUS: {current_focus}

CHALLENGE REQUIREMENTS:
1. Each challenge must be SPECIFIC - not generic questions
2. Must include MEASURABLE success criteria
3. Must be RESEARCHABLE - can be answered through scientific literature
4. Must be RELEVANT to the research focus
5. Should identify CONCRETE obstacles, not vague concerns

BAD EXAMPLES (too vague):
- "What are the challenges?" (too meta)
- "How to improve delivery?" (too broad)
- "What are the side effects?" (not specific enough)

GOOD EXAMPLES (specific and actionable):
- "What is the optimal dosage range (ng/kg) for AAV9 vectors in neuronal transduction to achieve >50% efficiency while maintaining <5% immunogenicity?"
- "Which lipid nanoparticle formulations have demonstrated blood-brain barrier penetration with >30% payload delivery in mammalian models?"
- "What are the specific off-target editing frequencies (as % of on-target) for SpCas9 vs AsCas12a in neuronal cell lines?"

For each challenge provide:
- statement: SPECIFIC, MEASURABLE challenge with concrete parameters where possible
- type: technical/knowledge/resource/method
- priority: high/medium/low (based on impact on research goal)
- parent_context: What led to or revealed this challenge
- success_criteria: How we know this challenge is resolved
- search_terms: 2-3 specific terms to search in scientific literature

Output as JSON array:
[
    {{
        "statement": "Specific challenge with measurable criteria...",
        "type": "technical|knowledge|resource|method",
        "priority": "high|medium|low",
        "parent_context": "Context that revealed this challenge...",
        "success_criteria": "Challenge is resolved when we can show X with Y confidence",
        "search_terms": ["term1", "term2", "term3"]
    }}
]

Extract up to 5 most important challenges. Quality over quantity.
)TEMPLATE";

constexpr std::string_view SPECIFICATION_TEMPLATE = R"TEMPLATE(
Break down this challenge into SPECIFIC, RESEARCHABLE sub-problems:

CHALLENGE: {challenge_statement}
TYPE: {challenge_type}
CONTEXT: {parent_context}

CRITICAL RULES:
1. Sub-challenges must be MORE SPECIFIC than the parent - include concrete numbers, methods, or criteria
2. Each must be answerable through SCIENTIFIC LITERATURE search (ArXiv, PubMed, etc.)
3. Together they must FULLY address the parent challenge
4. Maximum 3 sub-challenges - quality over quantity
5. If the parent is already specific enough, return EMPTY array []

BAD SUB-CHALLENGES (too vague):
- "Investigate delivery methods" (too broad)
- "Study the mechanism" (not specific)
- "Find alternatives" (no criteria)

GOOD SUB-CHALLENGES (specific and searchable):
- "Identify AAV serotypes with documented tropism for cortical neurons (cite specific transduction efficiency %)"
- "Find studies comparing intrathecal vs intravenous delivery routes for CNS targeting (measure by CSF concentration ng/mL)"
- "Locate dosing studies that achieved therapeutic effect at <1e12 vg/kg to minimize immune response"

Output as JSON array:
[
    {{
        "statement": "Specific sub-challenge with measurable parameters...",
        "specificity": "high",
        "success_criteria": "Resolved when we find evidence showing X with Y metric",
        "search_query": "Specific search query for ArXiv/PubMed"
    }}
]

Return empty array [] if parent challenge is already specific enough to research directly.
)TEMPLATE";

constexpr std::string_view RESOLUTION_TEMPLATE = R"TEMPLATE(
Attempt to resolve this challenge using available findings and hypotheses:

CHALLENGE: {challenge_statement}
TYPE: {challenge_type}

AVAILABLE FINDINGS:
{findings_text}

EXISTING HYPOTHESES (testable predictions - can inform resolution):
{hypotheses_text}

PREVIOUS ATTEMPTS: {previous_attempts}

Determine:
1. Can this challenge be RESOLVED with current knowledge? (yes/no)
2. If yes, what is the SOLUTION?
3. If no, what specific INFORMATION is missing?
4. What is your CONFIDENCE in the resolution? (0.0-1.0)
5. Is there a PARTIAL solution?
6. Does this resolution SUPPORT or CONTRADICT any existing hypotheses?

Output as JSON:
{{
    "can_resolve": true|false,
    "solution": "The solution if resolvable...",
    "confidence": 0.0-1.0,
    "missing_info": ["Information needed..."],
    "partial_solution": "Partial solution if any...",
    "reasoning": "Why this resolution works or doesn't...",
    "hypothesis_implications": ["Supports hypothesis X because...", "Contradicts hypothesis Y because..."]
}}
)TEMPLATE";

constexpr const char* EXTRACTOR_SYSTEM_PROMPT =
    "You are an expert at identifying research challenges and obstacles.\n"
    "Your role is to find all problems, gaps, and barriers that need to be addressed.\n"
    "Be thorough - even implicit challenges should be surfaced.";

constexpr const char* SPECIFIER_SYSTEM_PROMPT =
    "You are an expert at breaking down complex problems into smaller,\n"
    "manageable pieces. Your role is to decompose vague challenges into specific,\n"
    "actionable sub-problems that can be individually addressed.";

constexpr const char* RESOLUTION_SYSTEM_PROMPT =
    "You are an expert problem solver. Your role is to analyze challenges\n"
    "and determine if they can be resolved with available information. Be honest about\n"
    "confidence levels and identify what's missing when resolution isn't possible.";

// A text value of a reply item; `fallback` when the key is missing or null.
std::string text_or(const Json& item, std::string_view key, std::string fallback) {
  auto text = optional_text(item, key);
  return text ? *text : std::move(fallback);
}

// The item's value as the reply gives it, or `fallback` when the key is missing.
Json value_or(const Json& item, std::string_view key, Json fallback) {
  if (const Json* v = member(item, key)) return *v;
  return fallback;
}

// A reply item is used only when it is a mapping with a statement that is not empty.
bool usable_item(const Json& item) { return item.is_object() && is_given(item, "statement"); }

}  // namespace

std::string hypotheses_listing(const ResearchContext* context) {
  if (!context || context->hypotheses_buffer.empty()) return "No hypotheses generated yet";
  std::vector<std::string> lines;
  const auto& buffer = context->hypotheses_buffer;
  for (std::size_t i = 0; i < buffer.size() && i < MAX_HYPOTHESES; ++i) {
    std::string line = "- [HYPOTHESIS " + whole_percent(buffer[i]->confidence) + "] " + buffer[i]->statement;
    if (buffer[i]->category && !buffer[i]->category->empty()) {
      line += " (Category: " + *buffer[i]->category + ")";
    }
    lines.push_back(std::move(line));
  }
  return ptext::join(lines, "\n");
}

// ---------------------------------------------------------------------------------------------
// ChallengeExtractorAgent

std::string_view ChallengeExtractorAgent::default_prompt_template() const { return EXTRACTION_TEMPLATE; }

std::string ChallengeExtractorAgent::_get_default_system_prompt() const { return EXTRACTOR_SYSTEM_PROMPT; }

AgentOutput ChallengeExtractorAgent::process(const std::string& text, ResearchContext* context) {
  return extract(text, context);
}

std::vector<ChallengePtr> ChallengeExtractorAgent::extract(const std::string& text, ResearchContext* context) {
  std::string focus = "General research";
  if (context && context->current_node) {
    focus = first_chars(context->current_node->content, FOCUS_CHARS);
  }
  Json items =
      extract_list(llm_generate(format_prompt({{"text", truncate_text(text, TEXT_LIMIT)}, {"current_focus", focus}})));

  std::vector<ChallengePtr> challenges;
  for (std::size_t i = 0; i < items.size() && i < MAX_CHALLENGES; ++i) {
    const Json& item = items[i];
    if (!usable_item(item)) continue;
    auto challenge = std::make_shared<Challenge>(ChallengeFields{
        .statement = value_text(item["statement"]),
        .challenge_type = text_or(item, "type", "unknown"),
        .priority = text_or(item, "priority", "medium"),
        .parent_context = text_or(item, "parent_context", ""),
        .depth = 0,
    });
    Json success_criteria = value_or(item, "success_criteria", "");
    challenge->metadata["success_criteria"] = success_criteria;
    challenge->metadata["search_terms"] = value_or(item, "search_terms", Json::array());
    challenges.push_back(challenge);
    emit("Challenge: " + first_chars(challenge->statement, 80), "challenge_created",
         {{"challenge", challenge},
          {"priority", challenge->priority},
          {"challenge_type", challenge->challenge_type},
          {"success_criteria", success_criteria}});
  }
  if (context) {
    for (const auto& challenge : challenges) context->add_challenge(challenge);
  }
  const int count = static_cast<int>(challenges.size());
  emit("Extracted " + std::to_string(count) + " challenges", "challenges_extracted", {{"challenges_count", count}});
  return challenges;
}

// ---------------------------------------------------------------------------------------------
// ChallengeSpecifierAgent

std::string_view ChallengeSpecifierAgent::default_prompt_template() const { return SPECIFICATION_TEMPLATE; }

std::string ChallengeSpecifierAgent::_get_default_system_prompt() const { return SPECIFIER_SYSTEM_PROMPT; }

AgentOutput ChallengeSpecifierAgent::process(const std::string& text, ResearchContext* context) {
  return specify(std::make_shared<Challenge>(text), context);
}

std::vector<ChallengePtr> ChallengeSpecifierAgent::specify(const ChallengePtr& challenge, ResearchContext*) {
  const std::string parent_context =
      challenge->parent_context && !challenge->parent_context->empty() ? *challenge->parent_context : "Not specified";
  Json items = extract_list(llm_generate(format_prompt({
      {"challenge_statement", challenge->statement},
      {"challenge_type", challenge->challenge_type},
      {"parent_context", parent_context},
  })));

  std::vector<ChallengePtr> subs;
  if (items.empty()) {
    emit("Challenge already specific: " + first_chars(challenge->statement, 60) + "...", "challenge_specific_enough",
         {{"challenge_id", challenge->id}});
    return subs;
  }
  for (std::size_t i = 0; i < items.size() && i < MAX_SUB_CHALLENGES; ++i) {
    const Json& item = items[i];
    if (!usable_item(item)) continue;
    auto sub = std::make_shared<Challenge>(ChallengeFields{
        .statement = value_text(item["statement"]),
        .challenge_type = challenge->challenge_type,
        .priority = challenge->priority,
        .parent_context = challenge->statement,
        .parent_id = challenge->id,
        .parent_type = "challenge",
        .depth = challenge->depth + 1,
    });
    Json search_query = value_or(item, "search_query", "");
    sub->metadata["success_criteria"] = value_or(item, "success_criteria", "");
    sub->metadata["search_query"] = search_query;
    sub->metadata["specificity"] = value_or(item, "specificity", "high");
    subs.push_back(sub);
    challenge->sub_challenges.push_back(sub->id);
    emit("Sub-challenge: " + first_chars(sub->statement, 80), "challenge_created",
         {{"challenge", sub}, {"parent_id", challenge->id}, {"depth", sub->depth}, {"search_query", search_query}});
  }
  const int count = static_cast<int>(subs.size());
  emit("Created " + std::to_string(count) + " sub-challenges", "sub_challenges_created",
       {{"parent_challenge", first_chars(challenge->statement, 50)}, {"sub_count", count}});
  return subs;
}

// ---------------------------------------------------------------------------------------------
// ResolutionAgent

std::string_view ResolutionAgent::default_prompt_template() const { return RESOLUTION_TEMPLATE; }

std::string ResolutionAgent::_get_default_system_prompt() const { return RESOLUTION_SYSTEM_PROMPT; }

AgentOutput ResolutionAgent::process(const std::string& text, ResearchContext* context) {
  static const std::vector<FindingPtr> no_findings;
  const auto& findings = context ? context->findings_buffer : no_findings;
  return resolve(std::make_shared<Challenge>(text), findings, context);
}

Json ResolutionAgent::resolve(const ChallengePtr& challenge, const std::vector<FindingPtr>& findings,
                              ResearchContext* context) {
  std::vector<std::string> finding_lines;
  for (std::size_t i = 0; i < findings.size() && i < MAX_FINDINGS; ++i) {
    finding_lines.push_back("- [" + whole_percent(findings[i]->confidence) + "] " + findings[i]->statement);
  }
  const std::string findings_text = finding_lines.empty() ? "No findings available" : ptext::join(finding_lines, "\n");

  Json result = extract_dict(llm_generate(format_prompt({
      {"challenge_statement", challenge->statement},
      {"challenge_type", challenge->challenge_type},
      {"findings_text", findings_text},
      {"hypotheses_text", hypotheses_listing(context)},
      {"previous_attempts", static_cast<int>(challenge->resolution_attempts.size())},
  })));
  // Every field by its type: a reply the model may rightly give (a null solution, a confidence
  // written as text) must not end the attempt or reach the recorder in a shape it cannot read.
  settle_reply(result, {
                           {"can_resolve", ReplyKind::flag, false},
                           {"solution", ReplyKind::text, nullptr},
                           {"confidence", ReplyKind::number, 0.0},
                           {"missing_info", ReplyKind::list, Json::array()},
                           {"partial_solution", ReplyKind::text, nullptr},
                           {"reasoning", ReplyKind::text, ""},
                       });

  // Records the attempt and moves the challenge's status.
  challenge->add_resolution_attempt(result);
  const double confidence = to_number(result["confidence"]).value_or(0.0);

  if (confidence >= RESOLUTION_THRESHOLD) {
    const Json& solution = result["solution"];
    const std::string solution_text = is_empty_value(solution) ? "" : value_text(solution);
    emit("RESOLVED: " + first_chars(challenge->statement, 80), "challenge_resolved",
         {{"challenge_id", challenge->id},
          {"resolution", result},
          {"confidence", result["confidence"]},
          {"solution", first_chars(solution_text, 200)}});
    if (context) context->record_resolution(challenge->id, result);
  }
  emit("Resolution attempt: confidence=" + whole_percent(confidence), "resolution_attempted",
       {{"challenge_id", challenge->id},
        {"can_resolve", result["can_resolve"]},
        {"confidence", result["confidence"]},
        {"status", std::string(structures::value(challenge->status))}});
  return result;
}

std::vector<Json> ResolutionAgent::batch_resolve(const std::vector<ChallengePtr>& challenges,
                                                 const std::vector<FindingPtr>& findings, ResearchContext* context) {
  std::vector<Json> entries;
  for (const auto& challenge : challenges) {
    if (challenge->status != NodeStatus::OPEN) continue;
    Json result = resolve(challenge, findings, context);
    Json entry = Json::object();
    entry["challenge_id"] = challenge->id;
    entry["challenge"] = challenge->statement;
    for (const auto& [key, value] : result.items()) entry[key] = value;
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace velmora::sdk::agents
