#include "velmora/orchestrators/loop.h"

#include <algorithm>
#include <utility>

#include "platform/text.h"
#include "velmora/sdk/agents/base.h"

namespace velmora::orchestrators {

LoopOrchestrator::LoopOrchestrator(LLMBackendPtr llm_, std::optional<OrchestratorConfig> config_, Refiner refiner_,
                                   OrchestratorOptions options)
    : BaseOrchestrator(std::move(llm_), config_, std::move(options)),
      analyzer(make_analyzer(llm, on_event)),
      extractor(make_extractor(llm, on_event)),
      evaluator(make_evaluator(llm, on_event, config.quality_threshold)),
      quality_scorer(config.quality_threshold),
      refiner(refiner_
                  ? std::move(refiner_)
                  : Refiner([this](const std::string& data, const LoopIterationResult& result,
                                   ResearchContext& context) { return _default_refiner(data, result, context); })) {}

OrchestratorResult LoopOrchestrator::run(const std::string& goal, const std::optional<std::string>& initial_data,
                                         ResearchContextPtr given) {
  const auto start = std::chrono::steady_clock::now();
  emit("Starting refinement loop: " + first_chars(goal, 100) + "...", "system");
  _begin_run(goal, std::move(given));
  std::string data = _first_data(goal, initial_data);
  int iterations = 0;
  std::vector<double> quality_history;

  while (_should_continue()) {
    ++iterations;
    context->next_iteration();
    emit("=== Iteration " + std::to_string(iterations) + " ===", "progress");
    const LoopIterationResult result = _process_iteration(data);
    const double quality = result.quality.value_or(0.0);
    quality_history.push_back(quality);
    emit("Iteration " + std::to_string(iterations) + " quality: " + whole_percent(quality), "progress");
    if (quality >= config.quality_threshold) {
      emit("Quality threshold reached!", "system");
      break;
    }
    if (quality_history.size() >= 3) {
      const auto last = quality_history.end() - 3;
      const auto [low, high] = std::minmax_element(last, quality_history.end());
      if (*high - *low < 0.05) {
        emit("Quality plateau detected, stopping", "system");
        break;
      }
    }
    data = _refine(data, result);
  }

  const double duration = seconds_since(start);
  const double final_quality = quality_history.empty() ? 0.0 : quality_history.back();
  OrchestratorResult result = _result_frame(goal);
  result.success = final_quality >= config.quality_threshold;
  result.iterations = iterations;
  result.quality_score = final_quality;
  result.duration_seconds = duration;
  result.metadata["quality_history"] = quality_history;
  result.metadata["converged"] = result.success;
  emit("Loop complete: " + std::to_string(iterations) + " iterations, " + whole_percent(final_quality) + " quality",
       "system");
  return result;
}

LoopIterationResult LoopOrchestrator::_process_iteration(const std::string& data) {
  LoopIterationResult result;
  emit("Analyzing...", "progress");
  result.analysis = analyzer->analyze(data, *context);
  emit("Extracting findings...", "progress");
  result.findings = extractor->extract(data, *context, result.analysis);
  emit("Evaluating quality...", "progress");
  const Json evaluation = evaluator->evaluate(*context);
  result.quality = evaluation.at("quality_score").get<double>();
  result.evaluation = evaluation;
  return result;
}

std::string LoopOrchestrator::_refine(const std::string& data, const LoopIterationResult& iteration_result) {
  return refiner(data, iteration_result, *context);
}

std::string LoopOrchestrator::_default_refiner(const std::string& data, const LoopIterationResult& iteration_result,
                                               ResearchContext& ctx) const {
  std::vector<std::string> additions;

  std::vector<FindingPtr> confident;
  for (const auto& f : ctx.findings_buffer) {
    if (f->confidence >= 0.7) confident.push_back(f);
  }
  if (!confident.empty()) {
    additions.push_back("Key findings so far:");
    const auto from = confident.size() > 5 ? confident.end() - 5 : confident.begin();
    for (auto it = from; it != confident.end(); ++it) additions.push_back("- " + (*it)->statement);
  }

  const Json& analysis = iteration_result.analysis;
  const Json clarifications =
      analysis.is_object() && analysis.contains("clarifications") ? analysis.at("clarifications") : Json::array();
  if (clarifications.is_array() && !clarifications.empty()) {
    additions.push_back("\nAreas needing clarification:");
    for (std::size_t i = 0; i < clarifications.size() && i < 3; ++i) {
      additions.push_back("- " + sdk::agents::value_text(clarifications[i]));
    }
  }

  const auto open = ctx.get_open_challenges();
  if (!open.empty()) {
    additions.push_back("\nOpen challenges:");
    for (std::size_t i = 0; i < open.size() && i < 3; ++i) additions.push_back("- " + open[i]->statement);
  }

  if (additions.empty()) return data;
  return data + "\n\n" + platform::text::join(additions, "\n");
}

}  // namespace velmora::orchestrators
