/*
 * Moves an investigation node from one status to another and keeps a trail of the moves in the
 * graph. The named operations differ in target status and metadata; each hands over to
 * _transition, which reads the stored status, checks it against VALID_TRANSITIONS, writes the new
 * status, then the audit node, and last emits the event. The object caches no status, so each
 * check reads the graph again. Reads turn a failure into a log line and an empty answer, while
 * _transition throws TransitionError.
 */
#include "velmora/core/lifecycle.h"

#include <algorithm>
#include <cmath>

#include "platform/log.h"
#include "platform/neo4j/driver.h"
#include "platform/text.h"
#include "velmora/core/graph_vocabulary.h"

namespace velmora::core::lifecycle {

namespace neo4j = platform::neo4j;
namespace names = graph_vocabulary;

namespace {

auto logger() { return platform::log::logger("velmora.core.lifecycle"); }

const std::string kStatusOfI = names::property("i", names::kStatus);

// Writes a metadata value in Python's notation: null becomes None, true becomes True, and a text
// goes through py_repr. Integers and nested arrays or objects fall to dump(), so what sits inside
// a nested value keeps its JSON form.
std::string value_text(const velmora::Json& v) {
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_string()) return platform::text::py_repr(v.get<std::string>());
  if (v.is_number_float()) return platform::json::format_float(v.get<double>());
  return v.dump();
}

// A stored status need not be text: an integer 3 becomes "3", and other types give their type
// name. Such a text has no row in VALID_TRANSITIONS, so it permits no move without force.
std::string status_text(const neo4j::Value& v) {
  if (const auto* s = v.get_if<std::string>()) return *s;
  if (const auto* i = v.get_if<std::int64_t>()) return std::to_string(*i);
  return std::string(v.type_name());
}

// The reference stays good because the table and the empty list are both function statics. An
// unknown status gets the empty list, the same answer as archived.
const std::vector<std::string>& allowed_from(const std::string& from) {
  static const std::vector<std::string> none;
  for (const auto& [status, targets] : VALID_TRANSITIONS())
    if (status == from) return targets;
  return none;
}

}  // namespace

// These texts must match the ones in VALID_TRANSITIONS, which works on text alone. The switch has
// no default, so a compiler can warn about an enumerator without a text; the return after it
// serves a value outside the enumeration.
std::string_view status_value(InvestigationStatus status) {
  switch (status) {
    case InvestigationStatus::INITIATED: return "initiated";
    case InvestigationStatus::IN_PROGRESS: return "in_progress";
    case InvestigationStatus::PAUSED: return "paused";
    case InvestigationStatus::COMPLETED: return "completed";
    case InvestigationStatus::FAILED: return "failed";
    case InvestigationStatus::ARCHIVED: return "archived";
  }
  return "initiated";
}

// A target missing from a row is refused unless force is set. A new status needs a row of its own
// here and an entry in each row that may lead to it.
const std::vector<std::pair<std::string, std::vector<std::string>>>& VALID_TRANSITIONS() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"initiated", {"in_progress", "archived"}},
      {"in_progress", {"paused", "completed", "failed", "archived"}},
      {"paused", {"in_progress", "completed", "failed", "archived"}},
      {"completed", {"archived"}},
      {"failed", {"in_progress", "archived"}},
      {"archived", {}},
  };
  return table;
}

const std::map<std::pair<std::string, std::string>, std::string>& RESTRICTED_TRANSITIONS() {
  static const std::map<std::pair<std::string, std::string>, std::string> table = {
      {{"paused", "in_progress"}, "resume"},
      {{"failed", "in_progress"}, "retry"},
  };
  return table;
}

// Joins the pairs in the mapping's own order. pause without a reason gives {'reason': None,
// 'action': 'pause'}: the key stays, with its null written as None.
std::string metadata_text(const TransitionMetadata& metadata) {
  if (!metadata.is_object() || metadata.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (auto it = metadata.begin(); it != metadata.end(); ++it) {
    if (!first) out += ", ";
    first = false;
    out += platform::text::py_repr(it.key()) + ": " + value_text(it.value());
  }
  return out + "}";
}

// The driver is kept as a bare pointer and not owned, so it must outlive this object. A null one
// is accepted here.
InvestigationLifecycle::InvestigationLifecycle(neo4j::Driver* driver, std::string workspace, bool emit_events,
                                               std::shared_ptr<EventSink> event_system)
    : driver_(driver), workspace_(std::move(workspace)), emit_events_(emit_events) {
  if (emit_events_) _event_system = std::move(event_system);
}

std::optional<std::string> InvestigationLifecycle::get_status(const std::string& investigation_id) {
  try {
    // Thrown inside the try, so a missing driver ends like a failed query, with a log line and no
    // status. _transition depends on this: it then stops at its not-found error before it uses
    // driver_.
    if (!driver_) throw std::runtime_error("no database connection");
    auto session = driver_->session();
    auto row = session
                   .run(names::match_investigation("id") + " RETURN " + names::returned("i", {names::kStatus}),
                        neo4j::Map{{"id", investigation_id}})
                   .single();
    if (!row) return std::nullopt;
    const neo4j::Value status = row->get("status");
    if (status.is_null()) return std::nullopt;
    return status_text(status);
  } catch (const std::exception& e) {
    logger()->error("Failed to get status for {}: {}", investigation_id, e.what());
    return std::nullopt;
  }
}

std::pair<bool, std::string> InvestigationLifecycle::can_transition(const std::string& investigation_id,
                                                                    const std::string& to_status) {
  const auto current = get_status(investigation_id);
  if (!current) return {false, "Investigation " + investigation_id + " not found"};
  const auto& allowed = allowed_from(*current);
  // With completed stored and in_progress asked for, the row holds only archived, so the reason
  // reads: Cannot transition from 'completed' to 'in_progress'. Asking for the current status
  // again is refused too, since no row lists its own status.
  if (std::find(allowed.begin(), allowed.end(), to_status) == allowed.end()) {
    return {false, "Cannot transition from '" + *current + "' to '" + to_status + "'"};
  }
  return {true, "Transition allowed"};
}

bool InvestigationLifecycle::_transition(const std::string& investigation_id, const std::string& to_status,
                                         const std::optional<TransitionMetadata>& metadata, bool force) {
  // The old status is needed for the audit node, the event and the log. With force set, this read
  // is also the only existence test ahead of the write.
  const auto from = get_status(investigation_id);
  if (!from) throw TransitionError("Investigation " + investigation_id + " not found");
  if (!force) {
    auto [allowed, reason] = can_transition(investigation_id, to_status);
    if (!allowed) throw TransitionError(reason);
  }
  const TransitionMetadata meta = metadata && metadata->is_object() ? *metadata : TransitionMetadata::object();
  try {
    {
      auto session = driver_->session();
      // previous_status is listed ahead of the status so that it takes the value the node still
      // has. The counters from consume() then tell whether the MATCH found a node: a hit sets
      // properties, a miss sets none.
      const auto summary = session
                               .run(names::match_investigation("id") + "\nSET " +
                                        names::assigned("i", {{"previous_status", kStatusOfI},
                                                              {names::kStatus, "$status"},
                                                              {"status_changed_at", "datetime()"},
                                                              {names::kLastActive, "datetime()"},
                                                              {names::kUpdatedAt, "datetime()"}}),
                                    neo4j::Map{{"id", investigation_id}, {"status", to_status}})
                               .consume();
      // The node can go between the status read and this write; a write that changed nothing
      // is no transition.
      if (summary.counters.properties_set == 0) {
        // The first catch below passes this on unchanged, so it keeps its own message without the
        // "Database error" prefix.
        throw TransitionError("Investigation " + investigation_id + " not found");
      }
      // One statement creates the audit node and its link, so no record is left unlinked;
      // get_history finds records by that link.
      session
          .run(names::match_investigation("id") + "\nCREATE (t:" + names::kStatusTransition + " {" +
                   names::kInvestigationId +
                   ": $id, from_status: $from_status, "
                   "to_status: $to_status, timestamp: datetime(), metadata: $metadata})\n"
                   "CREATE (i)-[:" +
                   names::kHadTransition + "]->(t)",
               neo4j::Map{{"id", investigation_id},
                          {"from_status", *from},
                          {"to_status", to_status},
                          {"metadata", metadata_text(meta)}})
          .consume();
    }
    if (_event_system) {
      velmora::Json fields = velmora::Json::object();
      fields["type"] = "status_change";
      fields["workspace"] = workspace_;
      fields["investigation_id"] = investigation_id;
      fields["from_status"] = *from;
      fields["to_status"] = to_status;
      // The fixed fields are already in, so metadata follows them in its own order. A metadata key
      // such as type or workspace would replace one of them and is refused instead.
      for (auto it = meta.begin(); it != meta.end(); ++it) {
        if (fields.contains(it.key())) {
          throw std::invalid_argument("emit() got multiple values for field '" + it.key() + "'");
        }
        fields[it.key()] = it.value();
      }
      _event_system->emit("Investigation status: " + *from + " -> " + to_status, fields);
    }
    logger()->info("Investigation {}: {} -> {}", investigation_id, *from, to_status);
    return true;
  } catch (const TransitionError&) {
    throw;
  } catch (const std::exception& e) {
    logger()->error("Failed to transition {}: {}", investigation_id, e.what());
    throw TransitionError(std::string("Database error: ") + e.what());
  }
}

// resume and retry aim at in_progress through the same table, so only the action in the metadata
// tells the three apart. A missing agent is kept as null.
bool InvestigationLifecycle::start(const std::string& investigation_id, const std::optional<std::string>& agent_name) {
  TransitionMetadata m = TransitionMetadata::object();
  m["agent"] = agent_name ? TransitionMetadata(*agent_name) : TransitionMetadata(nullptr);
  m["action"] = "start";
  return _transition(investigation_id, "in_progress", m);
}

bool InvestigationLifecycle::pause(const std::string& investigation_id, const std::optional<std::string>& reason) {
  TransitionMetadata m = TransitionMetadata::object();
  m["reason"] = reason ? TransitionMetadata(*reason) : TransitionMetadata(nullptr);
  m["action"] = "pause";
  return _transition(investigation_id, "paused", m);
}

bool InvestigationLifecycle::resume(const std::string& investigation_id) {
  TransitionMetadata m = TransitionMetadata::object();
  m["action"] = "resume";
  return _transition(investigation_id, "in_progress", m);
}

bool InvestigationLifecycle::complete(const std::string& investigation_id, std::optional<double> quality_score,
                                      const std::optional<std::string>& summary) {
  TransitionMetadata m = TransitionMetadata::object();
  m["action"] = "complete";
  // An absent score or an empty summary leaves no key at all. The test is on the optional and not
  // on the number, so a score of 0 is recorded.
  if (quality_score) m["quality_score"] = *quality_score;
  if (summary && !summary->empty()) m["summary"] = *summary;
  // This comes ahead of the score: a refused move throws here, and no score reaches an
  // investigation that was not completed.
  const bool result = _transition(investigation_id, "completed", m);
  if (quality_score) {
    try {
      auto session = driver_->session();
      session
          .run(names::match_investigation("id") + " SET i.quality_score = $score, i.completed_at = datetime()",
               neo4j::Map{{"id", investigation_id}, {"score", *quality_score}})
          .consume();
    } catch (const std::exception& e) {
      // The completion already stands, so a score that cannot be stored is only a warning.
      logger()->warn("Failed to set quality score: {}", e.what());
    }
  }
  return result;
}

bool InvestigationLifecycle::fail(const std::string& investigation_id, const std::optional<std::string>& error) {
  TransitionMetadata m = TransitionMetadata::object();
  m["error"] = error ? TransitionMetadata(*error) : TransitionMetadata(nullptr);
  m["action"] = "fail";
  return _transition(investigation_id, "failed", m);
}

bool InvestigationLifecycle::retry(const std::string& investigation_id) {
  TransitionMetadata m = TransitionMetadata::object();
  m["action"] = "retry";
  return _transition(investigation_id, "in_progress", m);
}

// Each status but archived itself may move here, so archiving twice throws.
bool InvestigationLifecycle::archive(const std::string& investigation_id, const std::optional<std::string>& reason) {
  TransitionMetadata m = TransitionMetadata::object();
  m["reason"] = reason ? TransitionMetadata(*reason) : TransitionMetadata(nullptr);
  m["action"] = "archive";
  return _transition(investigation_id, "archived", m);
}

std::vector<TransitionRecord> InvestigationLifecycle::get_history(const std::string& investigation_id) {
  try {
    if (!driver_) throw std::runtime_error("no database connection");
    auto session = driver_->session();
    auto result = session.run(
        names::match_investigation("id") + "-[:" + names::kHadTransition + "]->(t:" + names::kStatusTransition + ")\n" +
            "RETURN t.from_status as from_status, t.to_status as to_status, t.timestamp as timestamp, "
            "t.metadata as metadata\n"
            "ORDER BY t.timestamp",
        neo4j::Map{{"id", investigation_id}});
    // Rows are gathered before anything is returned, so an error halfway gives the empty list of
    // the catch and not part of a trail.
    std::vector<TransitionRecord> history;
    for (const auto& row : result) {
      history.push_back({row.get("from_status"), row.get("to_status"), row.get("timestamp"), row.get("metadata")});
    }
    return history;
  } catch (const std::exception& e) {
    logger()->error("Failed to get history for {}: {}", investigation_id, e.what());
    return {};
  }
}

std::unique_ptr<InvestigationLifecycle> get_lifecycle(neo4j::Driver* driver, std::string workspace,
                                                      std::shared_ptr<EventSink> event_system) {
  return std::make_unique<InvestigationLifecycle>(driver, std::move(workspace), true, std::move(event_system));
}

}  // namespace velmora::core::lifecycle
