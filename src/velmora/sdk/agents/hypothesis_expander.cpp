/*
 * Turns a short hypothesis record into an in-depth one with a single model request per record. The
 * record's fields fill the prompt, the JSON reply is split into an explanation, a reasoning chain,
 * a test and review notes, and these go back into the same shared object, so whoever holds that
 * pointer sees the new text. Batch calls go through the shared elaboration helpers, which call
 * back into elaborate for each chosen record. A start event precedes the request, and a failure or
 * completion event follows it.
 */
#include "velmora/sdk/agents/hypothesis_expander.h"

#include <stdexcept>

#include "platform/text.h"
#include "velmora/sdk/agents/elaboration.h"

namespace velmora::sdk::agents {

namespace ptext = velmora::platform::text;

namespace {

// Single braces mark the slots that elaborate fills by name, while doubled braces stand for
// literal braces in the JSON sample. A slot renamed here must be renamed in elaborate too, and so
// must a reply key that is read there.
constexpr std::string_view PROMPT = R"TEMPLATE(
You are a senior scientific researcher creating an in-depth elaboration of a research hypothesis.

RESEARCH CONTEXT:
{research_question}

HYPOTHESIS TO ELABORATE:
Statement: {statement}
Category: {category}
Confidence: {confidence}
Initial Rationale: {rationale}
Proposed Test: {test}
Tags: {tags}

ORIGINAL REASONING (from extraction - use as foundation):
{original_reasoning}

SUPPORTING EVIDENCE:
{evidence_text}

SOURCE CONTEXT:
{source_context}

KEY ASSUMPTIONS:
{key_assumptions}

YOUR TASK:
Create a comprehensive scientific elaboration of this hypothesis. Write as if explaining to a PhD-level researcher who needs to understand the full theoretical basis, experimental approach, and implications.

REQUIRED SECTIONS:

1. SCIENTIFIC EXPLANATION
Write a thorough explanation of this hypothesis. Include:
- The core prediction and why it matters
- The theoretical/mechanistic basis
- How this connects to existing scientific understanding
- The chain of logic from evidence to prediction
- NO LENGTH LIMIT - be as detailed as necessary

2. THEORETICAL FRAMEWORK
- What existing theories support this hypothesis
- The mechanistic pathway proposed
- Key molecular/cellular/systems-level details
- How this fits into the broader scientific paradigm

3. EXPERIMENTAL DESIGN
- Detailed test methodology (expand on proposed test)
- Key controls and comparisons needed
- Primary and secondary endpoints
- Statistical considerations
- Timeline and resource requirements

4. PREDICTIONS & OUTCOMES
- Specific predicted outcomes if hypothesis is TRUE
- Specific predicted outcomes if hypothesis is FALSE
- How to distinguish between competing explanations
- Quantitative predictions where possible

5. LIMITATIONS & CAVEATS
- Key assumptions that must hold
- Potential confounding factors
- Technical challenges
- Alternative interpretations of potential results

6. ALTERNATIVE HYPOTHESES
- Competing explanations for the same phenomena
- How to discriminate between alternatives
- Why this hypothesis is preferred (if applicable)

7. ENHANCED REASONING CHAIN
Step-by-step reasoning showing:
- How the hypothesis was derived from the evidence
- Key logical steps and their justification
- Assumptions made and their basis
- Why alternative interpretations were rejected

Output as JSON:
{{
    "explanation": "Full scientific explanation (multiple paragraphs, as detailed as needed)...",
    "theoretical_framework": "Mechanistic basis, theories, pathway details...",
    "experimental_design": "Detailed methodology, controls, endpoints, timeline...",
    "predictions": {{
        "if_true": "Expected outcomes if hypothesis is correct...",
        "if_false": "Expected outcomes if hypothesis is wrong...",
        "discriminating_tests": "How to distinguish between interpretations..."
    }},
    "limitations": ["Limitation 1", "Limitation 2", "Limitation 3"],
    "alternative_hypotheses": ["Alternative 1", "Alternative 2"],
    "reasoning": "1. Evidence states X. 2. This indicates Y because... 3. Therefore Z...",
    "confidence_rationale": "Why the confidence level is appropriate...",
    "follow_up_questions": ["Question 1", "Question 2", "Question 3"],
    "key_experiments": ["Experiment 1 description", "Experiment 2 description"],
    "risk_factors": ["Risk 1", "Risk 2"]
}}
)TEMPLATE";

constexpr const char* SYSTEM_PROMPT =
    "You are an expert scientific researcher and hypothesis developer.\n"
    "Your role is to create comprehensive, accurate, and insightful elaborations of research "
    "hypotheses.\n"
    "You write at a PhD level with technical precision but clear structure.\n"
    "You always consider the theoretical basis, experimental approach, predictions, and "
    "limitations.\n"
    "You connect hypotheses to broader scientific context and identify the most rigorous tests.";

using elaboration::present;
using elaboration::text_or;

// These batch event types differ from the ones elaborate emits itself, so a handler can tell the
// progress of a batch from that of a single record.
const elaboration::BatchWords BATCH_WORDS = {
    .plural = "hypotheses",
    .singular = "hypothesis",
    .started_type = "hypothesis_elaboration_batch_started",
    .updated_prefix = "Hypothesis elaborated: ",
    .updated_type = "hypothesis_updated",
    .record_key = "hypothesis",
    .complete_prefix = "Hypothesis elaboration complete: ",
    .complete_type = "hypothesis_elaboration_batch_complete",
};

// A list gives one bullet per item and a single value gives one bullet: ["A", "B"] becomes "- A"
// and "- B" on two lines, and "A" becomes "- A".
std::string key_assumptions_text(const Json& metadata) {
  // The check must stay ahead of the lookup below, because indexing a const JSON object cannot
  // insert a missing key.
  if (is_empty_value(metadata) || !is_given(metadata, "key_assumptions")) return "Not specified";
  const Json& assumptions = metadata["key_assumptions"];
  std::vector<std::string> lines;
  if (assumptions.is_array()) {
    for (const Json& a : assumptions) lines.push_back("- " + value_text(a));
  } else {
    lines.push_back("- " + value_text(assumptions));
  }
  return ptext::join(lines, "\n");
}

// The model may send predictions as an object or as plain text. Text goes whole under the heading,
// while an object gives one labelled line for each known key it holds, in a fixed order.
std::optional<std::string> predictions_part(const Json& reply) {
  if (!is_given(reply, "predictions")) return std::nullopt;
  const Json& predictions = reply["predictions"];
  if (!predictions.is_object()) return elaboration::section("Predictions", value_text(predictions));
  std::vector<std::string> lines;
  if (is_given(predictions, "if_true")) lines.push_back("If TRUE: " + value_text(predictions["if_true"]));
  if (is_given(predictions, "if_false")) {
    lines.push_back("If FALSE: " + value_text(predictions["if_false"]));
  }
  if (is_given(predictions, "discriminating_tests")) {
    lines.push_back("Discriminating tests: " + value_text(predictions["discriminating_tests"]));
  }
  // An object with none of the three known keys gives no section, rather than a heading with
  // nothing under it.
  if (lines.empty()) return std::nullopt;
  return elaboration::section("Predictions", ptext::join(lines, "\n"));
}

}  // namespace

std::string_view HypothesisExpanderAgent::default_prompt_template() const { return PROMPT; }

std::string HypothesisExpanderAgent::_get_default_system_prompt() const { return SYSTEM_PROMPT; }

// The pointer must not be null, since it is dereferenced at once. The same pointer comes back on
// success and on an empty reply, so a caller who needs to tell the two apart must watch the
// events.
HypothesisPtr HypothesisExpanderAgent::elaborate(const HypothesisPtr& hypothesis, const ResearchContext* context,
                                                 const std::optional<std::string>& research_question) {
  structures::Hypothesis& h = *hypothesis;
  std::string question = elaboration::research_question(research_question, context);

  // Lacking details are spelled out with words such as "Not specified", so the model is told that
  // they are unknown. The reasoning is sent as it stands now, so a repeated run also shows the
  // model the text of the earlier elaboration.
  std::string prompt = format_prompt({
      {"research_question", question},
      {"statement", h.statement},
      {"category", text_or(h.category, "unspecified")},
      {"confidence", h.confidence},
      {"rationale", text_or(h.rationale, "Not specified")},
      {"test", text_or(h.test, "Not specified")},
      {"tags", h.tags.empty() ? std::string("None") : ptext::join(h.tags, ", ")},
      {"original_reasoning", text_or(h.reasoning, "Not available from extraction")},
      {"evidence_text", text_or(h.evidence_text, "Not specified")},
      {"source_context", text_or(h.source_context, "Not available")},
      {"key_assumptions", key_assumptions_text(h.metadata)},
  });

  // The dots are added whatever the length, so a statement of ten characters also ends in "...".
  const std::string label = first_chars(h.statement, 60) + "...";
  emit("Elaborating hypothesis: " + label, "hypothesis_elaboration_started", {{"hypothesis_id", h.id}});

  Json reply = extract_json(llm_generate(prompt));
  // Nothing has been written to the record yet, so leaving here keeps its earlier explanation,
  // reasoning and test.
  if (is_empty_value(reply)) {
    emit("Elaboration failed for hypothesis: " + label, "hypothesis_elaboration_failed", {{"hypothesis_id", h.id}});
    return hypothesis;
  }

  // The order of these steps is the order of the final text: the explanation comes first without a
  // heading, then the framework, the design and the predictions. The result replaces an earlier
  // explanation instead of extending it.
  std::vector<std::string> parts;
  if (is_given(reply, "explanation")) parts.push_back(value_text(reply["explanation"]));
  elaboration::add_section(parts, reply, "theoretical_framework", "Theoretical Framework");
  elaboration::add_section(parts, reply, "experimental_design", "Experimental Design");
  if (auto part = predictions_part(reply)) parts.push_back(*part);
  h.explanation = elaboration::joined_explanation(parts);

  if (is_given(reply, "reasoning")) {
    std::string elaborated = value_text(reply["reasoning"]);
    // Earlier reasoning is kept in front of the new: "A" with a reply of "B" becomes "Original:
    // A", a blank line, then "Elaborated: B". A further run wraps that whole text again.
    h.reasoning = present(h.reasoning) ? "Original: " + *h.reasoning + "\n\nElaborated: " + elaborated : elaborated;
  }
  // A test that the record already has wins over the model's design, which still reaches the
  // reader through the explanation.
  if (is_given(reply, "experimental_design") && !present(h.test)) {
    h.test = value_text(reply["experimental_design"]);
  }

  // Each key is paired with an empty value of its own kind, a list or, for predictions, an object.
  // Predictions are thus used twice: as labelled lines in the explanation and as data here.
  elaboration::keep_review_notes(h.metadata, reply,
                                 {{"limitations", Json::array()},
                                  {"alternative_hypotheses", Json::array()},
                                  {"follow_up_questions", Json::array()},
                                  {"key_experiments", Json::array()},
                                  {"risk_factors", Json::array()},
                                  {"predictions", Json::object()}});

  // This must come last, because handlers run synchronously and receive the shared record, which
  // has to be complete by then.
  elaboration::emit_elaborated(*this, "Elaborated hypothesis: " + label, "hypothesis_elaboration_complete",
                               "hypothesis_id", h);
  return hypothesis;
}

// The callback passes no research question, so elaborate has only the context to take it from. It
// captures by reference and must not be kept beyond this call.
std::vector<HypothesisPtr> HypothesisExpanderAgent::elaborate_all(const std::vector<HypothesisPtr>& hypotheses,
                                                                  const ResearchContext* context, double min_confidence,
                                                                  std::optional<int> max_hypotheses) {
  return elaboration::elaborate_batch(*this, hypotheses, min_confidence, max_hypotheses, BATCH_WORDS,
                                      [&](const HypothesisPtr& h) { return elaborate(h, context); });
}

// Relies on the defaults of elaborate_all: a minimum confidence of 0.0 and no cap.
std::vector<HypothesisPtr> HypothesisExpanderAgent::process(const std::vector<HypothesisPtr>& hypotheses,
                                                            ResearchContext* context) {
  return elaborate_all(hypotheses, context);
}

// Throws before any request or event, so a wrong call leaves no trace in the run.
AgentOutput HypothesisExpanderAgent::process(const std::string&, ResearchContext*) {
  throw std::invalid_argument("The hypothesis expander works on hypotheses, not on text");
}

}  // namespace velmora::sdk::agents
