// The refinement loop: analyse the working text, extract findings from it, evaluate the run, and
// refine the text with what was learned, until the quality reaches the threshold, levels off
// (three qualities within 0.05) or the base stop test ends the run. Stores nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/orchestrators/agent_roles.h"
#include "velmora/orchestrators/base.h"
#include "velmora/sdk/quality/scoring.h"

namespace velmora::orchestrators {

struct LoopIterationResult {
  Json analysis = Json::object();
  std::vector<FindingPtr> findings;
  // The evaluator's quality score; a result without one counts as 0.
  std::optional<double> quality;
  Json evaluation = Json::object();
};

// Turns (data, iteration result, context) into the data of the next iteration.
using Refiner =
    std::function<std::string(const std::string& data, const LoopIterationResult& result, ResearchContext& context)>;

class LoopOrchestrator : public BaseOrchestrator {
 public:
  LoopOrchestrator(LLMBackendPtr llm, std::optional<OrchestratorConfig> config = std::nullopt,
                   Refiner refiner = nullptr, OrchestratorOptions options = {});

  OrchestratorResult run(const std::string& goal, const std::optional<std::string>& initial_data = std::nullopt,
                         ResearchContextPtr context = nullptr) override;

  void set_refiner(Refiner next) { refiner = std::move(next); }

  virtual LoopIterationResult _process_iteration(const std::string& data);
  std::string _refine(const std::string& data, const LoopIterationResult& iteration_result);
  // Appends the confident findings (last five), the first three clarifications and the first
  // three open challenges to the data.
  std::string _default_refiner(const std::string& data, const LoopIterationResult& iteration_result,
                               ResearchContext& context) const;

  std::unique_ptr<AnalyzerRole> analyzer;
  std::unique_ptr<FindingExtractorRole> extractor;
  std::unique_ptr<EvaluatorRole> evaluator;
  sdk::quality::QualityScorer quality_scorer;
  Refiner refiner;
};

}  // namespace velmora::orchestrators
