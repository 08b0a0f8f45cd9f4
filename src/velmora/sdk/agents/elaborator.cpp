/*
 * Enriches findings in place: each one is put into a prompt, and the model's JSON reply is written
 * back as its explanation, reasoning and review notes in the metadata. elaborate() does this for
 * one finding and returns the same pointer it was given, so every holder of that finding sees the
 * change. elaborate_all() and the list form of process() run it through the shared batch helper,
 * one finding after another. Progress is reported by events along the way.
 */
#include "velmora/sdk/agents/elaborator.h"

#include <stdexcept>

#include "platform/text.h"
#include "velmora/sdk/agents/elaboration.h"

namespace velmora::sdk::agents {

namespace ptext = velmora::platform::text;

namespace {

// The keys of the JSON sample are the ones elaborate() and its helpers look up in the reply;
// renaming one here without its lookup makes that part go missing from the finding.
constexpr std::string_view PROMPT = R"TEMPLATE(
You are a senior scientific researcher creating an in-depth explanation of a research finding.

RESEARCH CONTEXT:
{research_question}

FINDING TO ELABORATE:
Statement: {statement}
Category: {category}
Confidence: {confidence}
Evidence: {evidence}
Source: {source}
Tags: {tags}

ORIGINAL SOURCE QUOTE (if available):
{source_quote}

YOUR TASK:
Create a comprehensive scientific explanation of this finding. Write as if explaining to a PhD-level researcher who needs to understand the full context and implications.

REQUIRED SECTIONS:

1. SCIENTIFIC EXPLANATION
Write a thorough explanation of this finding. Include:
- What exactly was discovered/observed
- The biological/chemical/physical mechanisms involved
- How this fits into current scientific understanding
- Technical details that matter for reproducibility
- NO LENGTH LIMIT - be as detailed as necessary

2. SIGNIFICANCE & IMPLICATIONS
- Why this finding matters for the field
- Clinical/therapeutic implications (if applicable)
- Research implications and next questions
- How this connects to the broader research question

3. METHODOLOGY CONTEXT
- What type of study/experiment produced this finding
- Strengths of the methodology
- Limitations and caveats
- Confidence assessment

4. CONNECTIONS
- Related findings or mechanisms
- How this builds on prior work
- Contradictions or debates in the field

5. REASONING CHAIN
Step-by-step reasoning showing:
- How the finding was derived from the evidence
- Key logical steps
- Assumptions made
- Alternative interpretations considered

Output as JSON:
{{
    "explanation": "Full scientific explanation (multiple paragraphs, as detailed as needed)...",
    "significance": "Why this matters, clinical/research implications...",
    "methodology_notes": "Study type, strengths, limitations...",
    "connections": "Related findings, mechanisms, prior work...",
    "reasoning": "1. Evidence states X. 2. This indicates Y because... 3. Therefore Z...",
    "confidence_rationale": "Why the confidence level is appropriate...",
    "limitations": ["Limitation 1", "Limitation 2"],
    "follow_up_questions": ["Question 1", "Question 2"]
}}
)TEMPLATE";

constexpr const char* SYSTEM_PROMPT =
    "You are an expert scientific researcher and communicator.\n"
    "Your role is to create comprehensive, accurate, and insightful explanations of research "
    "findings.\n"
    "You write at a PhD level with technical precision but clear structure.\n"
    "You always consider limitations, alternative interpretations, and implications.\n"
    "You connect findings to broader scientific context.";

using elaboration::present;
using elaboration::text_or;

// The batch helper glues these words into messages, as in "Elaborating 3 findings..." and
// "Elaborating finding 1/3", and appends text directly to the prefixes, hence their trailing
// space. Designated initializers must keep the order of the struct's fields.
const elaboration::BatchWords BATCH_WORDS = {
    .plural = "findings",
    .singular = "finding",
    .started_type = "elaboration_batch_started",
    .updated_prefix = "Finding elaborated: ",
    .updated_type = "finding_updated",
    .record_key = "finding",
    .complete_prefix = "Elaboration complete: ",
    .complete_type = "elaboration_batch_complete",
};

}  // namespace

std::string_view FindingElaboratorAgent::default_prompt_template() const { return PROMPT; }

std::string FindingElaboratorAgent::_get_default_system_prompt() const { return SYSTEM_PROMPT; }

FindingPtr FindingElaboratorAgent::elaborate(const FindingPtr& finding, const ResearchContext* context,
                                             const std::optional<std::string>& research_question) {
  structures::Finding& f = *finding;
  std::string question = elaboration::research_question(research_question, context);

  // The finding's own source_context wins over a "source_quote" in its metadata, which is
  // consulted only when the former is absent or empty. If both yield nothing, the prompt says "Not
  // available".
  std::string source_quote;
  if (present(f.source_context)) {
    source_quote = *f.source_context;
  } else if (!is_empty_value(f.metadata)) {
    if (const Json* q = member(f.metadata, "source_quote"); q && !q->is_null()) {
      source_quote = value_text(*q);
    }
  }

  // Confidence goes in as the stored number, such as 0.85, not as a percentage. Absent optional
  // fields get a readable fallback so that no line of the prompt is left blank.
  std::string prompt = format_prompt({
      {"research_question", question},
      {"statement", f.statement},
      {"category", f.category},
      {"confidence", f.confidence},
      {"evidence", text_or(f.evidence, "Not specified")},
      {"source", text_or(f.source, "Not specified")},
      {"tags", f.tags.empty() ? std::string("None") : ptext::join(f.tags, ", ")},
      {"source_quote", source_quote.empty() ? std::string("Not available") : source_quote},
  });

  // The dots are added even when the statement is shorter than 60 characters.
  const std::string label = first_chars(f.statement, 60) + "...";
  emit("Elaborating: " + label, "elaboration_started", {{"finding_id", f.id}});

  Json reply = extract_json(llm_generate(prompt));
  // Nothing has been written to the finding yet, so an empty reply leaves it exactly as it was.
  // The caller still gets the finding back, and a batch goes on to the next one.
  if (is_empty_value(reply)) {
    emit("Elaboration failed for: " + label, "elaboration_failed", {{"finding_id", f.id}});
    return finding;
  }

  std::vector<std::string> parts;
  // The main text comes first and without a heading. Checking is_given before indexing matters
  // because operator[] on a mutable JSON object would insert a missing key.
  if (is_given(reply, "explanation")) parts.push_back(value_text(reply["explanation"]));
  elaboration::add_section(parts, reply, "significance", "Significance & Implications");
  elaboration::add_section(parts, reply, "methodology_notes", "Methodology");
  elaboration::add_section(parts, reply, "connections", "Connections");
  // Replaces any earlier explanation, and clears it when the reply gave none of the four parts.
  // Each section starts with two newlines and the join adds a third, so two blank lines separate
  // the parts.
  f.explanation = elaboration::joined_explanation(parts);
  f.reasoning = optional_text(reply, "reasoning");

  // Other metadata keys survive. The two lists fall back to empty arrays, while a missing
  // confidence rationale becomes null.
  elaboration::keep_review_notes(f.metadata, reply,
                                 {{"limitations", Json::array()}, {"follow_up_questions", Json::array()}});

  // Comes last because the event reports the length of the new explanation and whether reasoning
  // is present, both read from the finding.
  elaboration::emit_elaborated(*this, "Elaborated: " + label, "elaboration_complete", "finding_id", f);
  return finding;
}

std::vector<FindingPtr> FindingElaboratorAgent::elaborate_all(const std::vector<FindingPtr>& findings,
                                                              const ResearchContext* context, double min_confidence,
                                                              std::optional<int> max_findings) {
  // The threshold applies before the cap, and order is kept: confidences 0.9, 0.5 and 0.8 with a
  // minimum of 0.6 and a cap of 1 leave only the first, reported as total 1 and skipped 2. No
  // research question is passed on to elaborate() here.
  return elaboration::elaborate_batch(*this, findings, min_confidence, max_findings, BATCH_WORDS,
                                      [&](const FindingPtr& f) { return elaborate(f, context); });
}

std::vector<FindingPtr> FindingElaboratorAgent::process(const std::vector<FindingPtr>& findings,
                                                        ResearchContext* context) {
  return elaborate_all(findings, context);
}

// Throws before any event or model call, since plain text has no record to write the result into.
AgentOutput FindingElaboratorAgent::process(const std::string&, ResearchContext*) {
  throw std::invalid_argument("The finding elaborator works on findings, not on text");
}

}  // namespace velmora::sdk::agents
