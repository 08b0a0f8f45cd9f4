/*
 * Turns the run's buffered findings and challenges into one prompt, reads the model's reply as an
 * object and settles it into a final verdict. Control runs straight through evaluate: summaries,
 * prompt, reply, missing keys, quality, threshold, history, event. The order matters, because the
 * later steps rely on keys the earlier ones have put in place. The process method is a thin entry
 * to evaluate, while quick_evaluate works from the context's numbers alone and leaves the context
 * unchanged.
 */
#include "velmora/sdk/agents/evaluator.h"

#include <stdexcept>

#include "platform/log.h"
#include "platform/text.h"

namespace velmora::sdk::agents {

namespace ptext = velmora::platform::text;

namespace {

constexpr const char* MODULE = "velmora.sdk.agents.evaluator";
constexpr std::size_t LISTED = 10;
constexpr std::size_t STATEMENT_CHARS = 100;
constexpr std::size_t FOCUS_CHARS = 200;

constexpr std::string_view PROMPT = R"TEMPLATE(
Evaluate this research iteration:

FINDINGS:
{findings_summary}

CHALLENGES:
{challenges_summary}

RESEARCH GOAL: {goal}
CURRENT FOCUS: {current_focus}
ITERATION: {iteration}

Rate the following (0.0 to 1.0):
1. COMPLETENESS: How complete is the research coverage?
2. ACCURACY: How reliable are the findings?
3. NOVELTY: How novel are the discoveries?
4. PROGRESS: How much progress toward the goal?

Also determine:
- Should we continue or is quality sufficient?
- Are findings ready for storage?
- Should we generate hypotheses?

Output as JSON:
{{
    "completeness": 0.0-1.0,
    "accuracy": 0.0-1.0,
    "novelty": 0.0-1.0,
    "progress": 0.0-1.0,
    "quality_score": 0.0-1.0,
    "decision": "continue|complete",
    "ready_for_storage": true|false,
    "generate_hypothesis": true|false,
    "reasoning": "..."
}}
)TEMPLATE";

constexpr const char* SYSTEM_PROMPT =
    "You are a research quality evaluator. Your role is to assess\n"
    "the completeness, accuracy, novelty, and progress of research findings.\n"
    "Be objective and provide constructive evaluation.";

// The mean in evaluate divides by a fixed 4.0, so a key added or removed here needs that divisor
// changed too.
const char* const PARTIAL_SCORES[] = {"completeness", "accuracy", "novelty", "progress"};

// A score for arithmetic: a number as it is, a readable text converted, anything else the
// default 0.5 (with a warning), so that one odd reply value never ends the run.
double score_of(const Json& evaluation, const char* key) { return confidence_of(evaluation, key, 0.5, MODULE); }

}  // namespace

EvaluatorAgent::EvaluatorAgent(LLMBackendPtr llm, OnEvent on_event, double quality_threshold_)
    : BaseSwarmAgent(std::move(llm), std::move(on_event)), quality_threshold(quality_threshold_) {}

std::string_view EvaluatorAgent::default_prompt_template() const { return PROMPT; }

std::string EvaluatorAgent::_get_default_system_prompt() const { return SYSTEM_PROMPT; }

Json EvaluatorAgent::evaluate(ResearchContext& context) {
  std::vector<std::string> lines;
  // Takes the first ten in buffer order, not the ten most confident, and cuts each statement,
  // which bounds the prompt however long the run gets.
  for (std::size_t i = 0; i < context.findings_buffer.size() && i < LISTED; ++i) {
    const auto& f = *context.findings_buffer[i];
    lines.push_back("- [" + whole_percent(f.confidence) + "] " + first_chars(f.statement, STATEMENT_CHARS));
  }
  std::string findings_summary = lines.empty() ? "No findings yet" : ptext::join(lines, "\n");

  lines.clear();
  for (std::size_t i = 0; i < context.challenges_buffer.size() && i < LISTED; ++i) {
    const auto& c = *context.challenges_buffer[i];
    lines.push_back("- [" + std::string(structures::value(c.status)) + "] " +
                    first_chars(c.statement, STATEMENT_CHARS));
  }
  std::string challenges_summary = lines.empty() ? "No challenges identified" : ptext::join(lines, "\n");

  std::string focus = context.current_node ? first_chars(context.current_node->content, FOCUS_CHARS) : "N/A";

  std::string prompt = format_prompt({{"findings_summary", findings_summary},
                                      {"challenges_summary", challenges_summary},
                                      {"goal", context.global_goal},
                                      {"current_focus", focus},
                                      {"iteration", context.iteration}});
  Json evaluation = extract_dict(llm_generate(prompt));

  const std::pair<const char*, Json> defaults[] = {
      {"completeness", 0.5},
      {"accuracy", 0.5},
      {"novelty", 0.5},
      {"progress", 0.5},
      {"quality_score", 0.5},
      {"decision", "continue"},
      {"ready_for_storage", false},
      {"generate_hypothesis", false},
      {"reasoning", ""},
  };
  // Only absent keys are filled. A key the reply gave with a null or an odd value stays as it is,
  // which is why the decision and the scores are checked again below.
  for (const auto& [key, value] : defaults) {
    if (!evaluation.contains(key)) evaluation[key] = value;
  }
  // The orchestrators read the decision as text.
  if (!evaluation["decision"].is_string()) evaluation["decision"] = "continue";

  double quality = score_of(evaluation, "quality_score");
  // A quality of exactly 0.5, which is also the default, gives way to the mean of the partial
  // scores. With 0.8, 0.6, 0.4 and 0.7 the sum is 2.5 and the quality 0.625, enough for a
  // threshold of 0.6.
  if (quality == 0.5) {
    double sum = 0.0;
    for (const char* key : PARTIAL_SCORES) sum += score_of(evaluation, key);
    quality = sum / 4.0;
  }
  evaluation["quality_score"] = quality;

  // The threshold works one way: reaching it overrides the reply, but a lower quality leaves the
  // reply's own decision standing, so "complete" can also come from the model.
  if (quality >= quality_threshold) {
    evaluation["decision"] = "complete";
    evaluation["ready_for_storage"] = true;
  }
  context.add_quality_score(quality);

  // Read after the override so that the event carries the final decision; the text check above
  // keeps this conversion from throwing.
  const std::string decision = evaluation["decision"].get<std::string>();
  emit("Quality: " + whole_percent(quality) + ", Decision: " + decision, "validation",
       {{"quality", quality}, {"decision", decision}});
  return evaluation;
}

double EvaluatorAgent::quick_evaluate(const ResearchContext& context) const {
  if (context.findings_buffer.empty()) return 0.0;
  double sum = 0.0;
  for (const auto& f : context.findings_buffer) sum += f->confidence;
  double average = sum / static_cast<double>(context.findings_buffer.size());
  return (average + context.get_resolution_rate()) / 2.0;
}

AgentOutput EvaluatorAgent::process(const std::string&, ResearchContext* context) {
  if (!context) throw std::invalid_argument("The evaluator needs the run's research context");
  return evaluate(*context);
}

}  // namespace velmora::sdk::agents
