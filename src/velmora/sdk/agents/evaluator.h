// The judge of one research iteration: four partial scores, an overall quality and a
// continue/complete decision from the language model, completed with fixed defaults, forced to
// "complete" at the agent's quality threshold and recorded in the run's quality history.
#pragma once

#include <string>

#include "velmora/sdk/agents/base.h"

namespace velmora::sdk::agents {

class EvaluatorAgent : public BaseSwarmAgent {
 public:
  explicit EvaluatorAgent(LLMBackendPtr llm, OnEvent on_event = nullptr, double quality_threshold = 0.6);

  SwarmRole role() const override { return SwarmRole::EVALUATOR; }
  std::string_view default_prompt_template() const override;
  std::string _get_default_system_prompt() const override;

  // The evaluation mapping: the reply's object with the nine keys completeness, accuracy,
  // novelty, progress, quality_score, decision, ready_for_storage, generate_hypothesis and
  // reasoning always present, quality_score always a number and decision always a text.
  // Appends the final quality to the context and sends one "validation" event.
  Json evaluate(ResearchContext& context);

  // (mean finding confidence + resolution rate) / 2 without a model call; 0.0 without findings.
  double quick_evaluate(const ResearchContext& context) const;

  // evaluate(*context); the text is not evaluated, so a call without a context is refused with
  // std::invalid_argument.
  AgentOutput process(const std::string& text, ResearchContext* context = nullptr) override;

  // Read afresh at every evaluation.
  double quality_threshold;
};

}  // namespace velmora::sdk::agents
