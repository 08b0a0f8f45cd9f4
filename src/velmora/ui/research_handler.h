// The combined research handler: what an agent program hands to an orchestrator when it wants
// every run-event service from one object. It owns a progress reporter and a run recorder and
// chains them, so each event is first shown (and forwarded to the event system) and then
// recorded: iteration and phase written to the investigation, findings, challenges and
// hypotheses stored after their filters and the duplicate guard. Every other operation passes on
// to one of the two.
//
// The run recorder is reached through the RunRecorder interface and made by a RecorderFactory, so
// that this module does not depend on how records are stored.
//
//   ui::ResearchEventHandler handler({.driver = driver, .investigation_id = id}, make_recorder);
//   orchestrator.on_event = [&](const auto& m, const auto& md) { handler.on_event(m, md); };
//   ...
//   handler.mark_completed(ok);
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json.h"
#include "velmora/sdk/agents/run_event.h"
#include "velmora/sdk/dedup/embedding_runtime.h"
#include "velmora/sdk/structures/nodes.h"
#include "velmora/ui/progress_reporter.h"

namespace velmora::platform::neo4j {
class Driver;
}

namespace velmora::ui {

using sdk::structures::Challenge;
using sdk::structures::ChallengePtr;
using sdk::structures::Finding;
using sdk::structures::FindingPtr;
using sdk::structures::Hypothesis;
using sdk::structures::HypothesisPtr;

// A record filter: true when the record is to be saved, false when it is to be skipped.
template <class Record>
using FilterFunc = std::function<bool(const Record&)>;

// A language-model function: prompt text in, reply text out; may throw.
using LLMFunc = std::function<std::string(const std::string& prompt)>;

// A value handed to save() that is no record; it names the value's type.
struct UnknownItem {
  std::string type_name;
};

// One value for save(): a record, or what the caller gave instead.
using SaveItem = std::variant<FindingPtr, ChallengePtr, HypothesisPtr, UnknownItem>;

// What the combined handler needs of the run recorder.
class RunRecorder {
 public:
  virtual ~RunRecorder() = default;
  virtual void on_event(const std::string& message, const EventMetadata& metadata) = 0;
  virtual bool save(const SaveItem& item) = 0;
  virtual bool save_finding(const FindingPtr& finding) = 0;
  virtual bool save_challenge(const ChallengePtr& challenge) = 0;
  virtual bool save_hypothesis(const HypothesisPtr& hypothesis) = 0;
  // True when the graph recorded the end.
  virtual bool mark_completed(bool success) = 0;
  virtual void mark_paused() = 0;
  virtual void restore_state(const std::vector<FindingPtr>& findings, const std::vector<ChallengePtr>& challenges,
                             const std::vector<HypothesisPtr>& hypotheses, int iteration) = 0;
  virtual Json get_stats() = 0;
  virtual std::optional<Json> get_dedup_stats() = 0;
  virtual int saved_count() const = 0;
  virtual int skipped_count() const = 0;
};

// How the combined handler asks for its run recorder.
struct RecorderOptions {
  platform::neo4j::Driver* driver = nullptr;
  std::string investigation_id{};
  bool auto_save = true;
  bool verbose = true;
  FilterFunc<Finding> finding_filter{};
  FilterFunc<Challenge> challenge_filter{};
  FilterFunc<Hypothesis> hypothesis_filter{};
  // The workspace directory for the duplicate guard; none when duplicate detection is off.
  std::optional<std::filesystem::path> workspace_path{};
  bool dedup_enabled = true;
  LLMFunc llm_func{};
  // The handler's resolved workspace name, so that the recorder's graph events go to the same
  // workspace as the reporter's events.
  std::string workspace{};
  // The program's terminal, where the recorder's console lines go; none: nowhere.
  std::ostream* terminal = nullptr;
  // The program's standard error, where the duplicate guard's reports and the embedding model's
  // download notices go, and whether it is a terminal; none: the log alone.
  std::ostream* errors = nullptr;
  bool errors_terminal = false;
  // The bounds on the embedding model's download, from the program's configuration; none: the
  // model is taken from the cache alone.
  std::optional<sdk::dedup::HubLimits> hub_limits{};
};

using RecorderFactory = std::function<std::unique_ptr<RunRecorder>(const RecorderOptions&)>;

struct ResearchHandlerOptions {
  platform::neo4j::Driver* driver = nullptr;  // the agent program's; never closed here
  std::string investigation_id{};
  bool auto_save = true;
  bool use_loaders = true;
  bool verbose = true;  // the recorder's console lines only
  FilterFunc<Finding> finding_filter{};
  FilterFunc<Challenge> challenge_filter{};
  FilterFunc<Hypothesis> hypothesis_filter{};
  // A non-empty name; else VELMORA_WORKSPACE; else "default".
  std::optional<std::string> workspace{};
  bool emit_to_redis = true;
  std::string agent_name = "ResearchAgent";
  bool dedup_enabled = true;
  LLMFunc llm_func{};
  // The terminal of the agent program that runs the handler, where the reporter and the recorder
  // write their lines; none: they write none.
  std::ostream* terminal = nullptr;
  // The agent program's standard error, where the duplicate guard's reports and the embedding
  // model's download notices go, and whether it is a terminal (decided where the stream is
  // chosen); none: the log alone.
  std::ostream* errors = nullptr;
  bool errors_terminal = false;
  // The bounds on the embedding model's download, from the agent program's one read of its
  // configuration; none: the model is taken from the cache alone.
  std::optional<sdk::dedup::HubLimits> hub_limits{};
};

class ResearchEventHandler {
 public:
  // Resolves the workspace name; with duplicate detection on, checks that it is a plain
  // directory name and creates WORKSPACES_DIR/<name> when missing; then makes the recorder and
  // the reporter chained in front of it. Errors reach the caller (std::invalid_argument for a
  // workspace name that cannot be a directory, filesystem errors, the factory's errors).
  ResearchEventHandler(ResearchHandlerOptions options, const RecorderFactory& make_recorder);
  ResearchEventHandler(const ResearchEventHandler&) = delete;
  ResearchEventHandler& operator=(const ResearchEventHandler&) = delete;

  void on_event(const std::string& message, const EventMetadata& metadata);
  bool save(const SaveItem& item);
  bool save_finding(const FindingPtr& finding);
  bool save_challenge(const ChallengePtr& challenge);
  bool save_hypothesis(const HypothesisPtr& hypothesis);
  void stop();
  // True when the graph recorded the end.
  bool mark_completed(bool success = true);
  void mark_paused();
  void restore_state(const std::vector<FindingPtr>& findings = {}, const std::vector<ChallengePtr>& challenges = {},
                     const std::vector<HypothesisPtr>& hypotheses = {}, int iteration = 0);
  Json get_stats();
  std::optional<Json> get_dedup_stats();
  int saved_count() const;
  int skipped_count() const;

  std::string workspace;
  std::unique_ptr<RunRecorder> run_recorder;
  std::unique_ptr<ProgressEventHandler> ui_handler;
  std::string investigation_id{};
  bool auto_save;
};

std::unique_ptr<ResearchEventHandler> create_research_handler(ResearchHandlerOptions options,
                                                              const RecorderFactory& make_recorder);

// Whether a workspace name can name a directory of its own: not empty, not "." or "..", and free
// of "/" and NUL.
bool is_plain_directory_name(const std::string& name);

}  // namespace velmora::ui
