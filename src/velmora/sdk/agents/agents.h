// The research agents under one include: the analyzer defined here, the generation agents and
// the challenge agents. Orchestrators include this header; agents include only the base.
#pragma once

#include <string>

#include "velmora/sdk/agents/base.h"
#include "velmora/sdk/agents/challenger.h"
#include "velmora/sdk/agents/elaborator.h"
#include "velmora/sdk/agents/evaluator.h"
#include "velmora/sdk/agents/extractor.h"
#include "velmora/sdk/agents/hypothesis.h"
#include "velmora/sdk/agents/hypothesis_expander.h"
// The challenge agents (ChallengeExtractorAgent, ChallengeSpecifierAgent, ResolutionAgent,
// ChallengeSynthesisAgent, TargetedResolutionAgent) are included below by their modules.

namespace velmora::sdk::agents {

// Studies an iteration's input before findings are extracted from it: the claims it makes, what
// it assumes, how its ideas connect or conflict, and what stays unclear. Its "assertions" guide
// the extractor; its "clarifications" feed the loop orchestrator's refiner.
class AnalyzerAgent : public BaseSwarmAgent {
 public:
  using BaseSwarmAgent::BaseSwarmAgent;

  SwarmRole role() const override { return SwarmRole::ANALYZER; }
  std::string_view default_prompt_template() const override;
  std::string _get_default_system_prompt() const override;

  // The analysis mapping, always a mapping (empty when the reply holds none). One model call,
  // no event, no change to the context.
  Json analyze(const std::string& data, const ResearchContext* context = nullptr);

  // analyze(text, context).
  AgentOutput process(const std::string& text, ResearchContext* context = nullptr) override;
};

}  // namespace velmora::sdk::agents
