#include "velmora/orchestrators/agent_roles.h"

#include "velmora/sdk/agents/agents.h"

namespace velmora::orchestrators {

namespace {

namespace agents = sdk::agents;

class Analyzer : public AnalyzerRole {
 public:
  Analyzer(LLMBackendPtr llm, OnEvent on_event) : agent_(std::move(llm), std::move(on_event)) {}
  Json analyze(const std::string& data, ResearchContext& context) override {
    return agent_.analyze(data, &context);
  }

 private:
  agents::AnalyzerAgent agent_;
};

class Extractor : public FindingExtractorRole {
 public:
  Extractor(LLMBackendPtr llm, OnEvent on_event) : agent_(std::move(llm), std::move(on_event)) {}
  std::vector<FindingPtr> extract(const std::string& data, ResearchContext& context,
                                  const Json& analysis) override {
    return agent_.extract(data, &context, analysis);
  }

 private:
  agents::ExtractorAgent agent_;
};

class Elaborator : public FindingElaboratorRole {
 public:
  Elaborator(LLMBackendPtr llm, OnEvent on_event) : agent_(std::move(llm), std::move(on_event)) {}
  std::vector<FindingPtr> elaborate_all(const std::vector<FindingPtr>& findings, ResearchContext& context,
                                        double min_confidence, int max_findings) override {
    return agent_.elaborate_all(findings, &context, min_confidence, max_findings);
  }

 private:
  agents::FindingElaboratorAgent agent_;
};

class Evaluator : public EvaluatorRole {
 public:
  Evaluator(LLMBackendPtr llm, OnEvent on_event, double quality_threshold)
      : agent_(std::move(llm), std::move(on_event), quality_threshold) {}
  Json evaluate(ResearchContext& context) override { return agent_.evaluate(context); }

 private:
  agents::EvaluatorAgent agent_;
};

class Challenger : public ChallengerRole {
 public:
  Challenger(LLMBackendPtr llm, OnEvent on_event) : agent_(std::move(llm), std::move(on_event)) {}
  std::vector<std::string> challenge(const std::vector<FindingPtr>& findings, ResearchContext& context) override {
    return agent_.challenge(findings, &context);
  }

 private:
  agents::ChallengerAgent agent_;
};

class HypothesisGenerator : public HypothesisGeneratorRole {
 public:
  HypothesisGenerator(LLMBackendPtr llm, OnEvent on_event) : agent_(std::move(llm), std::move(on_event)) {}
  std::vector<HypothesisPtr> generate(ResearchContext& context) override { return agent_.generate(context); }

 private:
  agents::HypothesisAgent agent_;
};

class HypothesisExpander : public HypothesisElaboratorRole {
 public:
  HypothesisExpander(LLMBackendPtr llm, OnEvent on_event) : agent_(std::move(llm), std::move(on_event)) {}
  HypothesisPtr elaborate(const HypothesisPtr& hypothesis, ResearchContext& context) override {
    return agent_.elaborate(hypothesis, &context);
  }

 private:
  agents::HypothesisExpanderAgent agent_;
};

}  // namespace

std::unique_ptr<AnalyzerRole> make_analyzer(LLMBackendPtr llm, OnEvent on_event) {
  return std::make_unique<Analyzer>(std::move(llm), std::move(on_event));
}
std::unique_ptr<FindingExtractorRole> make_extractor(LLMBackendPtr llm, OnEvent on_event) {
  return std::make_unique<Extractor>(std::move(llm), std::move(on_event));
}
std::unique_ptr<FindingElaboratorRole> make_elaborator(LLMBackendPtr llm, OnEvent on_event) {
  return std::make_unique<Elaborator>(std::move(llm), std::move(on_event));
}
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
