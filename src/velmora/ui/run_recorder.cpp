/*
 * Turns the events of a research run into graph writes, console lines, graph events and counters.
 * on_event writes iteration and phase changes as progress and, with auto_save on, routes the other
 * types to the save methods or to direct challenge updates. A new record passes the saved-id check
 * and its filter, then the duplicate guard, then storage; only after storage accepts it are the id
 * sets, counters, graph event and guard store updated. For a resumed run, restore_state has to
 * come before the first event, or records already stored are taken as new. The factory at the end
 * plugs this recorder into the combined handler.
 */
#include "velmora/ui/run_recorder.h"

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <utility>

#include "platform/log.h"
#include "platform/text.h"
#include "platform/time.h"
#include "velmora/core/events.h"
#include "velmora/core/agent_environment.h"
#include "velmora/sdk/agents/base.h"

namespace velmora::ui {

namespace text = platform::text;
namespace structures = sdk::structures;
using sdk::agents::EventValue;

// The comparator std::less<> lets _log look up a string_view without building a string. Levels
// used below but absent here, such as "elaborate", "synthesis" and "status", print without colour.
// The "reset" entry must stay, since _log reads it with at(), which throws when the key is
// missing.
const std::map<std::string, std::string, std::less<>> run_recorder::COLORS = {
    {"save", "\x1b[90m"},    {"skip", "\x1b[90m"},      {"error", "\x1b[91m"},
    {"success", "\x1b[92m"}, {"discovery", "\x1b[93m"}, {"reset", "\x1b[0m"},
};

namespace {

auto logger() { return platform::log::logger("velmora.ui.run_recorder"); }

// bump and the count methods read these keys as numbers without checking that they exist, so a new
// counter has to be added here first.
Json fresh_stats() {
  Json s = Json::object();
  for (const char* key : {"findings_saved", "findings_skipped", "challenges_saved", "challenges_skipped",
                          "hypotheses_saved", "hypotheses_skipped", "errors"})
    s[key] = 0;
  return s;
}

void bump(Json& stats, const char* key) { stats[key] = stats[key].get<long long>() + 1; }

std::string now_text() { return structures::iso_text(platform::time::now()); }

// An unset text becomes null instead of leaving the key out, so the node data has the same keys
// for each record of a kind.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Python's str[:n] + "...": the dots follow whether or not anything was cut.
std::string cut(const std::string& s, std::size_t n) { return text::slice(s, 0, n) + "..."; }

// This has to follow the same rule as the handler's own workspace lookup: create_research_handler
// below checks the name found here, while the handler's constructor resolves it again for itself.
std::string resolve_workspace(const std::optional<std::string>& given) {
  if (given && !given->empty()) return *given;
  if (const char* env = std::getenv(core::agent_environment::kWorkspace)) return env;
  return "default";
}

// Whether a payload entry is there and not empty, null, false or zero.
bool present(const EventValue* v) {
  if (!v) return false;
  // A JSON value is judged by its type: null, false, 0, "", [] and {} all count as not present,
  // while "0" is a text that is not empty and does count.
  if (const Json* j = v->json()) {
    if (j->is_null()) return false;
    if (j->is_boolean()) return j->get<bool>();
    if (j->is_number()) return j->get<double>() != 0.0;
    if (j->is_string() || j->is_array() || j->is_object()) return !j->empty();
    return true;
  }
  // The other kinds of payload are pointers to records, and a null pointer counts as not present.
  return std::visit(
      [](const auto& p) -> bool {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, Json>)
          return true;
        else
          return p != nullptr;
      },
      v->value());
}

// Payload entries read by their type, so that a value the model gave in another shape (nothing,
// a number for a text, a text for a number) takes the default instead of ending the event.
std::string text_entry(const Json& v, const std::string& fallback) {
  if (v.is_string()) return v.get<std::string>();
  // A number or boolean is turned into text; null, arrays and objects fall through to the
  // fallback.
  if (v.is_number() || v.is_boolean()) return sdk::agents::value_text(v);
  return fallback;
}

double number_entry(const Json& v, double fallback) {
  // A boolean is refused before the conversion, so true cannot pass as the number 1. NaN and the
  // infinities give the fallback as well.
  if (v.is_boolean()) return fallback;
  const auto d = sdk::agents::to_number(v);
  return d && std::isfinite(*d) ? *d : fallback;
}

// A number within the int range, its fraction cut; anything else gives the fallback.
int int_entry(const Json& v, int fallback) {
  const double d = number_entry(v, fallback);
  // The range is tested before the cast because converting a double outside the int range is
  // undefined behaviour. With a 32-bit int, 3.9 gives 3 and -2.7 gives -2, while 3000000000 gives
  // the fallback.
  if (d < std::numeric_limits<int>::min() || d > std::numeric_limits<int>::max()) return fallback;
  return static_cast<int>(d);
}

bool truthy_entry(const Json& v) { return !sdk::agents::is_empty_value(v); }

Json finding_node_data(const Finding& f) {
  Json d = Json::object();
  d["id"] = f.id;
  d["statement"] = f.statement;
  d["confidence"] = f.confidence;
  d["parent_id"] = opt(f.parent_id);
  d["parent_type"] = opt(f.parent_type);
  d["challenge_ids"] = Json::array();
  d["explanation"] = opt(f.explanation);
  d["reasoning"] = opt(f.reasoning);
  d["tags"] = f.tags;
  d["sources"] = f.sources;
  d["evidence"] = opt(f.evidence);
  d["source_context"] = opt(f.source_context);
  d["category"] = f.category;
  return d;
}

// An update carries only id, statement, status, priority and latest synthesis. A listener has to
// keep depth, parent, type and synthesis history from the earlier node_added event.
Json challenge_node_data(const Challenge& c, bool update) {
  Json d = Json::object();
  d["id"] = c.id;
  d["statement"] = c.statement;
  d["status"] = std::string(structures::value(c.status));
  d["priority"] = c.priority;
  if (update) {
    d["latest_synthesis"] = c.latest_synthesis ? *c.latest_synthesis : Json(nullptr);
    return d;
  }
  d["depth"] = c.depth;
  d["parent_id"] = opt(c.parent_id);
  d["parent_type"] = opt(c.parent_type);
  d["challenge_type"] = c.challenge_type;
  d["synthesis_history"] = c.synthesis_history;
  d["latest_synthesis"] = c.latest_synthesis ? *c.latest_synthesis : Json(nullptr);
  return d;
}

Json hypothesis_node_data(const Hypothesis& h) {
  Json d = Json::object();
  d["id"] = h.id;
  d["statement"] = h.statement;
  d["confidence"] = h.confidence;
  d["parent_id"] = opt(h.parent_id);
  d["parent_type"] = opt(h.parent_type);
  d["challenge_ids"] = Json::array();
  d["finding_ids"] = Json::array();
  d["explanation"] = opt(h.explanation);
  d["reasoning"] = opt(h.reasoning);
  d["tags"] = h.tags;
  d["sources"] = h.sources;
  d["status"] = std::string(structures::value(h.status));
  d["rationale"] = opt(h.rationale);
  d["test"] = opt(h.test);
  return d;
}

// The record under `key` of a present entry; an entry that holds no such record is an error of
// the event and reaches the emitter.
template <class P>
P record_of(std::string_view key, P ptr) {
  // The throw happens outside the try blocks of the save methods, so it leaves on_event before the
  // chained handler is called.
  if (!ptr)
    throw std::invalid_argument("The \"" + std::string(key) + "\" entry of the event holds no " + std::string(key));
  return ptr;
}

}  // namespace

// The parameters are moved into the members, so storage is built from the member investigation_id
// and _dedup_enabled reads the member _workspace_path. Both members must therefore stay declared
// before the ones that use them. Duplicate detection needs a directory: asked for without a
// workspace path, it is simply off.
DataEventHandler::DataEventHandler(platform::neo4j::Driver& driver_, std::string investigation_id_, bool auto_save_,
                                   bool verbose_, FilterFunc<Finding> finding_filter_,
                                   FilterFunc<Challenge> challenge_filter_, FilterFunc<Hypothesis> hypothesis_filter_,
                                   OnEvent chain_, std::optional<std::filesystem::path> workspace_path,
                                   bool dedup_enabled, sdk::dedup::LLMFunc llm_func,
                                   std::optional<std::string> workspace_, bool emit_graph_events_)
    : driver(&driver_),
      investigation_id(std::move(investigation_id_)),
      storage(driver_, investigation_id),
      auto_save(auto_save_),
      verbose(verbose_),
      chain(std::move(chain_)),
      workspace(resolve_workspace(workspace_)),
      emit_graph_events(emit_graph_events_),
      finding_filter(std::move(finding_filter_)),
      challenge_filter(std::move(challenge_filter_)),
      hypothesis_filter(std::move(hypothesis_filter_)),
      _workspace_path(std::move(workspace_path)),
      _dedup_enabled(dedup_enabled && _workspace_path.has_value()),
      _llm_func(std::move(llm_func)),
      _stats(fresh_stats()) {
  if (emit_graph_events) {
    try {
      _event_system = core::events::_get_event_system();
    } catch (...) {
      // Graph events are an extra, so a failed lookup does not stop the recorder from being built.
      // The null pointer makes _emit_graph_event return at once.
      _event_system = nullptr;
    }
  }
}

namespace {
// Called within the argument list of the delegating constructor, so a null driver is refused
// before it is turned into a reference.
platform::neo4j::Driver& require_driver(const RecorderOptions& options) {
  if (!options.driver) throw std::invalid_argument("The run recorder needs a graph driver");
  return *options.driver;
}
}  // namespace

// The chain is left empty because in the combined handler the reporter stands in front and the
// recorder is last. An empty workspace name becomes "none given", which sends it through
// resolve_workspace.
DataEventHandler::DataEventHandler(const RecorderOptions& o)
    : DataEventHandler(require_driver(o), o.investigation_id, o.auto_save, o.verbose, o.finding_filter,
                       o.challenge_filter, o.hypothesis_filter, {}, o.workspace_path, o.dedup_enabled, o.llm_func,
                       o.workspace.empty() ? std::nullopt : std::optional<std::string>(o.workspace), true) {
  // These are set after the main constructor has run, which is early enough because the duplicate
  // guard that uses them is only built on the first save.
  terminal = o.terminal;
  errors = o.errors;
  errors_terminal = o.errors_terminal;
  hub_limits = o.hub_limits;
}

// ---------------------------------------------------------------------------------------------
// Services

sdk::dedup::DuplicateGuard* DataEventHandler::duplicate_guard() {
  // The guard is built when first asked for, so a run that saves nothing never sets one up.
  // Callers must test for null, which means that duplicate detection is off and the record is
  // saved unchecked.
  if (!_duplicate_guard && _dedup_enabled) {
    try {
      _duplicate_guard = std::make_unique<sdk::dedup::DuplicateGuard>(
          *_workspace_path, _llm_func, sdk::dedup::DEFAULT_SIMILARITY_THRESHOLD, sdk::dedup::DEFAULT_BATCH_SIZE, true);
      _duplicate_guard->notices = errors;
      _duplicate_guard->notices_terminal = errors_terminal;
      _duplicate_guard->hub_limits = hub_limits;
    } catch (const std::exception& e) {
      logger()->warn("Failed to initialize duplicate guard: {}", e.what());
      // Clearing the flag stops another attempt for each later record. The second flag remembers
      // the cause, so that duplicate_detection_off can tell a failed setup from a choice to run
      // without the guard.
      _dedup_enabled = false;
      _dedup_setup_failed = true;
    }
  }
  return _duplicate_guard.get();
}

std::optional<std::string> DataEventHandler::duplicate_detection_off() const {
  if (_duplicate_guard) {
    const auto& guard = *_duplicate_guard;
    if (!guard.enabled) return "turned off";
    // Detection counts as off when no check has worked. With 5 checks and 5 failures the reason is
    // returned; with 5 checks and 4 failures, or with no failure at all, the guard counts as
    // working.
    const bool every_check_failed = guard.failed_checks > 0 && guard.stats.value("checked", 0) <= guard.failed_checks;
    if (every_check_failed) return guard.failure.value_or("its checks failed");
    return std::nullopt;
  }
  // This has to be tested before _dedup_enabled, because a failed setup clears that flag too and
  // would otherwise be reported as "turned off". With no guard yet and the flag still set,
  // detection is on and just has not been needed.
  if (_dedup_setup_failed) return "its guard could not be set up";
  if (!_dedup_enabled) return "turned off";
  return std::nullopt;
}

void DataEventHandler::note_stored(const char* kind, const std::string& id) {
  // The kind is part of the key, so a finding and a challenge with the same id stay two records,
  // as in "finding:a1" and "challenge:a1".
  const std::string key = std::string(kind) + ":" + id;
  _stored_records.insert(key);
  // A record is in at most one of the two sets, and being stored wins. One first kept out as a
  // duplicate and stored later in a changed form counts only as stored.
  _kept_out_records.erase(key);
}

void DataEventHandler::note_kept_out(const char* kind, const std::string& id) {
  const std::string key = std::string(kind) + ":" + id;
  // When a later version of a stored record is refused as a duplicate, the earlier version is
  // still in the graph, so the record is not counted as kept out.
  if (!_stored_records.count(key)) _kept_out_records.insert(key);
}

std::optional<Json> DataEventHandler::get_dedup_stats() {
  // Reads the pointer directly instead of calling duplicate_guard(), so that asking for statistics
  // does not build a guard.
  if (!_duplicate_guard) return std::nullopt;
  return _duplicate_guard->get_stats();
}

void DataEventHandler::_log(std::string_view level, const std::string& message) const {
  if (!verbose || !terminal) return;
  auto it = run_recorder::COLORS.find(level);
  const std::string color = it == run_recorder::COLORS.end() ? std::string() : it->second;
  std::string padded(level);
  // Short levels are filled up to eight characters to line up the messages: "save" prints as
  // "[save    ]". A longer one such as "elaborate" is printed whole.
  if (padded.size() < 8) padded.append(8 - padded.size(), ' ');
  *terminal << color << "[" << padded << "]" << run_recorder::COLORS.at("reset") << " " << message << "\n";
  terminal->flush();
}

void DataEventHandler::_emit_graph_event(const std::string& event_type, const std::string& node_type,
                                         const Json& node_data) {
  if (!_event_system) return;
  // The record is already stored when this runs, so any failure here is swallowed; otherwise the
  // save method would count a stored record as an error.
  try {
    Json fields = Json::object();
    // The prefix makes the event type, for example "node_added" becomes "graph_node_added".
    fields["type"] = "graph_" + event_type;
    fields["node_type"] = node_type;
    fields["node_data"] = node_data;
    fields["investigation_id"] = investigation_id;
    fields["workspace"] = workspace;
    _event_system->emit("Graph update: " + node_type + " " + event_type, fields);
  } catch (...) {
  }
}

// A progress write that throws is logged and the run goes on. The result of note_progress is not
// needed here, since a missing investigation is remembered in its flag and shows up in get_stats.
void DataEventHandler::_update_progress(const std::string& phase) {
  try {
    note_progress(sdk::storage::record_investigation_progress(*driver, investigation_id, current_iteration, phase,
                                                              RUN_IN_PROGRESS_STATUS));
  } catch (const std::exception& e) {
    logger()->error("Failed to update progress: {}", e.what());
    _log("error", std::string("Progress update failed: ") + e.what());
  }
}

bool DataEventHandler::note_progress(sdk::storage::ProgressUpdate outcome) {
  // Only the answer that the investigation does not exist sets the flag, and nothing here clears
  // it again. Other outcomes that are not an update just give false, as they say nothing about
  // whether the investigation is there.
  if (outcome == sdk::storage::ProgressUpdate::not_found) _investigation_missing = true;
  return outcome == sdk::storage::ProgressUpdate::updated;
}

bool DataEventHandler::mark_completed(bool success) {
  const std::string status = success ? "completed" : "failed";
  try {
    // The phase is written as "completed" for a failed run too; the status alone tells the two
    // apart. True is returned only when the graph reports the update, so a caller can rely on it
    // to know that the end was recorded.
    if (note_progress(sdk::storage::record_investigation_progress(*driver, investigation_id, current_iteration,
                                                                  "completed", status))) {
      // The line's level tells the outcome: a run marked failed is no success.
      _log(success ? "success" : "error", "Investigation marked as " + status);
      return true;
    } else {
      // Nothing matched (or the write failed): the run is not recorded as ended.
      logger()->error("Failed to mark investigation as {}: investigation {} was not updated", status, investigation_id);
      _log("error", "Failed to mark as " + status + ": investigation " + investigation_id + " was not updated");
    }
  } catch (const std::exception& e) {
    logger()->error("Failed to mark investigation as {}: {}", status, e.what());
    _log("error", "Failed to mark as " + status + ": " + e.what());
  }
  return false;
}

void DataEventHandler::mark_paused() {
  try {
    // The phase reached so far is written again, so that a pause does not wipe it out; "paused"
    // takes its place only when no phase has started. Failures go to the log alone, and unlike
    // mark_completed the caller gets no result.
    if (sdk::storage::update_investigation_progress(*driver, investigation_id, current_iteration,
                                                    current_phase.empty() ? "paused" : current_phase, "paused")) {
      _log("save", "Investigation paused");
    } else {
      logger()->error("Failed to mark investigation as paused: investigation {} was not updated", investigation_id);
    }
  } catch (const std::exception& e) {
    logger()->error("Failed to mark investigation as paused: {}", e.what());
  }
}

// Marks the records of an earlier session as saved, so that their created events and explicit
// saves are ignored. Ids are added to those already held, and the counters stay as they are:
// restored records were not stored by this run. A null record throws, with the ids before it
// already added and the iteration unchanged.
void DataEventHandler::restore_state(const std::vector<FindingPtr>& findings,
                                     const std::vector<ChallengePtr>& challenges,
                                     const std::vector<HypothesisPtr>& hypotheses, int iteration) {
  auto add = [](auto& set, const auto& records) {
    for (const auto& r : records) {
      if (!r) throw std::invalid_argument("A restored record has no id");
      set.insert(r->id);
    }
  };
  add(_saved_finding_ids, findings);
  add(_saved_challenge_ids, challenges);
  add(_saved_hypothesis_ids, hypotheses);
  current_iteration = iteration;
}

Json DataEventHandler::get_stats() {
  Json out = _stats;
  out["current_iteration"] = current_iteration;
  out["current_phase"] = current_phase;
  // Only a graph that answered without the investigation sets it: the run's progress and end
  // then have nowhere to go, and the run cannot count as done.
  if (_investigation_missing) out["investigation_missing"] = true;
  // These count distinct records, while the saved counters count writes. A finding that is created
  // and then elaborated, both stored, gives findings_saved 2 but records_stored 1.
  out["records_stored"] = _stored_records.size();
  out["records_kept_out"] = _kept_out_records.size();
  if (auto off = duplicate_detection_off()) out["duplicate_detection_off"] = *off;
  return out;
}

// Updates of a challenge are not in this sum, because _save_challenge_internal returns before its
// counter for them.
int DataEventHandler::saved_count() const {
  return static_cast<int>(_stats["findings_saved"].get<long long>() + _stats["challenges_saved"].get<long long>() +
                          _stats["hypotheses_saved"].get<long long>());
}

// Counts only what the filters refused. Duplicates are found in records_kept_out and failed saves
// in errors.
int DataEventHandler::skipped_count() const {
  return static_cast<int>(_stats["findings_skipped"].get<long long>() + _stats["challenges_skipped"].get<long long>() +
                          _stats["hypotheses_skipped"].get<long long>());
}

// ---------------------------------------------------------------------------------------------
// Saving

bool DataEventHandler::save(const SaveItem& item) {
  return std::visit(
      [this](const auto& p) -> bool {
        using P = std::decay_t<decltype(p)>;
        // The branch must be chosen at compile time, since UnknownItem is no pointer and the null
        // test below would not compile for it.
        if constexpr (std::is_same_v<P, UnknownItem>) {
          _log("error", "Unknown item type: " + p.type_name);
          return false;
        } else {
          if (!p) {
            _log("error", "Unknown item type: null");
            return false;
          }
          if constexpr (std::is_same_v<P, FindingPtr>)
            return save_finding(p);
          else if constexpr (std::is_same_v<P, ChallengePtr>)
            return save_challenge(p);
          else
            return save_hypothesis(p);
        }
      },
      item);
}

// An explicit save is the caller's own decision, so no filter is asked. False can mean null,
// already saved, duplicate or failed; only the last of these raises the error counter.
bool DataEventHandler::save_finding(const FindingPtr& finding) {
  if (!finding || _saved_finding_ids.count(finding->id)) return false;
  return _save_finding_internal(*finding);
}

bool DataEventHandler::save_challenge(const ChallengePtr& challenge) {
  // Passing false makes this a first save, with duplicate check and counting; changes to a stored
  // challenge come in through _store_challenge_state instead.
  if (!challenge || _saved_challenge_ids.count(challenge->id)) return false;
  return _save_challenge_internal(*challenge, false);
}

bool DataEventHandler::save_hypothesis(const HypothesisPtr& hypothesis) {
  if (!hypothesis || _saved_hypothesis_ids.count(hypothesis->id)) return false;
  return _save_hypothesis_internal(*hypothesis);
}

void DataEventHandler::_auto_save_finding(const FindingPtr& finding) {
  // The saved check comes before the filter, so a repeated event for a stored finding is not
  // counted as skipped. A refused finding is not remembered: if its created event comes again, the
  // filter is asked and the counter raised again.
  if (_saved_finding_ids.count(finding->id)) return;
  if (finding_filter && !finding_filter(*finding)) {
    bump(_stats, "findings_skipped");
    _log("skip", "Skipped finding (filtered): " + cut(finding->statement, 50));
    return;
  }
  _save_finding_internal(*finding);
}

void DataEventHandler::_auto_save_challenge(const ChallengePtr& challenge) {
  if (_saved_challenge_ids.count(challenge->id)) return;
  // A challenge refused here never gets into the saved ids, and so _store_challenge_state ignores
  // its later updates as well.
  if (challenge_filter && !challenge_filter(*challenge)) {
    bump(_stats, "challenges_skipped");
    _log("skip", "Skipped challenge (filtered): " + cut(challenge->statement, 50));
    return;
  }
  _save_challenge_internal(*challenge, false);
}

void DataEventHandler::_auto_save_hypothesis(const HypothesisPtr& hypothesis) {
  if (_saved_hypothesis_ids.count(hypothesis->id)) return;
  // The filter runs outside any try block of this class, so an exception it throws reaches whoever
  // emitted the event.
  if (hypothesis_filter && !hypothesis_filter(*hypothesis)) {
    bump(_stats, "hypotheses_skipped");
    _log("skip", "Skipped hypothesis (filtered): " + cut(hypothesis->statement, 50));
    return;
  }
  _save_hypothesis_internal(*hypothesis);
}

// Does not look at the saved ids, because elaborated findings come through here to be written
// again. The callers that handle new findings have to make that check first.
bool DataEventHandler::_save_finding_internal(const Finding& finding) {
  try {
    if (auto* guard = duplicate_guard()) {
      // A finding saved again (elaborated, updated) is compared with everything but itself.
      auto [dup, match] =
          guard->check_duplicate("finding", finding.statement, investigation_id, finding.confidence, false, finding.id);
      if (dup) {
        logger()->debug("Duplicate finding detected (matches {})", match.value_or(""));
        // A duplicate is neither an error nor a filter skip, so no counter in _stats changes. Its
        // id stays out of the saved ids, and a later version with another statement gets a new
        // check.
        note_kept_out("finding", finding.id);
        return false;
      }
    }
    if (storage.store_finding(finding)) {
      // The id is noted only after storage has accepted the finding, so one that failed can be
      // tried again with the next event or save.
      _saved_finding_ids.insert(finding.id);
      note_stored("finding", finding.id);
      bump(_stats, "findings_saved");
      _log("save", "Finding: " + cut(finding.statement, 65));
      _emit_graph_event("node_added", "finding", finding_node_data(finding));
      // The guard learns of a statement only once it is stored; otherwise later findings could be
      // refused as duplicates of one that never reached the graph.
      if (auto* guard = duplicate_guard())
        guard->add_to_store("finding", finding.id, finding.statement, investigation_id);
      return true;
    }
    bump(_stats, "errors");
    _log("error", "Failed to save finding: " + finding.id);
    return false;
  } catch (const std::exception& e) {
    // One record that cannot be saved must not end the run, so the exception stops here and is
    // counted, logged and shown.
    bump(_stats, "errors");
    logger()->error("Failed to save finding {}: {}", finding.id, e.what());
    _log("error", std::string("Finding save error: ") + e.what());
    return false;
  }
}

bool DataEventHandler::_save_challenge_internal(const Challenge& challenge, bool is_update) {
  try {
    // An update must be written even if its statement resembles another challenge, since the node
    // is already in the graph and would otherwise keep its old status. So the guard is asked only
    // for new challenges.
    if (!is_update) {
      if (auto* guard = duplicate_guard()) {
        auto [dup, match] = guard->check_duplicate("challenge", challenge.statement, investigation_id, std::nullopt,
                                                   false, challenge.id);
        if (dup) {
          logger()->debug("Duplicate challenge detected (matches {})", match.value_or(""));
          note_kept_out("challenge", challenge.id);
          return false;
        }
      }
    }
    if (storage.store_challenge(challenge)) {
      _saved_challenge_ids.insert(challenge.id);
      note_stored("challenge", challenge.id);
      // An update sends node_updated and ends here, without counter, console line or a second
      // entry in the guard's store. A failed update still counts as an error below.
      if (is_update) {
        _emit_graph_event("node_updated", "challenge", challenge_node_data(challenge, true));
        return true;
      }
      bump(_stats, "challenges_saved");
      // The depth is shown for sub-challenges only: depth 2 prints "Challenge [depth=2]: ...",
      // depth 0 just "Challenge: ...".
      const std::string depth = challenge.depth > 0 ? " [depth=" + std::to_string(challenge.depth) + "]" : "";
      _log("save", "Challenge" + depth + ": " + cut(challenge.statement, 60));
      _emit_graph_event("node_added", "challenge", challenge_node_data(challenge, false));
      if (auto* guard = duplicate_guard())
        guard->add_to_store("challenge", challenge.id, challenge.statement, investigation_id);
      return true;
    }
    bump(_stats, "errors");
    _log("error", "Failed to save challenge: " + challenge.id);
    return false;
  } catch (const std::exception& e) {
    bump(_stats, "errors");
    logger()->error("Failed to save challenge {}: {}", challenge.id, e.what());
    _log("error", std::string("Challenge save error: ") + e.what());
    return false;
  }
}

// Follows the same order as for findings: check, store, note the id, count, show, announce, teach
// the guard. It also leaves the saved-id check to its callers, so that an elaborated hypothesis
// can be written again.
bool DataEventHandler::_save_hypothesis_internal(const Hypothesis& hypothesis) {
  try {
    if (auto* guard = duplicate_guard()) {
      auto [dup, match] = guard->check_duplicate("hypothesis", hypothesis.statement, investigation_id, std::nullopt,
                                                 false, hypothesis.id);
      if (dup) {
        logger()->debug("Duplicate hypothesis detected (matches {})", match.value_or(""));
        note_kept_out("hypothesis", hypothesis.id);
        return false;
      }
    }
    if (storage.store_hypothesis(hypothesis)) {
      _saved_hypothesis_ids.insert(hypothesis.id);
      note_stored("hypothesis", hypothesis.id);
      bump(_stats, "hypotheses_saved");
      _log("save", "Hypothesis: " + cut(hypothesis.statement, 60));
      _emit_graph_event("node_added", "hypothesis", hypothesis_node_data(hypothesis));
      if (auto* guard = duplicate_guard())
        guard->add_to_store("hypothesis", hypothesis.id, hypothesis.statement, investigation_id);
      return true;
    }
    bump(_stats, "errors");
    _log("error", "Failed to save hypothesis: " + hypothesis.id);
    return false;
  } catch (const std::exception& e) {
    bump(_stats, "errors");
    logger()->error("Failed to save hypothesis {}: {}", hypothesis.id, e.what());
    _log("error", std::string("Hypothesis save error: ") + e.what());
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Event routing

void DataEventHandler::on_event(const std::string& message, const EventMetadata& metadata) {
  // Iteration and phase are recorded even with auto_save off; that switch governs only the records
  // and challenge updates. The chained handler gets each event last, unless an exception ends the
  // handling before it.
  const std::string type = metadata.type();

  if (type == "iteration_started") {
    // The number is kept because later phase, completion and pause writes carry it too. An entry
    // that is no usable number sets it to 0.
    current_iteration = int_entry(metadata.json("iteration"), 0);
    // This phase text goes to the graph only; current_phase keeps the last real phase, and that is
    // what a pause at this point would write.
    _update_progress("iteration_start");
  } else if (type == "phase_started") {
    current_phase = text_entry(metadata.json("phase"), "");
    _update_progress(current_phase);
  } else if (auto_save) {
    _route_data_event(type, metadata);
  }

  if (chain) chain(message, metadata);
}

// A type that matches no branch stores nothing, and an event whose needed entry is absent is
// passed over in silence. The direct storage calls here have no try block of their own, unlike the
// save methods.
void DataEventHandler::_route_data_event(const std::string& type, const EventMetadata& metadata) {
  // The id of the challenge an event is about; empty when it names none.
  const auto challenge_id = [&] {
    return present(metadata.find("challenge_id")) ? text_entry(metadata.json("challenge_id"), "") : std::string();
  };
  if (type == "finding_created") {
    // The presence test comes first so that only an entry of the wrong kind reaches record_of and
    // throws.
    if (present(metadata.find("finding"))) _auto_save_finding(record_of("finding", metadata.finding("finding")));
  } else if (type == "finding_elaborated" || type == "finding_updated") {
    if (present(metadata.find("finding"))) {
      FindingPtr f = record_of("finding", metadata.finding("finding"));
      // Goes past save_finding and _auto_save_finding on purpose: both stop at a known id, and the
      // new explanation would never be written.
      _save_finding_internal(*f);
      if (f->explanation && !f->explanation->empty()) _log("elaborate", "Elaborated: " + cut(f->statement, 60));
    }
  } else if (type == "challenge_created") {
    if (present(metadata.find("challenge")))
      _auto_save_challenge(record_of("challenge", metadata.challenge("challenge")));
  } else if (type == "challenge_resolved") {
    if (const std::string id = challenge_id(); !id.empty()) {
      const bool has_resolution = present(metadata.find("resolution"));
      const Json resolution = metadata.json("resolution");
      std::optional<Json> updates;
      // Without a resolution the status is still set to resolved, together with the time, but no
      // further fields are passed.
      if (has_resolution) updates = Json{{"resolution", resolution}};
      storage.update_challenge_status(id, "resolved", updates, now_text());
      // A resolution without a solution, or one the model gave in another shape, shows none.
      const std::string solution = has_resolution ? text_entry(sdk::agents::member_or(resolution, "solution"), "") : "";
      _log("success", "Resolved: " + text::slice(solution, 0, 50) + "...");
    }
  } else if (type == "challenge_synthesized") {
    const std::string id = challenge_id();
    if (!id.empty() && present(metadata.find("synthesis"))) {
      const auto synthesis = metadata.synthesis("synthesis");
      // The synthesis can arrive as a typed object or as plain JSON; both are brought to JSON, so
      // storage gets one form.
      const Json form = synthesis ? synthesis->to_dict() : metadata.json("synthesis");
      const std::string recommendation = text_entry(metadata.json("recommendation"), "unknown");
      const double confidence = number_entry(metadata.json("confidence"), 0.0);
      storage.update_challenge_synthesis(id, form);
      _log("synthesis", "Synthesized [" + recommendation + "@" + text::percent(confidence, 0) + "]");
    }
  } else if (type == "challenge_paused" || type == "challenge_blocked" || type == "challenge_needs_decomposition") {
    if (const std::string id = challenge_id(); !id.empty()) {
      const std::string status = type == "challenge_paused"    ? "paused"
                                 : type == "challenge_blocked" ? "blocked"
                                                               : "needs_decomposition";
      Json updates = Json::object();
      // Only the fields the event carries are copied, and here being there is enough: a
      // retry_round of 0 is kept, although present() would treat it as missing.
      for (const char* key : {"paused_reason", "blocked_reason", "decomposition_reason", "total_attempts",
                              "retry_round", "decomposition_depth"}) {
        if (const EventValue* v = metadata.find(key)) updates[key] = v->to_json();
      }
      storage.update_challenge_status(id, status, updates.empty() ? std::nullopt : std::optional<Json>(updates));
      // Cuts the ten characters of "challenge_" off the type, so "challenge_needs_decomposition"
      // is shown as "needs_decomposition".
      _log("status", "Challenge " + type.substr(std::string("challenge_").size()));
    }
  } else if (type == "challenge_decomposed" || type == "challenge_updated") {
    // The challenge as the run now holds it: a parent with its sub-challenges, partly resolved
    // through them, or one reopened for another round.
    if (present(metadata.find("challenge")))
      _store_challenge_state(record_of("challenge", metadata.challenge("challenge")));
  } else if (type == "resolution_attempted") {
    if (const std::string id = challenge_id(); !id.empty()) {
      Json attempt = Json::object();
      // Whatever the model gave for can_resolve is reduced to true or false, and a confidence that
      // is no number becomes 0, so a stored attempt has the same shape each time.
      attempt["can_resolve"] = truthy_entry(metadata.json("can_resolve"));
      attempt["confidence"] = number_entry(metadata.json("confidence"), 0.0);
      attempt["timestamp"] = now_text();
      storage.update_challenge_resolution_attempt(id, attempt);
      // An attempt can move the challenge (a middling confidence resolves it in part).
      const std::string status = text_entry(metadata.json("status"), "");
      // Only this status is taken from an attempt; resolved, paused, blocked and
      // needs_decomposition are written by the branches for their own event types.
      if (status == "partially_resolved") storage.update_challenge_status(id, status);
    }
  } else if (type == "hypothesis_created") {
    if (present(metadata.find("hypothesis")))
      _auto_save_hypothesis(record_of("hypothesis", metadata.hypothesis("hypothesis")));
  } else if (type == "hypothesis_elaborated" || type == "hypothesis_updated") {
    if (present(metadata.find("hypothesis"))) {
      HypothesisPtr h = record_of("hypothesis", metadata.hypothesis("hypothesis"));
      // As with findings, the direct call is needed to write a hypothesis whose id is already
      // known.
      _save_hypothesis_internal(*h);
      if (h->explanation && !h->explanation->empty())
        _log("elaborate", "Hypothesis elaborated: " + cut(h->statement, 60));
    }
  }
}

void DataEventHandler::_store_challenge_state(const ChallengePtr& challenge) {
  // A challenge that was filtered out, kept out as a duplicate or never saved must not enter the
  // graph by way of an update. Restored challenges count as saved and are updated.
  if (!_saved_challenge_ids.count(challenge->id)) return;
  _save_challenge_internal(*challenge, true);
}

// ---------------------------------------------------------------------------------------------
// The combined handler with this recorder

RecorderFactory run_recorder_factory() {
  return [](const RecorderOptions& options) -> std::unique_ptr<RunRecorder> {
    // Missing a driver, this throws from the constructor, and the exception passes through the
    // combined handler's constructor to the program.
    return std::make_unique<DataEventHandler>(options);
  };
}

std::unique_ptr<ResearchEventHandler> create_research_handler(ResearchHandlerOptions options) {
  if (options.dedup_enabled) {
    const std::string name = resolve_workspace(options.workspace);
    // The handler's constructor would throw for such a name, for example "a/b". Switching
    // duplicate detection off beforehand lets the run start, and the name is still used for the
    // events, where it need not be a directory.
    if (!is_plain_directory_name(name)) {
      logger()->warn("Workspace name '{}' is not a plain directory name; duplicate detection is off", name);
      options.dedup_enabled = false;
    }
  }
  return create_research_handler(std::move(options), run_recorder_factory());
}

}  // namespace velmora::ui
