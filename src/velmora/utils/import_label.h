// The import label of a Cypher dump as a workspace's commands meet it. Every node a dump makes
// carries the label until one clean-up statement at its end takes it off (with the label's
// constraint), so a dump stopped before that is taken back whole by deleting what carries the
// label. An apply marks itself in the workspace while its dump writes and holds the workspace's
// apply lock while it runs: a marker found with the lock free is an apply that was stopped where
// nothing could take it back (SIGKILL, a closed machine), and its nodes stand in the graph until
// something does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "velmora/utils/container_runtime.h"

namespace velmora::utils {

// The statements on the label, a single home for the runner and the settlement alike.
namespace import_queries {
inline constexpr const char* kCountNodes = "MATCH (n:`UNIQUE IMPORT LABEL`) RETURN count(n) as count";
// Every relationship a dump makes joins two nodes it made: its check finds both ends by the label.
inline constexpr const char* kCountRelationships =
    "MATCH (:`UNIQUE IMPORT LABEL`)-[r]->(:`UNIQUE IMPORT LABEL`) RETURN count(r) as count";
inline constexpr const char* kCleanUp =
    "MATCH (n:`UNIQUE IMPORT LABEL`) REMOVE n:`UNIQUE IMPORT LABEL` REMOVE n.`UNIQUE IMPORT ID`";
inline constexpr const char* kDropConstraint = "DROP CONSTRAINT UNIQUE_IMPORT_NAME IF EXISTS";
}  // namespace import_queries

// Below the workspace directory: the lock a running apply holds, and its marker.
std::filesystem::path apply_lock_file(const std::filesystem::path& workspace);
std::filesystem::path apply_marker_file(const std::filesystem::path& workspace);

// The nodes under the import label, or nullopt when the database does not answer.
std::optional<int64_t> import_label_nodes(const DatabaseTarget& db);

// Deletes what carries the import label, a round at a time, with its relationships, and drops the
// label's constraint. Gives the failure, empty when all is gone; `nodes` what was deleted.
std::string take_back_import(const DatabaseTarget& db, int64_t& nodes);

// The outcome of looking for an interrupted apply.
struct ApplySettlement {
  enum class State {
    kNone,       // no apply marked
    kRunning,    // an apply runs (its lock is held): nothing is touched
    kTakenBack,  // one was interrupted and is now taken back
    kLeft,       // one was interrupted and could not be taken back (`failure` says why)
  };
  State state = State::kNone;
  int64_t nodes = 0;  // taken back
  std::string failure;
};

// Takes back an interrupted apply of the workspace, under the apply lock, and clears its marker.
// Costs one look at the marker when there is none.
ApplySettlement settle_interrupted_apply(const std::filesystem::path& workspace, const DatabaseTarget& db);

}  // namespace velmora::utils
