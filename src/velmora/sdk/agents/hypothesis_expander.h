// The second phase of a hypothesis: one request per hypothesis for its in-depth explanation
// (theoretical framework, experimental design, predictions), an enhanced reasoning chain and
// review notes, written into the same record.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "velmora/sdk/agents/base.h"

namespace velmora::sdk::agents {

class HypothesisExpanderAgent : public BaseSwarmAgent {
 public:
  using BaseSwarmAgent::BaseSwarmAgent;
  using BaseSwarmAgent::process;

  SwarmRole role() const override { return SwarmRole::HYPOTHESIS; }
  std::string_view default_prompt_template() const override;
  std::string _get_default_system_prompt() const override;

  // The same record, changed in place, or untouched when nothing was parsed from the reply.
  HypothesisPtr elaborate(const HypothesisPtr& hypothesis, const ResearchContext* context = nullptr,
                          const std::optional<std::string>& research_question = std::nullopt);

  // Expands the hypotheses of at least min_confidence, at most max_hypotheses of them (absent
  // or 0: no cap), one after another; returns the selected records in order.
  std::vector<HypothesisPtr> elaborate_all(const std::vector<HypothesisPtr>& hypotheses,
                                           const ResearchContext* context = nullptr, double min_confidence = 0.0,
                                           std::optional<int> max_hypotheses = std::nullopt);

  // elaborate_all(hypotheses, context).
  std::vector<HypothesisPtr> process(const std::vector<HypothesisPtr>& hypotheses, ResearchContext* context = nullptr);
  // The agent works on hypotheses, not text: refused with std::invalid_argument.
  AgentOutput process(const std::string& text, ResearchContext* context = nullptr) override;
};

}  // namespace velmora::sdk::agents
