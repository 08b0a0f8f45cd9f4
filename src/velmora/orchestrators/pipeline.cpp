#include "velmora/orchestrators/pipeline.h"

#include <utility>

#include "platform/log.h"
#include "platform/text.h"

namespace velmora::orchestrators {

namespace {

using sdk::agents::value_text;

auto logger() { return platform::log::logger("velmora.orchestrators.pipeline"); }

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

Json source_result_json(const SourceResult& r) {
  Json out = Json::object();
  out["title"] = r.title ? Json(*r.title) : Json(nullptr);
  out["content"] = r.content ? Json(*r.content) : Json(nullptr);
  out["url"] = r.url;
  out["source"] = r.source;
  out["authors"] = r.authors;
  out["metadata"] = r.metadata;
  return out;
}

Json item_json(const StepItem& item) {
  return std::visit(
      Overloaded{[](const Json& j) { return j; }, [](const SourceResult& r) { return source_result_json(r); },
                 [](const auto& record) { return record ? record->to_dict() : Json(nullptr); }},
      item);
}

// The line text of a mapping: its statement, else its content, else the whole mapping.
std::string mapping_line(const Json& mapping) {
  for (const char* key : {"statement", "content"}) {
    if (mapping.contains(key)) return value_text(mapping.at(key));
  }
  return value_text(mapping);
}

std::string item_line(const StepItem& item) {
  return std::visit(Overloaded{[](const Json& j) { return j.is_object() ? mapping_line(j) : value_text(j); },
                               [](const SourceResult& r) { return r.content.value_or(""); },
                               [](const ResearchNodePtr& node) { return node ? node->content : std::string(); },
                               [](const auto& record) { return record ? record->statement : std::string(); }},
                    item);
}

StepValue from_agent_output(sdk::agents::AgentOutput output) {
  return std::visit(Overloaded{[](std::string text) { return StepValue(std::move(text)); },
                               [](Json json) { return StepValue(std::move(json)); },
                               [](ChallengeSynthesisPtr record) { return StepValue(std::move(record)); },
                               [](const std::vector<std::string>& texts) {
                                 StepList list;
                                 for (const auto& t : texts) list.emplace_back(Json(t));
                                 return StepValue(std::move(list));
                               },
                               [](const auto& records) {
                                 StepList list(records.begin(), records.end());
                                 return StepValue(std::move(list));
                               }},
                    std::move(output));
}

std::string processor_type(const StepProcessor& processor) {
  return std::visit(
      Overloaded{[](const std::monostate&) { return std::string("none"); },
                 [](const std::shared_ptr<sdk::sources::DataSource>&) { return std::string("null source"); },
                 [](const std::shared_ptr<sdk::agents::BaseSwarmAgent>&) { return std::string("null agent"); },
                 [](const StepFunction&) { return std::string("empty function"); }},
      processor);
}

// The next step's input from a step's value; nullopt keeps the current input.
std::optional<std::string> next_input(const StepValue& value) {
  return std::visit(Overloaded{[](const std::string& text) -> std::optional<std::string> { return text; },
                               [](const StepList& list) -> std::optional<std::string> {
                                 return PipelineOrchestrator::_list_to_text(list);
                               },
                               [](const Json& json) -> std::optional<std::string> {
                                 if (json.is_string()) return json.get<std::string>();
                                 if (json.is_object()) return value_text(json);
                                 if (json.is_array()) {
                                   StepList list(json.begin(), json.end());
                                   return PipelineOrchestrator::_list_to_text(list);
                                 }
                                 return std::nullopt;
                               },
                               [](const auto&) -> std::optional<std::string> { return std::nullopt; }},
                    value.value());
}

}  // namespace

Json StepValue::to_json() const {
  return std::visit(
      Overloaded{[](const std::monostate&) { return Json(nullptr); },
                 [](const std::string& text) { return Json(text); }, [](const Json& json) { return json; },
                 [](const StepList& list) {
                   Json out = Json::array();
                   for (const auto& item : list) out.push_back(item_json(item));
                   return out;
                 },
                 [](const auto& record) { return record ? record->to_dict() : Json(nullptr); }},
      value_);
}

StepValue StepReturn::get() {
  if (auto* pending = std::get_if<std::future<StepValue>>(&value_)) return pending->get();
  return std::get<StepValue>(value_);
}

PipelineOrchestrator::PipelineOrchestrator(LLMBackendPtr llm_, std::vector<PipelineStep> steps_,
                                           std::optional<OrchestratorConfig> config_, OrchestratorOptions options)
    : BaseOrchestrator(std::move(llm_), config_, std::move(options)), steps(std::move(steps_)) {}

void PipelineOrchestrator::add_step(std::string name, StepProcessor processor) {
  steps.push_back({std::move(name), std::move(processor)});
}

OrchestratorResult PipelineOrchestrator::run(const std::string& goal, const std::optional<std::string>& initial_data,
                                             ResearchContextPtr given) {
  const auto start = std::chrono::steady_clock::now();
  emit("Starting pipeline: " + first_chars(goal, 100) + "...", "system");
  _begin_run(goal, std::move(given));
  std::string data = _first_data(goal, initial_data);
  Json step_results = Json::object();
  std::vector<std::string> names;
  for (const auto& step : steps) names.push_back(step.name);

  const std::size_t n = steps.size();
  for (std::size_t i = 0; i < n; ++i) {
    PipelineStep& step = steps[i];
    emit("Step " + std::to_string(i + 1) + "/" + std::to_string(n) + ": " + step.name, "progress");
    try {
      const StepValue value = _execute_step(step.name, step.processor, data);
      step_results[step.name] = value.to_json();
      if (auto next = next_input(value)) data = std::move(*next);
    } catch (const std::exception& e) {
      const std::string line = "Step " + step.name + " failed: " + e.what();
      logger()->error("{}", line);
      emit(line, "error");
    }
  }

  const std::optional<double> average = context->get_average_quality();
  const double quality = average && *average != 0.0 ? *average : 0.5;
  const double duration = seconds_since(start);
  OrchestratorResult result = _result_frame(goal);
  result.success = true;
  result.iterations = static_cast<int>(steps.size());
  result.quality_score = quality;
  result.duration_seconds = duration;
  result.metadata["steps"] = names;
  result.metadata["step_results"] = std::move(step_results);
  emit("Pipeline complete: " + std::to_string(result.findings.size()) + " findings", "system");
  return result;
}

StepValue PipelineOrchestrator::_execute_step(const std::string& name, StepProcessor& processor,
                                              const std::string& data) {
  if (auto* source = std::get_if<std::shared_ptr<sdk::sources::DataSource>>(&processor); source && *source) {
    std::vector<std::string> blocks;
    for (const auto& r : (*source)->search(data, 5)) {
      blocks.push_back("Title: " + r.title.value_or("") + "\nContent: " + r.content.value_or(""));
    }
    return StepValue(platform::text::join(blocks, "\n\n"));
  }
  if (auto* agent = std::get_if<std::shared_ptr<sdk::agents::BaseSwarmAgent>>(&processor); agent && *agent) {
    return from_agent_output((*agent)->process(data, context.get()));
  }
  if (auto* function = std::get_if<StepFunction>(&processor); function && *function) {
    return (*function)(data, *context).get();
  }
  throw std::invalid_argument("Unknown processor type for step " + name + ": " + processor_type(processor));
}

std::string PipelineOrchestrator::_list_to_text(const StepList& items) {
  std::vector<std::string> lines;
  for (const auto& item : items) lines.push_back("- " + item_line(item));
  return platform::text::join(lines, "\n");
}

}  // namespace velmora::orchestrators
