// The challenge agents of a normal iteration: the extractor turns research text into a few
// specific, actionable challenges; the specifier breaks a broad challenge into narrower
// sub-challenges that point back to it; the resolution agent tries to answer a challenge in one
// model call from the findings and hypotheses at hand and records the attempt on it.
//
// None of them keeps state between calls or stores anything: they return records, change the
// challenge they are given, add to the context where said, and report through the run-event
// callback. Errors of the backend, of the records or of the callback reach the caller.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "velmora/sdk/agents/base.h"

namespace velmora::sdk::agents {

// The run's hypotheses as the resolution prompts show them: the first ten of the context's
// buffer, one "- [HYPOTHESIS 85%] statement (Category: c)" line each; "No hypotheses generated
// yet" without a context or hypotheses.
std::string hypotheses_listing(const ResearchContext* context);

class ChallengeExtractorAgent : public BaseSwarmAgent {
 public:
  using BaseSwarmAgent::BaseSwarmAgent;

  SwarmRole role() const override { return SwarmRole::CHALLENGE_EXTRACTOR; }
  std::string_view default_prompt_template() const override;
  std::string _get_default_system_prompt() const override;

  // extract(text, context).
  AgentOutput process(const std::string& text, ResearchContext* context = nullptr) override;

  // At most five challenges from the first 2000 characters of `text`, in reply order, each at
  // depth 0 and announced as it is built; with a context they are added to it afterwards.
  std::vector<ChallengePtr> extract(const std::string& text, ResearchContext* context = nullptr);
};

class ChallengeSpecifierAgent : public BaseSwarmAgent {
 public:
  using BaseSwarmAgent::BaseSwarmAgent;

  SwarmRole role() const override { return SwarmRole::CHALLENGE_SPECIFIER; }
  std::string_view default_prompt_template() const override;
  std::string _get_default_system_prompt() const override;

  // specify() of a new challenge whose statement is `text`.
  AgentOutput process(const std::string& text, ResearchContext* context = nullptr) override;

  // At most three sub-challenges one level below `challenge`, whose ids are appended to its
  // sub_challenges; an empty list when the model finds it specific enough. The context is
  // neither read nor changed: the caller decides which sub-challenges join the run.
  std::vector<ChallengePtr> specify(const ChallengePtr& challenge, ResearchContext* context = nullptr);
};

class ResolutionAgent : public BaseSwarmAgent {
 public:
  using BaseSwarmAgent::BaseSwarmAgent;

  SwarmRole role() const override { return SwarmRole::RESOLUTION_AGENT; }
  std::string_view default_prompt_template() const override;
  std::string _get_default_system_prompt() const override;

  // resolve() of a new challenge whose statement is `text`, with the context's findings.
  AgentOutput process(const std::string& text, ResearchContext* context = nullptr) override;

  // One attempt from the first ten findings and the context's first ten hypotheses. The reply
  // mapping, completed with defaults, is recorded on the challenge (which stamps it and moves
  // its status) and returned; at a confidence of 0.7 or more the resolution is announced and
  // recorded in the context.
  Json resolve(const ChallengePtr& challenge, const std::vector<FindingPtr>& findings,
               ResearchContext* context = nullptr);

  // resolve() for every open challenge of the list, in order: per challenge its id, its
  // statement, then the keys of its result.
  std::vector<Json> batch_resolve(const std::vector<ChallengePtr>& challenges, const std::vector<FindingPtr>& findings,
                                  ResearchContext* context = nullptr);

  // The confidence from which a challenge counts as resolved.
  static constexpr double RESOLUTION_THRESHOLD = 0.7;
};

}  // namespace velmora::sdk::agents
