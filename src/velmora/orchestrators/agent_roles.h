// What the orchestrators ask of each research agent, one small interface per role. The
// orchestrators fill every role with an adapter over the system's own agent; any member may be
// replaced by another implementation (a stand-in in tests, an agent program's own agent).
// Every call is synchronous.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "velmora/sdk/agents/run_event.h"
#include "velmora/sdk/llm/backend.h"
#include "velmora/sdk/structures/context.h"
#include "velmora/sdk/structures/nodes.h"

namespace velmora::orchestrators {

using Json = velmora::Json;
using sdk::structures::ChallengePtr;
using sdk::structures::FindingPtr;
using sdk::structures::HypothesisPtr;
using sdk::structures::ResearchContext;
using ChallengeSynthesisPtr = std::shared_ptr<sdk::structures::ChallengeSynthesis>;
// Challenge id -> the synthesis made for it in one call, in the order they were made.
using SynthesisMap = std::vector<std::pair<std::string, ChallengeSynthesisPtr>>;

class AnalyzerRole {
 public:
  virtual ~AnalyzerRole() = default;
  // The analysis mapping ("assertions", "clarifications", ...).
  virtual Json analyze(const std::string& data, ResearchContext& context) = 0;
};

class FindingExtractorRole {
 public:
  virtual ~FindingExtractorRole() = default;
  // The new findings, already added to the context.
  virtual std::vector<FindingPtr> extract(const std::string& data, ResearchContext& context, const Json& analysis) = 0;
};

class FindingElaboratorRole {
 public:
  virtual ~FindingElaboratorRole() = default;
  virtual std::vector<FindingPtr> elaborate_all(const std::vector<FindingPtr>& findings, ResearchContext& context,
                                                double min_confidence, int max_findings) = 0;
};

class EvaluatorRole {
 public:
  virtual ~EvaluatorRole() = default;
  // A mapping with at least "quality_score" (number) and "decision"; the score is recorded in
  // the context.
  virtual Json evaluate(ResearchContext& context) = 0;
};

class ChallengerRole {
 public:
  virtual ~ChallengerRole() = default;
  // Question texts about the findings.
  virtual std::vector<std::string> challenge(const std::vector<FindingPtr>& findings, ResearchContext& context) = 0;
};

class HypothesisGeneratorRole {
 public:
  virtual ~HypothesisGeneratorRole() = default;
  // The new hypotheses, already added to the context.
  virtual std::vector<HypothesisPtr> generate(ResearchContext& context) = 0;
};

class HypothesisElaboratorRole {
 public:
  virtual ~HypothesisElaboratorRole() = default;
  virtual HypothesisPtr elaborate(const HypothesisPtr& hypothesis, ResearchContext& context) = 0;
};

class ChallengeExtractorRole {
 public:
  virtual ~ChallengeExtractorRole() = default;
  // The new challenges, already added to the context.
  virtual std::vector<ChallengePtr> extract(const std::string& data, ResearchContext& context) = 0;
};

class ChallengeSpecifierRole {
 public:
  virtual ~ChallengeSpecifierRole() = default;
  // Sub-challenges of the challenge, not yet in the context.
  virtual std::vector<ChallengePtr> specify(const ChallengePtr& challenge, ResearchContext& context) = 0;
};

class ResolverRole {
 public:
  virtual ~ResolverRole() = default;
  // One attempt from the findings: a mapping with "confidence" and "solution", or anything
  // else (not accepted). The attempt is recorded on the challenge.
  virtual Json resolve(const ChallengePtr& challenge, const std::vector<FindingPtr>& findings,
                       ResearchContext& context) = 0;
};

class SynthesizerRole {
 public:
  virtual ~SynthesizerRole() = default;
  virtual SynthesisMap batch_synthesize(const std::vector<ChallengePtr>& challenges, ResearchContext& context,
                                        int iteration, bool force) = 0;
  virtual std::vector<std::string> get_resolution_candidates(const SynthesisMap& syntheses) = 0;
  virtual std::vector<std::string> get_decomposition_candidates(const SynthesisMap& syntheses) = 0;
};

class FocusedResolverRole {
 public:
  virtual ~FocusedResolverRole() = default;
  // Several attempts against the literature: a mapping with "resolved", "confidence",
  // "attempts" and "sources". A resolved challenge is already marked resolved.
  virtual Json resolve_with_focus(const ChallengePtr& challenge, ResearchContext& context,
                                  const std::vector<FindingPtr>& existing_findings) = 0;
};

// Adapters over the generation agents, each built with the backend and the run-event callback.
using LLMBackendPtr = std::shared_ptr<sdk::llm::LLMBackend>;
using sdk::agents::OnEvent;

std::unique_ptr<AnalyzerRole> make_analyzer(LLMBackendPtr llm, OnEvent on_event);
std::unique_ptr<FindingExtractorRole> make_extractor(LLMBackendPtr llm, OnEvent on_event);
std::unique_ptr<FindingElaboratorRole> make_elaborator(LLMBackendPtr llm, OnEvent on_event);
std::unique_ptr<EvaluatorRole> make_evaluator(LLMBackendPtr llm, OnEvent on_event, double quality_threshold);
std::unique_ptr<ChallengerRole> make_challenger(LLMBackendPtr llm, OnEvent on_event);
std::unique_ptr<HypothesisGeneratorRole> make_hypothesis_agent(LLMBackendPtr llm, OnEvent on_event);
std::unique_ptr<HypothesisElaboratorRole> make_hypothesis_expander(LLMBackendPtr llm, OnEvent on_event);

}  // namespace velmora::orchestrators
