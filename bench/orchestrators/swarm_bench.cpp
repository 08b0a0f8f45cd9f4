// What one normal swarm iteration costs. With the generation agents over the mock backend the
// time is the agents' (prompts, canned replies, reply parsing); with every role answered at once
// the time left is the orchestration itself, which must stay far below the agents' share.
//
// Anchors, measured in the same run with rounds interleaved: the whole iteration against the mock
// backend's own calls that one iteration makes (recorded once, then replayed on a fresh mock), so
// that the ratio is what the agents add around their model calls; the orchestration alone against
// the whole iteration, so that its ratio is the orchestration's share.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

#include "common/interleaved.h"
#include "velmora/orchestrators/swarm.h"
#include "velmora/sdk/llm/mock.h"

namespace {

using namespace velmora::orchestrators;
using velmora::Json;
using velmora::sdk::structures::Challenge;
using velmora::sdk::structures::Finding;
using velmora::sdk::structures::FindingFields;
using velmora::sdk::structures::Hypothesis;
namespace llm = velmora::sdk::llm;
namespace vb = velmora::bench;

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
  std::vector<FindingPtr> elaborate_all(const std::vector<FindingPtr>& findings, ResearchContext&, double,
                                        int) override {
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

llm::LLMConfig mock_config() {
  llm::LLMConfig config;
  config.provider = "mock";
  return config;
}

// The mock backend, keeping the prompts it is sent (from the worker pool too) while `recording`.
class RecordingBackend : public llm::LLMBackend {
 public:
  RecordingBackend() : llm::LLMBackend(mock_config()) { _initialized = true; }
  llm::LLMResponse generate(const std::string& prompt, const std::optional<std::string>& system,
                            std::optional<int> max_tokens, std::optional<double> temperature,
                            const llm::Options& options) override {
    if (recording) {
      std::lock_guard lock(mutex_);
      prompts.push_back(prompt);
    }
    return mock_.generate(prompt, system, max_tokens, temperature, options);
  }
  std::string class_name() const override { return "RecordingBackend"; }

  bool recording = false;
  std::vector<std::string> prompts;

 private:
  std::mutex mutex_;
  llm::MockLLMBackend mock_;
};

constexpr int kRounds = 15;

SwarmOrchestrator make_swarm(std::shared_ptr<llm::LLMBackend> backend) {
  return SwarmOrchestrator(std::move(backend), OrchestratorConfig{.quality_threshold = 0.9}, SwarmSettings{},
                           OrchestratorOptions{.on_event = [](const std::string&, const EventMetadata&) {}});
}

void answer_every_role_at_once(SwarmOrchestrator& swarm) {
  use_quick_challenge_roles(swarm);
  swarm.analyzer = std::make_unique<QuickAnalyzer>();
  swarm.extractor = std::make_unique<QuickExtractor>();
  swarm.elaborator = std::make_unique<QuickElaborator>();
  swarm.evaluator = std::make_unique<QuickEvaluator>();
  swarm.challenger = std::make_unique<QuickChallenger>();
  swarm.hypothesis_agent = std::make_unique<QuickHypotheses>();
  swarm.hypothesis_expander = std::make_unique<QuickExpander>();
}

// Seconds an iteration, over `iterations` iterations.
double iterate(SwarmOrchestrator& swarm, int iterations) {
  return vb::seconds_a_call(iterations, [&] {
    swarm.context = std::make_shared<ResearchContext>("How do cells age?");
    swarm.context->next_iteration();
    benchmark::DoNotOptimize(swarm._run_iteration(kData));
  });
}

// The whole iteration, every agent the system's own over the canned backend, against the same
// iteration's model calls alone.
void BM_SwarmNormalIterationMockBackend(benchmark::State& state) {
  auto backend = std::make_shared<RecordingBackend>();
  auto swarm = make_swarm(backend);
  backend->recording = true;
  iterate(swarm, 1);
  backend->recording = false;
  llm::MockLLMBackend mock;
  vb::Interleaved r;
  for (auto _ : state)
    r = vb::interleave(
        kRounds, [&] { return iterate(swarm, 20); },
        [&] {
          return vb::seconds_a_call(20, [&] {
            for (const auto& p : backend->prompts) benchmark::DoNotOptimize(mock.generate(p));
          });
        });
  vb::report(state, r, 1e6, "us");
  state.counters["model_calls"] = static_cast<double>(backend->prompts.size());
}
BENCHMARK(BM_SwarmNormalIterationMockBackend)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The orchestration alone (every role answers at once) against the whole iteration above.
void BM_SwarmNormalIterationOrchestrationOnly(benchmark::State& state) {
  auto whole = make_swarm(std::make_shared<llm::MockLLMBackend>());
  auto quick = make_swarm(std::make_shared<llm::MockLLMBackend>());
  answer_every_role_at_once(quick);
  vb::Interleaved r;
  for (auto _ : state)
    r = vb::interleave(
        kRounds, [&] { return iterate(quick, 200); }, [&] { return iterate(whole, 20); });
  vb::report(state, r, 1e6, "us");
}
BENCHMARK(BM_SwarmNormalIterationOrchestrationOnly)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
