#include "velmora/orchestrators/base.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "velmora/core/agent_environment.h"
#include "platform/text.h"

namespace velmora::orchestrators {

namespace {

OrchestratorConfig settle_config(std::optional<OrchestratorConfig> given, const OrchestratorOptions& options) {
  OrchestratorConfig config = given.value_or(OrchestratorConfig{});
  if (options.max_iterations) config.max_iterations = *options.max_iterations;
  if (options.quality_threshold) config.quality_threshold = *options.quality_threshold;
  if (options.store_to_neo4j) config.store_to_neo4j = *options.store_to_neo4j;
  return config;
}

std::optional<std::string> settle_investigation_id(const std::optional<std::string>& given) {
  if (given && !given->empty()) return given;
  const char* env = std::getenv(core::agent_environment::kInvestigationId);
  if (env && *env) return std::string(env);
  return std::nullopt;
}

}  // namespace

std::vector<FindingPtr> OrchestratorResult::get_top_findings(std::size_t n) const {
  std::vector<FindingPtr> sorted = findings;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const FindingPtr& a, const FindingPtr& b) { return a->confidence > b->confidence; });
  if (sorted.size() > n) sorted.resize(n);
  return sorted;
}

BaseOrchestrator::BaseOrchestrator(LLMBackendPtr llm_, std::optional<OrchestratorConfig> config_,
                                   OrchestratorOptions options)
    : llm(std::move(llm_)),
      config(settle_config(config_, options)),
      on_event(std::move(options.on_event)),
      driver(options.driver),
      investigation_id(settle_investigation_id(options.investigation_id)) {}

BaseOrchestrator::~BaseOrchestrator() = default;

void BaseOrchestrator::emit(const std::string& message, const std::string& event_type, EventFields fields) const {
  if (!on_event) return;
  EventMetadata metadata;
  metadata.set("type", event_type);
  for (auto& [key, value] : fields) metadata.set(std::move(key), std::move(value));
  on_event(message, metadata);
}

ResearchContextPtr BaseOrchestrator::_create_context(const std::string& goal) const {
  return std::make_shared<ResearchContext>(goal);
}

double BaseOrchestrator::_get_quality_score() const {
  if (!context || context->quality_scores.empty()) return 0.0;
  return context->quality_scores.back();
}

bool BaseOrchestrator::_should_continue() {
  if (!context) return false;
  if (context->iteration >= config.max_iterations) return false;
  if (_get_quality_score() >= config.quality_threshold) return false;
  return true;
}

void BaseOrchestrator::_begin_run(const std::string& goal, ResearchContextPtr given) {
  context = given ? std::move(given) : _create_context(goal);
  context->current_node = tree->create_node(goal, sdk::structures::NodeType::ROOT_QUESTION);
}

std::string BaseOrchestrator::_first_data(const std::string& goal, const std::optional<std::string>& initial_data) {
  return initial_data && !initial_data->empty() ? *initial_data : goal;
}

OrchestratorResult BaseOrchestrator::_result_frame(const std::string& goal) const {
  OrchestratorResult result;
  result.goal = goal;
  result.findings = context->findings_buffer;
  result.challenges = context->challenges_buffer;
  result.hypotheses = context->hypotheses_buffer;
  result.tree = tree;
  return result;
}

std::string first_chars(const std::string& text, std::size_t n) { return platform::text::slice(text, 0, n); }

std::string whole_percent(double fraction) { return platform::text::percent(fraction, 0); }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace velmora::orchestrators
