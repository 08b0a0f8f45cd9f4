// The contract every orchestrator of a research run follows: its settings, the record of a
// finished run, and the base that holds the backend, the settings, the run-event callback, the
// graph driver and the research tree, reports events, creates a run's context and answers the
// stop test asked before each iteration.
//
// Orchestrators run on the calling thread: `run` returns once the run is over, and every agent is
// called in turn, one after another.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "velmora/sdk/agents/run_event.h"
#include "velmora/sdk/llm/backend.h"
#include "velmora/sdk/structures/context.h"
#include "velmora/sdk/structures/nodes.h"
#include "velmora/sdk/structures/tree.h"

namespace velmora::platform::neo4j {
class Driver;
}

namespace velmora::orchestrators {

using Json = velmora::Json;
using sdk::agents::EventFields;
using sdk::agents::EventMetadata;
using sdk::agents::EventValue;
using sdk::agents::OnEvent;
using sdk::structures::ChallengePtr;
using sdk::structures::FindingPtr;
using sdk::structures::HypothesisPtr;
using sdk::structures::ResearchContext;
using sdk::structures::ResearchContextPtr;
using sdk::structures::ResearchNodePtr;
using sdk::structures::ResearchTree;
using sdk::structures::ResearchTreePtr;
using LLMBackendPtr = std::shared_ptr<sdk::llm::LLMBackend>;

struct OrchestratorConfig {
  int max_iterations = 10;
  double quality_threshold = 0.8;
  bool store_to_neo4j = true;
};

// The named options of every orchestrator's constructor. A setting given here overrides the
// same field of a configuration record given beside it.
struct OrchestratorOptions {
  OnEvent on_event{};
  // The shared graph connection; stays the caller's and must outlive the orchestrator.
  platform::neo4j::Driver* driver = nullptr;
  std::optional<int> max_iterations{};
  std::optional<double> quality_threshold{};
  std::optional<bool> store_to_neo4j{};
  // The investigation the run belongs to, under which stored research nodes are linked. Absent:
  // the agent environment's VELMORA_INVESTIGATION_ID, when set.
  std::optional<std::string> investigation_id{};
};

struct OrchestratorResult {
  std::string goal;
  bool success = false;
  int iterations = 0;
  double quality_score = 0.0;
  std::vector<FindingPtr> findings;
  std::vector<ChallengePtr> challenges;
  std::vector<HypothesisPtr> hypotheses;
  ResearchTreePtr tree;
  double duration_seconds = 0.0;
  Json metadata = Json::object();

  // At most n findings, the most confident first (equal confidences keep their order).
  std::vector<FindingPtr> get_top_findings(std::size_t n = 5) const;
};

class BaseOrchestrator {
 public:
  BaseOrchestrator(LLMBackendPtr llm, std::optional<OrchestratorConfig> config = std::nullopt,
                   OrchestratorOptions options = {});
  virtual ~BaseOrchestrator();
  BaseOrchestrator(const BaseOrchestrator&) = delete;
  BaseOrchestrator& operator=(const BaseOrchestrator&) = delete;

  // One research run on the goal; `initial_data` (when not empty) is processed instead of the
  // goal, and a given context is continued rather than a new one created.
  virtual OrchestratorResult run(const std::string& goal, const std::optional<std::string>& initial_data = std::nullopt,
                                 ResearchContextPtr context = nullptr) = 0;

  // One call of the callback with a flat metadata mapping: "type" first, then every field under
  // its own name. A field named "type" names the event in place of event_type. Without a
  // callback nothing happens; an exception of the callback reaches the caller.
  void emit(const std::string& message, const std::string& event_type = "info", EventFields fields = {}) const;

  // A new context for the goal; no node is created.
  ResearchContextPtr _create_context(const std::string& goal) const;
  // The latest quality the evaluator recorded in the context, 0.0 before the first.
  virtual double _get_quality_score() const;
  // Whether another iteration may start: a context, the iteration limit not reached, and the
  // quality below the threshold.
  virtual bool _should_continue();

  LLMBackendPtr llm;
  OrchestratorConfig config;
  OnEvent on_event;
  platform::neo4j::Driver* driver = nullptr;
  std::optional<std::string> investigation_id;
  // One tree for all runs of this orchestrator; each run adds its root question to it.
  ResearchTreePtr tree = std::make_shared<ResearchTree>();
  ResearchContextPtr context;

 protected:
  // The shared start of a run: `context` becomes the given one or a new one, and a root question
  // node for the goal is created in `tree` and made the context's current node.
  void _begin_run(const std::string& goal, ResearchContextPtr given);
  // What the first iteration or step works on: the starting data when given and not empty, else
  // the goal.
  static std::string _first_data(const std::string& goal, const std::optional<std::string>& initial_data);
  // A result with the goal, copies of the context's buffers and the tree filled in.
  OrchestratorResult _result_frame(const std::string& goal) const;
};

// Text helpers shared by the orchestrators' messages.

// The first n code points of text (all of it when shorter), never marked.
std::string first_chars(const std::string& text, std::size_t n);
// A fraction as a whole percentage, half to even: 0.734 -> "73%".
std::string whole_percent(double fraction);
// Seconds since a steady-clock start, with fractions.
double seconds_since(std::chrono::steady_clock::time_point start);

}  // namespace velmora::orchestrators
