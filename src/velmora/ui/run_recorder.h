// The run recorder: the persistence side of run-event handling in the agent process. It keeps
// the investigation's iteration, phase and status current in the graph, saves the findings,
// challenges and hypotheses that events carry (after the kind's filter and the duplicate guard)
// through GraphStorage, records challenge changes, counts what it saved, skipped and failed to
// save, prints a bracketed console line per save, and announces every stored node to the event
// system as a graph update.
//
// Modes: auto_save with or without filters (events are saved as they come), or manual
// (auto_save false: the agent program calls save*). Progress is tracked in every mode.
//
//   DataEventHandler recorder(driver, investigation_id);
//   orchestrator.on_event = [&](auto& m, auto& md) { recorder.on_event(m, md); };
//   ...
//   recorder.mark_completed(ok);
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "velmora/sdk/agents/run_event.h"
#include "velmora/sdk/dedup/duplicate_guard.h"
#include "velmora/sdk/storage/graph.h"
#include "velmora/ui/research_handler.h"

namespace velmora::core::events {
class EventSystem;
}

namespace velmora::ui {

using OnEvent = sdk::agents::OnEvent;

namespace run_recorder {
// Console level -> ANSI colour of the recorder's lines; levels without an entry print uncoloured.
// (The progress reporter has a table of its own.)
extern const std::map<std::string, std::string, std::less<>> COLORS;
}  // namespace run_recorder

// The status the recorder writes while a run goes on: the investigation is in progress, which
// stop-research and the lifecycle both know.
inline constexpr const char* RUN_IN_PROGRESS_STATUS = "in_progress";

class DataEventHandler : public RunRecorder {
 public:
  DataEventHandler(platform::neo4j::Driver& driver, std::string investigation_id, bool auto_save = true,
                   bool verbose = true, FilterFunc<Finding> finding_filter = {},
                   FilterFunc<Challenge> challenge_filter = {}, FilterFunc<Hypothesis> hypothesis_filter = {},
                   OnEvent chain = {}, std::optional<std::filesystem::path> workspace_path = std::nullopt,
                   bool dedup_enabled = true, sdk::dedup::LLMFunc llm_func = {},
                   std::optional<std::string> workspace = std::nullopt, bool emit_graph_events = true);
  // What the combined research handler asks for (its workspace name is already resolved).
  explicit DataEventHandler(const RecorderOptions& options);

  void on_event(const std::string& message, const EventMetadata& metadata) override;

  bool save(const SaveItem& item) override;
  bool save_finding(const FindingPtr& finding) override;
  bool save_challenge(const ChallengePtr& challenge) override;
  bool save_hypothesis(const HypothesisPtr& hypothesis) override;

  bool mark_completed(bool success = true) override;
  void mark_paused() override;
  void restore_state(const std::vector<FindingPtr>& findings = {}, const std::vector<ChallengePtr>& challenges = {},
                     const std::vector<HypothesisPtr>& hypotheses = {}, int iteration = 0) override;
  Json get_stats() override;
  std::optional<Json> get_dedup_stats() override;
  int saved_count() const override;
  int skipped_count() const override;

  // Created on first use while duplicate detection is on; nullptr when it is off or failed.
  sdk::dedup::DuplicateGuard* duplicate_guard();
  // Why no duplicates were looked for (turned off, a guard that could not be set up, or a guard
  // whose every check failed); nothing while detection works or has not been tried.
  std::optional<std::string> duplicate_detection_off() const;

  void _log(std::string_view level, const std::string& message) const;
  void _emit_graph_event(const std::string& event_type, const std::string& node_type, const Json& node_data);
  void _update_progress(const std::string& phase);
  // True for a progress update that was written; remembers a graph without the investigation.
  bool note_progress(sdk::storage::ProgressUpdate outcome);

  // The data events of auto-save mode.
  void _route_data_event(const std::string& type, const EventMetadata& metadata);
  void _auto_save_finding(const FindingPtr& finding);
  void _auto_save_challenge(const ChallengePtr& challenge);
  void _auto_save_hypothesis(const HypothesisPtr& hypothesis);
  bool _save_finding_internal(const Finding& finding);
  bool _save_challenge_internal(const Challenge& challenge, bool is_update = false);
  bool _save_hypothesis_internal(const Hypothesis& hypothesis);

  platform::neo4j::Driver* driver;
  std::string investigation_id;
  sdk::storage::GraphStorage storage;
  bool auto_save;
  bool verbose;
  // Where the recorder's console lines go (with verbose): the terminal of the program that runs
  // it, handed in by that program; none writes none.
  std::ostream* terminal = nullptr;
  // Where the duplicate guard's reports and the embedding model's download notices go: the
  // program's standard error, and whether it is a terminal; none: the log alone.
  std::ostream* errors = nullptr;
  bool errors_terminal = false;
  // The bounds on the embedding model's download; none: the model is taken from the cache alone.
  std::optional<sdk::dedup::HubLimits> hub_limits;
  OnEvent chain;
  std::string workspace;
  bool emit_graph_events;
  FilterFunc<Finding> finding_filter;
  FilterFunc<Challenge> challenge_filter;
  FilterFunc<Hypothesis> hypothesis_filter;
  int current_iteration = 0;
  std::string current_phase;
  // Where graph updates go; set at construction (nullptr without events). Tests may point it
  // at an event system of their own.
  core::events::EventSystem* _event_system = nullptr;

 private:
  std::optional<std::filesystem::path> _workspace_path;
  bool _dedup_enabled;
  sdk::dedup::LLMFunc _llm_func;
  std::unique_ptr<sdk::dedup::DuplicateGuard> _duplicate_guard;
  bool _investigation_missing = false;
  bool _dedup_setup_failed = false;
  // Distinct records ("<kind>:<id>") this recorder stored, and those the duplicate guard kept out
  // that were never stored: the counters above count save passes, which a re-saved record repeats.
  std::set<std::string> _stored_records, _kept_out_records;
  void note_stored(const char* kind, const std::string& id);
  void note_kept_out(const char* kind, const std::string& id);
  // The challenge as the run now holds it (status, sub-challenges, metadata), written over its
  // stored node; only a challenge that is in the graph already.
  void _store_challenge_state(const ChallengePtr& challenge);
  std::set<std::string> _saved_finding_ids, _saved_challenge_ids, _saved_hypothesis_ids;
  Json _stats;
};

// The factory the combined research handler uses for the real run recorder.
RecorderFactory run_recorder_factory();

// The combined research handler with the real run recorder. A workspace name that cannot be a
// directory of its own (empty, ".", "..", or holding "/") turns duplicate detection off with a
// warning instead of becoming a path.
std::unique_ptr<ResearchEventHandler> create_research_handler(ResearchHandlerOptions options);

}  // namespace velmora::ui
