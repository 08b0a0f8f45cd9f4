// Storage of research records in the workspace graph: findings, challenges, hypotheses and
// research nodes under the `Investigation` node of their run, the incremental changes of stored
// challenges, the reads of records and counts, and an investigation's progress.
//
// Every operation opens a session of its own on the caller's driver, runs auto-commit statements
// with named parameters and closes the session on every path. Failures of the database are
// logged ("Failed to {operation}: {error}") and reported by value: false, an empty list, an empty
// mapping or nothing. The one failure that reaches the caller is a finding whose tags or sources
// cannot be written as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/neo4j/types.h"
#include "velmora/sdk/structures/nodes.h"
#include "velmora/errors.h"

namespace velmora::platform::neo4j {
class Driver;
}

namespace velmora::sdk::storage {

using structures::Challenge;
using structures::Finding;
using structures::Hypothesis;
using structures::ResearchNode;
using Json = velmora::Json;
using OptionalText = std::optional<std::string>;

// A value that the graph's JSON text properties cannot hold (bytes, for one).
class JsonEncodeError : public VelmoraError {
 public:
  explicit JsonEncodeError(const std::string& message) : VelmoraError(message, platform::ErrorKind::invalid_input) {}
};

class GraphStorage {
 public:
  // Keeps the driver (which stays the caller's and must outlive the storage) and the default
  // investigation; does no database work.
  explicit GraphStorage(platform::neo4j::Driver& driver, OptionalText investigation_id = std::nullopt);

  platform::neo4j::Driver& driver() const { return *driver_; }
  const OptionalText& investigation_id() const { return investigation_id_; }

  // Writes the finding and its links; `node_id` names the research node where it was made.
  // Throws JsonEncodeError when the tags or sources cannot be written as JSON.
  bool store_finding(const Finding& finding, const OptionalText& investigation_id = std::nullopt,
                     const OptionalText& node_id = std::nullopt);
  bool store_challenge(const Challenge& challenge, const OptionalText& investigation_id = std::nullopt,
                       const OptionalText& node_id = std::nullopt);

  // Appends the synthesis to the stored history and makes it the latest one.
  bool update_challenge_synthesis(const std::string& challenge_id, const Json& synthesis_dict);
  // Sets the status, merges the metadata updates one level deep into the stored metadata and
  // sets the resolved time when one is given (local ISO-8601 text). False when no challenge has
  // the id.
  bool update_challenge_status(const std::string& challenge_id, const std::string& status,
                               const std::optional<Json>& metadata_updates = std::nullopt,
                               const OptionalText& resolved_at = std::nullopt);
  // Appends the attempt and keeps the newest two.
  bool update_challenge_resolution_attempt(const std::string& challenge_id, const Json& attempt_dict);

  bool store_hypothesis(const Hypothesis& hypothesis, const OptionalText& investigation_id = std::nullopt);
  // Writes the node and its links, then its findings, challenges and hypotheses in that order.
  bool store_node(const ResearchNode& node, const OptionalText& investigation_id = std::nullopt);

  // Strongest first; only id, statement, confidence, evidence, category and source are read.
  std::vector<Finding> get_findings(const OptionalText& investigation_id = std::nullopt, double min_confidence = 0.0,
                                    std::int64_t limit = 100);
  // Newest first; only id, statement, type, priority, status and parent context are read.
  std::vector<Challenge> get_challenges(const OptionalText& investigation_id = std::nullopt,
                                        const OptionalText& status = std::nullopt, std::int64_t limit = 100);
  // {"findings", "challenges", "nodes", "hypotheses"} counts; an empty object on failure.
  Json get_statistics(const OptionalText& investigation_id = std::nullopt);

 private:
  // The argument when given and not empty, else the default; nothing when both are empty.
  OptionalText effective_investigation_id(const OptionalText& investigation_id) const;

  platform::neo4j::Driver* driver_;
  OptionalText investigation_id_;
};

// ---------------------------------------------------------------------------------------------
// For callers that hold only a driver: each builds a storage with the given investigation as
// its default for the one call.

bool store_finding(platform::neo4j::Driver& driver, const Finding& finding,
                   const OptionalText& investigation_id = std::nullopt);
bool store_node(platform::neo4j::Driver& driver, const ResearchNode& node,
                const OptionalText& investigation_id = std::nullopt);
bool store_challenge(platform::neo4j::Driver& driver, const Challenge& challenge,
                     const OptionalText& investigation_id = std::nullopt);
bool store_hypothesis(platform::neo4j::Driver& driver, const Hypothesis& hypothesis,
                      const OptionalText& investigation_id = std::nullopt);

struct FindingQuery {
  double min_confidence = 0.0;
  std::int64_t limit = 100;
};
std::vector<Finding> get_findings(platform::neo4j::Driver& driver, const OptionalText& investigation_id = std::nullopt,
                                  const FindingQuery& options = {});

struct ChallengeQuery {
  OptionalText status{};
  std::int64_t limit = 100;
};
std::vector<Challenge> get_challenges(platform::neo4j::Driver& driver,
                                      const OptionalText& investigation_id = std::nullopt,
                                      const ChallengeQuery& options = {});

// Strongest first, at most `limit`; only id, statement, rationale, test, confidence, status and
// the parent are read. An empty list on failure.
std::vector<Hypothesis> get_hypotheses(platform::neo4j::Driver& driver,
                                       const OptionalText& investigation_id = std::nullopt, std::int64_t limit = 100);

// ---------------------------------------------------------------------------------------------
// Investigation progress

// What store_investigation reads besides the id and the question. A workspace left unset keeps
// the one stored (a new node gets the empty text).
struct InvestigationExtras {
  OptionalText workspace{};
  std::int64_t iteration = 0;
  std::string phase{};
  std::string status = "in_progress";  // a status the lifecycle and stop-research know
};

// Creates or updates the investigation node with its progress; created_at is set once.
bool store_investigation(platform::neo4j::Driver& driver, const std::string& investigation_id,
                         const std::string& question, const InvestigationExtras& extras = {});

// How a progress update ended: written, answered by a graph that holds no investigation of that
// id, or not written at all (the graph refused or did not answer). A stored iteration higher than
// the one given is kept: progress never goes back.
enum class ProgressUpdate { updated, not_found, failed };
ProgressUpdate record_investigation_progress(platform::neo4j::Driver& driver, const std::string& investigation_id,
                                             std::int64_t iteration, const std::string& phase,
                                             const std::string& status = "in_progress");

// Records iteration, phase and status on an existing node. False when no investigation has the id.
bool update_investigation_progress(platform::neo4j::Driver& driver, const std::string& investigation_id,
                                   std::int64_t iteration, const std::string& phase,
                                   const std::string& status = "in_progress");

// An investigation as a run resumes it.
struct InvestigationState {
  std::string id;
  OptionalText research_question;
  std::string status;  // "active" when absent or empty
  std::int64_t current_iteration = 0;
  std::string current_phase;
  std::string workspace;
  platform::neo4j::Value created_at;  // as the database holds it; null when absent
  platform::neo4j::Value last_active;
  std::vector<Finding> findings;       // strongest first
  std::vector<Challenge> challenges;   // oldest first
  std::vector<Hypothesis> hypotheses;  // strongest first
};

// Nothing when no investigation has the id or the read fails.
std::optional<InvestigationState> load_investigation_state(platform::neo4j::Driver& driver,
                                                           const std::string& investigation_id);

}  // namespace velmora::sdk::storage
