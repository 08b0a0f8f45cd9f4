// The second phase of a finding: one request per finding for its in-depth explanation, its
// reasoning chain and review notes, written into the same record.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "velmora/sdk/agents/base.h"

namespace velmora::sdk::agents {

class FindingElaboratorAgent : public BaseSwarmAgent {
 public:
  using BaseSwarmAgent::BaseSwarmAgent;
  using BaseSwarmAgent::process;

  SwarmRole role() const override { return SwarmRole::EXTRACTOR; }
  std::string_view default_prompt_template() const override;
  std::string _get_default_system_prompt() const override;

  // The same record, changed in place, or untouched when nothing was parsed from the reply.
  // The research question falls back to the context's goal, then to a fixed text.
  FindingPtr elaborate(const FindingPtr& finding, const ResearchContext* context = nullptr,
                       const std::optional<std::string>& research_question = std::nullopt);

  // Elaborates the findings of at least min_confidence, at most max_findings of them (absent or
  // 0: no cap), one after another; returns the selected records in order.
  std::vector<FindingPtr> elaborate_all(const std::vector<FindingPtr>& findings,
                                        const ResearchContext* context = nullptr, double min_confidence = 0.0,
                                        std::optional<int> max_findings = std::nullopt);

  // elaborate_all(findings, context).
  std::vector<FindingPtr> process(const std::vector<FindingPtr>& findings, ResearchContext* context = nullptr);
  // The agent works on findings, not text: refused with std::invalid_argument.
  AgentOutput process(const std::string& text, ResearchContext* context = nullptr) override;
};

}  // namespace velmora::sdk::agents
