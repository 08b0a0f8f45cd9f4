// Critical questions about the research so far: questions that test the claims, look for edge
// cases, expose assumptions, suggest other explanations and name the evidence still needed.
// Returns plain texts; creates no records and leaves the context as it is.
#pragma once

#include <string>
#include <vector>

#include "velmora/sdk/agents/base.h"

namespace velmora::sdk::agents {

class ChallengerAgent : public BaseSwarmAgent {
 public:
  using BaseSwarmAgent::BaseSwarmAgent;

  SwarmRole role() const override { return SwarmRole::CHALLENGER; }
  std::string_view default_prompt_template() const override;
  std::string _get_default_system_prompt() const override;

  // At most five questions about the first five findings, exactly as the reply holds them;
  // announces their number.
  std::vector<std::string> challenge(const std::vector<FindingPtr>& findings, const ResearchContext* context = nullptr);

  // At most five questions about the first 1500 characters of a text; no event.
  std::vector<std::string> challenge_text(const std::string& text, const ResearchContext* context = nullptr);

  // Questions on the context's findings when it has any, else on the text.
  AgentOutput process(const std::string& text, ResearchContext* context = nullptr) override;
};

}  // namespace velmora::sdk::agents
