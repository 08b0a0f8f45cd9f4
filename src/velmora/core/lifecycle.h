// The investigation lifecycle: a validated status state machine over the `Investigation` nodes of
// a workspace graph. Every change goes through one operation that checks the transition table,
// writes the new status, adds a `StatusTransition` audit node linked by `HAD_TRANSITION`, publishes
// a "status_change" event when an event system is at hand, and logs the change.
//
// Its status enumeration has six members where the investigation store's has five, so the module
// keeps its names in a namespace of its own.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"

#include "platform/neo4j/types.h"
#include "velmora/errors.h"

namespace velmora::platform::neo4j {
class Driver;
}

namespace velmora::core::lifecycle {

enum class InvestigationStatus { INITIATED, IN_PROGRESS, PAUSED, COMPLETED, FAILED, ARCHIVED };

// "initiated", "in_progress", "paused", "completed", "failed", "archived".
std::string_view status_value(InvestigationStatus status);

// From a status text to the texts it may move to, in table order.
const std::vector<std::pair<std::string, std::vector<std::string>>>& VALID_TRANSITIONS();
// Moves that have an operation of their own: (paused, in_progress) is "resume", (failed,
// in_progress) is "retry". Validation does not consult it.
const std::map<std::pair<std::string, std::string>, std::string>& RESTRICTED_TRANSITIONS();

// A transition that is not allowed or cannot be stored; the message is the reason.
class TransitionError : public VelmoraError {
 public:
  explicit TransitionError(const std::string& message) : VelmoraError(message, platform::ErrorKind::state) {}
};

// Metadata of a transition: an insertion-ordered mapping of texts, numbers, flags and nulls.
using TransitionMetadata = velmora::Json;

// The metadata as the audit node stores it: "{'agent': 'main', 'action': 'start'}", "{}" when empty.
std::string metadata_text(const TransitionMetadata& metadata);

// Where status events go: the process's event system, when there is one.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // `fields` holds type, workspace and the event's own fields, in order.
  virtual void emit(const std::string& message, const velmora::Json& fields) = 0;
};

// One stored transition, oldest first in get_history.
struct TransitionRecord {
  platform::neo4j::Value from_status;
  platform::neo4j::Value to_status;
  platform::neo4j::Value timestamp;  // the stored date-time, as the database gives it
  platform::neo4j::Value metadata;   // the stored metadata text
};

class InvestigationLifecycle {
 public:
  // Touches no database. Events go to `event_system` when emit_events is true and one is given.
  explicit InvestigationLifecycle(platform::neo4j::Driver* driver, std::string workspace = "default",
                                  bool emit_events = true, std::shared_ptr<EventSink> event_system = nullptr);

  const std::string& workspace() const { return workspace_; }
  bool emit_events() const { return emit_events_; }
  bool has_event_system() const { return _event_system != nullptr; }

  // The stored status, or nothing (no such node, no status, or the read failed).
  std::optional<std::string> get_status(const std::string& investigation_id);
  // (allowed, reason); never throws.
  std::pair<bool, std::string> can_transition(const std::string& investigation_id, const std::string& to_status);
  // True, or throws TransitionError. `force` skips the table, not the existence check.
  bool _transition(const std::string& investigation_id, const std::string& to_status,
                   const std::optional<TransitionMetadata>& metadata = std::nullopt, bool force = false);

  bool start(const std::string& investigation_id, const std::optional<std::string>& agent_name = std::nullopt);
  bool pause(const std::string& investigation_id, const std::optional<std::string>& reason = std::nullopt);
  bool resume(const std::string& investigation_id);
  bool complete(const std::string& investigation_id, std::optional<double> quality_score = std::nullopt,
                const std::optional<std::string>& summary = std::nullopt);
  bool fail(const std::string& investigation_id, const std::optional<std::string>& error = std::nullopt);
  bool retry(const std::string& investigation_id);
  bool archive(const std::string& investigation_id, const std::optional<std::string>& reason = std::nullopt);

  // The audit trail, oldest first; empty when there is none or it cannot be read.
  std::vector<TransitionRecord> get_history(const std::string& investigation_id);

 private:
  platform::neo4j::Driver* driver_;
  std::string workspace_;
  bool emit_events_;
  std::shared_ptr<EventSink> _event_system;
};

// A fresh lifecycle with events on.
std::unique_ptr<InvestigationLifecycle> get_lifecycle(platform::neo4j::Driver* driver,
                                                      std::string workspace = "default",
                                                      std::shared_ptr<EventSink> event_system = nullptr);

}  // namespace velmora::core::lifecycle
