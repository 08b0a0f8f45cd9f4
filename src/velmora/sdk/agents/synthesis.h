// The running assessment of each research challenge: what is established, what is missing and
// what contradicts, with a recommendation for the next step (continue_research,
// attempt_resolution, decompose or pause). Every synthesis is recorded on its challenge and
// announced; acting on the recommendation is the caller's business. Trigger rules hold a
// challenge back until enough new related findings or iterations have accumulated, since each
// synthesis costs one model request.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/sdk/agents/base.h"

namespace velmora::sdk::agents {

// Challenge id -> the synthesis made for it, in the order the challenges were synthesised.
using SynthesisMap = std::vector<std::pair<std::string, ChallengeSynthesisPtr>>;

class ChallengeSynthesisAgent : public BaseSwarmAgent {
 public:
  using Challenge = structures::Challenge;
  using BaseSwarmAgent::BaseSwarmAgent;

  static constexpr int DEFAULT_MIN_FINDINGS_FOR_SYNTHESIS = 3;
  static constexpr int DEFAULT_ITERATION_INTERVAL = 5;
  // The bar for a resolution attempt that the prompt states in words.
  static constexpr double CONFIDENCE_THRESHOLD_FOR_RESOLUTION = 0.7;

  // Related findings added since the latest synthesis that make a new one due, and the
  // iterations since it that do; the orchestrator sets both from its own settings.
  int MIN_FINDINGS_FOR_SYNTHESIS = DEFAULT_MIN_FINDINGS_FOR_SYNTHESIS;
  int ITERATION_INTERVAL = DEFAULT_ITERATION_INTERVAL;

  SwarmRole role() const override { return SwarmRole::SYNTHESIS_AGENT; }
  std::string_view default_prompt_template() const override;
  std::string _get_default_system_prompt() const override;

  // synthesize() of a new challenge whose statement is `text`, with the context's buffers.
  AgentOutput process(const std::string& text, ResearchContext* context = nullptr) override;

  // One synthesis of `challenge` from the run's findings and hypotheses (the related ones are
  // picked here), recorded on the challenge and announced. The context is not read.
  ChallengeSynthesisPtr synthesize(const ChallengePtr& challenge, const std::vector<FindingPtr>& findings,
                                   const std::vector<HypothesisPtr>& hypotheses = {},
                                   ResearchContext* context = nullptr, int iteration = 0);

  // Synthesises every challenge of the list that is not resolved and is due (or every one, with
  // force), then announces how many were.
  SynthesisMap batch_synthesize(const std::vector<ChallengePtr>& challenges, ResearchContext* context,
                                int iteration = 0, bool force = false);

  // Whether a new synthesis of the challenge is due at `iteration`.
  bool should_synthesize_challenge(const Challenge& challenge, const std::vector<FindingPtr>& findings,
                                   int iteration) const;
  bool _should_synthesize(const Challenge& challenge, const std::vector<FindingPtr>& findings, int iteration) const;

  // A record is related to a challenge when it names it as parent, or when it belongs to a
  // challenge at all. Input order kept.
  std::vector<FindingPtr> _get_related_findings(const Challenge& challenge,
                                                const std::vector<FindingPtr>& findings) const;
  std::vector<HypothesisPtr> _get_related_hypotheses(const Challenge& challenge,
                                                     const std::vector<HypothesisPtr>& hypotheses) const;

  std::string _format_findings(const std::vector<FindingPtr>& findings) const;
  std::string _format_hypotheses(const std::vector<HypothesisPtr>& hypotheses) const;
  std::string _format_previous_synthesis(const Challenge& challenge) const;

  // The ids whose synthesis recommends exactly "attempt_resolution" / "decompose", in order.
  std::vector<std::string> get_resolution_candidates(const SynthesisMap& syntheses) const;
  std::vector<std::string> get_decomposition_candidates(const SynthesisMap& syntheses) const;
};

}  // namespace velmora::sdk::agents
