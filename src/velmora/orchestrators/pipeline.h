// A research run as a fixed list of named steps, each a literature or web source, a research
// agent or a function, run once each in order. The first step receives the goal (or the starting
// data), every later one the previous step's output as text; a failing step is reported and
// passed over, the next one getting the same input.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "velmora/orchestrators/base.h"
#include "velmora/sdk/agents/base.h"
#include "velmora/sdk/sources/base.h"

namespace velmora::orchestrators {

using ChallengeSynthesisPtr = std::shared_ptr<sdk::structures::ChallengeSynthesis>;
using sdk::sources::SourceResult;

// One element of a list that a step returns.
using StepItem = std::variant<Json, FindingPtr, ChallengePtr, HypothesisPtr, ResearchNodePtr, SourceResult>;
using StepList = std::vector<StepItem>;

// What a step returns: nothing, a text, a JSON value (a mapping, a number, ...), a list or a record.
class StepValue {
 public:
  using Value = std::variant<std::monostate, std::string, Json, StepList, FindingPtr, ChallengePtr, HypothesisPtr,
                             ChallengeSynthesisPtr>;

  StepValue() = default;
  StepValue(std::string text) : value_(std::move(text)) {}
  StepValue(const char* text) : value_(std::string(text)) {}
  StepValue(Json json) : value_(std::move(json)) {}
  StepValue(StepList list) : value_(std::move(list)) {}
  StepValue(FindingPtr record) : value_(std::move(record)) {}
  StepValue(ChallengePtr record) : value_(std::move(record)) {}
  StepValue(HypothesisPtr record) : value_(std::move(record)) {}
  StepValue(ChallengeSynthesisPtr record) : value_(std::move(record)) {}

  const Value& value() const { return value_; }
  // The value as JSON, records in their dictionary form; nothing is null.
  Json to_json() const;

 private:
  Value value_;
};

// What a function step gives back: its value at once, or a value still being produced, which
// the pipeline waits for.
class StepReturn {
 public:
  template <class T>
  requires std::constructible_from<StepValue, T> StepReturn(T&& value) : value_(StepValue(std::forward<T>(value))) {}
  StepReturn(std::future<StepValue> pending) : value_(std::move(pending)) {}

  StepValue get();

 private:
  std::variant<StepValue, std::future<StepValue>> value_;
};

using StepFunction = std::function<StepReturn(const std::string& input, ResearchContext& context)>;

// A step's processor; an empty one (or a null source or agent) fails when its step runs.
using StepProcessor = std::variant<std::monostate, std::shared_ptr<sdk::sources::DataSource>,
                                   std::shared_ptr<sdk::agents::BaseSwarmAgent>, StepFunction>;

struct PipelineStep {
  std::string name;
  StepProcessor processor;
};

class PipelineOrchestrator : public BaseOrchestrator {
 public:
  PipelineOrchestrator(LLMBackendPtr llm, std::vector<PipelineStep> steps = {},
                       std::optional<OrchestratorConfig> config = std::nullopt, OrchestratorOptions options = {});

  void add_step(std::string name, StepProcessor processor);

  OrchestratorResult run(const std::string& goal, const std::optional<std::string>& initial_data = std::nullopt,
                         ResearchContextPtr context = nullptr) override;

  // Runs one step on its input. Throws std::invalid_argument for a processor of no known kind.
  StepValue _execute_step(const std::string& name, StepProcessor& processor, const std::string& data);
  // "- " and each item's statement (or content, or text form), one line per item.
  static std::string _list_to_text(const StepList& items);

  std::vector<PipelineStep> steps;
};

}  // namespace velmora::orchestrators
