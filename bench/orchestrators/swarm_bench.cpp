// What one normal swarm iteration costs. With the generation agents over the mock backend the
// time is the agents' (prompts, canned replies, reply parsing); with every role answered at once
// the time left is the orchestration itself, which must stay far below the agents' share.
#include <benchmark/benchmark.h>

#include <memory>

#include "velmora/orchestrators/swarm.h"
#include "velmora/sdk/llm/mock.h"

namespace {

using namespace velmora::orchestrators;
using velmora::Json;
using velmora::sdk::structures::Challenge;
using velmora::sdk::structures::Finding;
using velmora::sdk::structures::FindingFields;
using velmora::sdk::structures::Hypothesis;

// Roles that answer at once with a small, fixed product, as fast as an agent can be.
struct QuickChallenges : ChallengeExtractorRole {
  std::vector<ChallengePtr> extract(const std::string&, ResearchContext& context) override {
    std::vector<ChallengePtr> out = {std::make_shared<Challenge>("Why does it hold?"),
                                     std::make_shared<Challenge>("Where does it fail?")};
    for (const auto& c : out) context.add_challenge(c);
    return out;
  }
};
struct QuickSpecifier : ChallengeSpecifierRole {
  std::vector<ChallengePtr> specify(const ChallengePtr&, ResearchContext&) override { return {}; }
};
struct QuickResolver : ResolverRole {
  Json resolve(const ChallengePtr&, const std::vector<FindingPtr>&, ResearchContext&) override {
    return Json{{"confidence", 0.2}};
  }
};
struct QuickSynthesizer : SynthesizerRole {
  SynthesisMap batch_synthesize(const std::vector<ChallengePtr>&, ResearchContext&, int, bool) override { return {}; }
  std::vector<std::string> get_resolution_candidates(const SynthesisMap&) override { return {}; }
  std::vector<std::string> get_decomposition_candidates(const SynthesisMap&) override { return {}; }
};
struct QuickFocus : FocusedResolverRole {
  Json resolve_with_focus(const ChallengePtr&, ResearchContext&, const std::vector<FindingPtr>&) override {
    return Json{{"resolved", false}};
  }
};
struct QuickAnalyzer : AnalyzerRole {
  Json analyze(const std::string&, ResearchContext&) override { return Json::object(); }
};
struct QuickExtractor : FindingExtractorRole {
  std::vector<FindingPtr> extract(const std::string&, ResearchContext& context, const Json&) override {
    std::vector<FindingPtr> out = {std::make_shared<Finding>(FindingFields{.statement = "A", .confidence = 0.8}),
                                   std::make_shared<Finding>(FindingFields{.statement = "B", .confidence = 0.6})};
    for (const auto& f : out) context.add_finding(f);
    return out;
  }
};
struct QuickElaborator : FindingElaboratorRole {
  std::vector<FindingPtr> elaborate_all(const std::vector<FindingPtr>& findings, ResearchContext&, double, int) override {
    for (const auto& f : findings) f->explanation = "because";
    return findings;
  }
};
struct QuickEvaluator : EvaluatorRole {
  Json evaluate(ResearchContext& context) override {
    context.add_quality_score(0.6);
    return Json{{"quality_score", 0.6}, {"decision", "continue"}};
  }
};
struct QuickChallenger : ChallengerRole {
  std::vector<std::string> challenge(const std::vector<FindingPtr>&, ResearchContext&) override {
    return {"Is it causal?"};
  }
};
struct QuickHypotheses : HypothesisGeneratorRole {
  std::vector<HypothesisPtr> generate(ResearchContext& context) override {
    auto h = std::make_shared<Hypothesis>("It is causal");
    context.add_hypothesis(h);
    return {h};
  }
};
struct QuickExpander : HypothesisElaboratorRole {
  HypothesisPtr elaborate(const HypothesisPtr& h, ResearchContext&) override { return h; }
};

void use_quick_challenge_roles(SwarmOrchestrator& swarm) {
  swarm.challenge_extractor = std::make_unique<QuickChallenges>();
  swarm.challenge_specifier = std::make_unique<QuickSpecifier>();
  swarm.resolution_agent = std::make_unique<QuickResolver>();
  swarm.synthesis_agent = std::make_unique<QuickSynthesizer>();
  swarm.focused_resolver = std::make_unique<QuickFocus>();
}

const std::string kData =
    "Senescent cells accumulate with age and secrete inflammatory factors; clearing them in mice "
    "extends healthy lifespan, while telomere attrition limits how often cells divide.";

void run_iterations(benchmark::State& state, SwarmOrchestrator& swarm) {
  for (auto _ : state) {
    swarm.context = std::make_shared<ResearchContext>("How do cells age?");
    swarm.context->next_iteration();
    benchmark::DoNotOptimize(swarm._run_iteration(kData));
  }
}

// The whole iteration, every agent the system's own over the canned backend.
void BM_SwarmNormalIterationMockBackend(benchmark::State& state) {
  SwarmOrchestrator swarm(std::make_shared<velmora::sdk::llm::MockLLMBackend>(), OrchestratorConfig{.quality_threshold = 0.9},
                          SwarmSettings{}, OrchestratorOptions{.on_event = [](const std::string&, const EventMetadata&) {}});
  run_iterations(state, swarm);
}
BENCHMARK(BM_SwarmNormalIterationMockBackend)->Unit(benchmark::kMicrosecond);

// The orchestration alone: every role answers at once.
void BM_SwarmNormalIterationOrchestrationOnly(benchmark::State& state) {
  SwarmOrchestrator swarm(std::make_shared<velmora::sdk::llm::MockLLMBackend>(), OrchestratorConfig{.quality_threshold = 0.9},
                          SwarmSettings{}, OrchestratorOptions{.on_event = [](const std::string&, const EventMetadata&) {}});
  use_quick_challenge_roles(swarm);
  swarm.analyzer = std::make_unique<QuickAnalyzer>();
  swarm.extractor = std::make_unique<QuickExtractor>();
  swarm.elaborator = std::make_unique<QuickElaborator>();
  swarm.evaluator = std::make_unique<QuickEvaluator>();
  swarm.challenger = std::make_unique<QuickChallenger>();
  swarm.hypothesis_agent = std::make_unique<QuickHypotheses>();
  swarm.hypothesis_expander = std::make_unique<QuickExpander>();
  run_iterations(state, swarm);
}
BENCHMARK(BM_SwarmNormalIterationOrchestrationOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
