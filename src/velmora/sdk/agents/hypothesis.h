// Testable hypotheses from what a research run has established (its confident findings and
// resolved challenges) or from a raw text, each with its reasoning chain and audit data and
// marked for elaboration.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "velmora/sdk/agents/base.h"

namespace velmora::sdk::agents {

class HypothesisAgent : public BaseSwarmAgent {
 public:
  using BaseSwarmAgent::BaseSwarmAgent;

  SwarmRole role() const override { return SwarmRole::HYPOTHESIS; }
  std::string_view default_prompt_template() const override;
  std::string _get_default_system_prompt() const override;

  // Up to three hypotheses from the context; each is announced, then all are appended to the
  // context's hypothesis buffer, then one summary event is sent.
  std::vector<HypothesisPtr> generate(ResearchContext& context,
                                      const std::optional<std::string>& parent_id = std::nullopt,
                                      const std::optional<std::string>& parent_type = std::nullopt,
                                      double min_finding_confidence = 0.6);

  // Up to three hypotheses from a text; the context, when given, only lists its existing
  // hypotheses in the prompt and is not changed.
  std::vector<HypothesisPtr> generate_from_text(const std::string& text,
                                                const std::optional<std::string>& parent_id = std::nullopt,
                                                const std::optional<std::string>& parent_type = std::nullopt,
                                                const ResearchContext* context = nullptr);

  // generate(*context) with a context, else generate_from_text(text).
  AgentOutput process(const std::string& text, ResearchContext* context = nullptr) override;

  // One record from one reply item; no event, no other change.
  HypothesisPtr _create_hypothesis_from_item(const Json& item,
                                             const std::optional<std::string>& parent_id = std::nullopt,
                                             const std::optional<std::string>& parent_type = std::nullopt) const;

 private:
  std::vector<HypothesisPtr> hypotheses_from_reply(const std::string& prompt,
                                                   const std::optional<std::string>& parent_id,
                                                   const std::optional<std::string>& parent_type);
};

}  // namespace velmora::sdk::agents
