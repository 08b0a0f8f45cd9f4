/*
 * Adapts the SDK's research agents to the role interfaces that the orchestrators call. Each
 * factory builds an adapter that holds its own agent, and hands it back as a pointer to the role
 * alone, so callers do not depend on the agent's type. A call on the role goes straight to the
 * agent, with the caller's research context passed through, and the agent's result comes back
 * unchanged.
 */
#include "velmora/orchestrators/agent_roles.h"

#include <utility>

#include "velmora/sdk/agents/agents.h"

namespace velmora::orchestrators {

namespace {

namespace agents = sdk::agents;

// A role played by one SDK agent, built from the agent's own constructor arguments.
template <class Role, class Agent>
class PlayedBy : public Role {
 public:
  // Arguments are forwarded with their value category, so a pointer or callback moved in by a
  // factory is moved on to the agent. The adapters inherit this constructor through their
  // using-declarations; which arguments are valid depends on the agent's constructor alone.
  template <class... Args>
  explicit PlayedBy(Args&&... args) : agent_(std::forward<Args>(args)...) {}

 protected:
  // Held by value, so the agent lives exactly as long as its role; the roles' virtual destructors
  // make deletion through the interface destroy it too.
  Agent agent_;
};

class Analyzer : public PlayedBy<AnalyzerRole, agents::AnalyzerAgent> {
 public:
  using PlayedBy::PlayedBy;
  // The agent takes the context by pointer; the role's reference means it is not null here.
  Json analyze(const std::string& data, ResearchContext& context) override { return agent_.analyze(data, &context); }
};

class Extractor : public PlayedBy<FindingExtractorRole, agents::ExtractorAgent> {
 public:
  using PlayedBy::PlayedBy;
  std::vector<FindingPtr> extract(const std::string& data, ResearchContext& context, const Json& analysis) override {
    return agent_.extract(data, &context, analysis);
  }
};

class Elaborator : public PlayedBy<FindingElaboratorRole, agents::FindingElaboratorAgent> {
 public:
  using PlayedBy::PlayedBy;
  std::vector<FindingPtr> elaborate_all(const std::vector<FindingPtr>& findings, ResearchContext& context,
                                        double min_confidence, int max_findings) override {
    // Both limits are passed on as given; no filtering or capping of findings happens in this
    // adapter.
    return agent_.elaborate_all(findings, &context, min_confidence, max_findings);
  }
};

class Evaluator : public PlayedBy<EvaluatorRole, agents::EvaluatorAgent> {
 public:
  using PlayedBy::PlayedBy;
  // This agent takes the context by reference, so no address is taken.
  Json evaluate(ResearchContext& context) override { return agent_.evaluate(context); }
};

class Challenger : public PlayedBy<ChallengerRole, agents::ChallengerAgent> {
 public:
  using PlayedBy::PlayedBy;
  std::vector<std::string> challenge(const std::vector<FindingPtr>& findings, ResearchContext& context) override {
    return agent_.challenge(findings, &context);
  }
};

class HypothesisGenerator : public PlayedBy<HypothesisGeneratorRole, agents::HypothesisAgent> {
 public:
  using PlayedBy::PlayedBy;
  std::vector<HypothesisPtr> generate(ResearchContext& context) override { return agent_.generate(context); }
};

class HypothesisExpander : public PlayedBy<HypothesisElaboratorRole, agents::HypothesisExpanderAgent> {
 public:
  using PlayedBy::PlayedBy;
  HypothesisPtr elaborate(const HypothesisPtr& hypothesis, ResearchContext& context) override {
    return agent_.elaborate(hypothesis, &context);
  }
};

}  // namespace

// The factories take the backend and callback by value and move them on, so a caller that keeps
// its own copy of the shared pointer shares the backend with the role.
std::unique_ptr<AnalyzerRole> make_analyzer(LLMBackendPtr llm, OnEvent on_event) {
  return std::make_unique<Analyzer>(std::move(llm), std::move(on_event));
}
std::unique_ptr<FindingExtractorRole> make_extractor(LLMBackendPtr llm, OnEvent on_event) {
  return std::make_unique<Extractor>(std::move(llm), std::move(on_event));
}
std::unique_ptr<FindingElaboratorRole> make_elaborator(LLMBackendPtr llm, OnEvent on_event) {
  return std::make_unique<Elaborator>(std::move(llm), std::move(on_event));
}
// The threshold goes last because the arguments reach the agent's constructor in this order.
std::unique_ptr<EvaluatorRole> make_evaluator(LLMBackendPtr llm, OnEvent on_event, double quality_threshold) {
  return std::make_unique<Evaluator>(std::move(llm), std::move(on_event), quality_threshold);
}
std::unique_ptr<ChallengerRole> make_challenger(LLMBackendPtr llm, OnEvent on_event) {
  return std::make_unique<Challenger>(std::move(llm), std::move(on_event));
}
std::unique_ptr<HypothesisGeneratorRole> make_hypothesis_agent(LLMBackendPtr llm, OnEvent on_event) {
  return std::make_unique<HypothesisGenerator>(std::move(llm), std::move(on_event));
}
std::unique_ptr<HypothesisElaboratorRole> make_hypothesis_expander(LLMBackendPtr llm, OnEvent on_event) {
  return std::make_unique<HypothesisExpander>(std::move(llm), std::move(on_event));
}

}  // namespace velmora::orchestrators
