// The inquiry graph: an investigation-centred interface for agent programs over the workspace
// graph and the record files of the workspace's ".investigations" directory.
//
// Investigations (with parent and child lineage), research nodes, challenges and findings live
// in a schema of their own (mark `standard_version` "2.0"); every id is 8 hexadecimal digits
// of a random UUID. Its records and enumerations are its own: they share names, not meaning,
// with those of the research data model (velmora::sdk::structures), and nothing converts one
// into the other.
//
// Errors of the graph driver, of the file system and of YAML reach the caller; only index
// creation swallows them. Without a driver every database step is skipped: the add operations
// still return a fresh id, the list operations return empty lists, and the investigation
// operations work on the record files alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/neo4j/types.h"

namespace velmora::platform::neo4j {
class Driver;
}

namespace velmora::core::inquiry_graph {

using Json = velmora::Json;

// ---------------------------------------------------------------------------------------------
// Enumerations. The graph holds a member's text value; a member never equals a text.

// Types of research nodes.
enum class NodeType { HYPOTHESIS, QUESTION, EVIDENCE, CONCEPT, CLAIM };
// Status of research nodes.
enum class NodeStatus { ACTIVE, VALIDATED, REJECTED, SUPERSEDED, PENDING };
// Types of research challenges.
enum class ChallengeType { DATA_GAP, CONTRADICTION, UNCLEAR, NEED_VALIDATION, INSUFFICIENT_EVIDENCE, METHODOLOGICAL };
// Status of challenges.
enum class ChallengeStatus { OPEN, IN_PROGRESS, RESOLVED, BLOCKED, WONT_FIX };
// How a finding was discovered.
enum class FindingMethod { ANALYSIS, INFERENCE, LITERATURE, EXPERIMENT, SYNTHESIS, VALIDATION };

// "hypothesis", "active", "data_gap", "wont_fix", "literature", ...
std::string_view value(NodeType type);
std::string_view value(NodeStatus status);
std::string_view value(ChallengeType type);
std::string_view value(ChallengeStatus status);
std::string_view value(FindingMethod method);

// ---------------------------------------------------------------------------------------------
// Records: plain values that check nothing. Every field without a default must be given;
// `metadata` (and a finding's `validates`) are absent unless given, not empty.

// A node in the inquiry graph.
struct ResearchNode {
  ResearchNode(std::string id, NodeType type, std::string content, double confidence, NodeStatus status,
               std::string investigation_id, std::string created_at, std::string updated_at,
               std::optional<Json> metadata = std::nullopt);

  std::string id;
  NodeType type;
  std::string content;
  double confidence;
  NodeStatus status;
  std::string investigation_id;
  std::string created_at;  // local ISO-8601 time
  std::string updated_at;
  std::optional<Json> metadata;

  // Every field under its name, in field order, enumerations as their text values.
  Json to_dict() const;
  bool operator==(const ResearchNode&) const = default;
};

// A research challenge.
struct Challenge {
  Challenge(std::string id, std::string description, ChallengeType type, std::int64_t priority, ChallengeStatus status,
            std::string investigation_id, std::string created_at, std::string resolution_notes = "",
            std::optional<Json> metadata = std::nullopt);

  std::string id;
  std::string description;
  ChallengeType type;
  std::int64_t priority;  // 1 to 5, 5 the highest
  ChallengeStatus status;
  std::string investigation_id;
  std::string created_at;
  std::string resolution_notes;
  std::optional<Json> metadata;

  Json to_dict() const;
  bool operator==(const Challenge&) const = default;
};

// A research finding.
struct Finding {
  Finding(std::string id, std::string statement, double confidence, std::vector<std::string> evidence,
          FindingMethod method, std::string investigation_id, std::string created_at,
          std::optional<std::vector<std::string>> validates = std::nullopt,
          std::optional<Json> metadata = std::nullopt);

  std::string id;
  std::string statement;
  double confidence;
  std::vector<std::string> evidence;
  FindingMethod method;
  std::string investigation_id;
  std::string created_at;
  std::optional<std::vector<std::string>> validates;  // ids of the research nodes it validates
  std::optional<Json> metadata;

  Json to_dict() const;
  bool operator==(const Finding&) const = default;
};

// ---------------------------------------------------------------------------------------------

// Universal inquiry graph interface for agents.
class InquiryGraph {
 public:
  // The workspace directory must exist; its ".investigations" directory is made when missing.
  // With a driver the six indexes are made (errors there are ignored). The driver stays the
  // caller's: it must outlive the object and is never closed here.
  explicit InquiryGraph(std::filesystem::path workspace_path, platform::neo4j::Driver* neo4j_driver = nullptr);

  const std::filesystem::path& workspace_path() const { return workspace_path_; }
  platform::neo4j::Driver* driver() const { return driver_; }
  const std::string& workspace_name() const { return workspace_name_; }
  const std::filesystem::path& metadata_dir() const { return metadata_dir_; }

  // Create a new investigation: its record file first, then (with a driver) its node and, for
  // a sub-investigation, the SPAWNED_FROM and HAS_SUBBRANCH links to the parent. Returns its id.
  std::string create_investigation(const std::string& research_question,
                                   const std::optional<std::string>& parent_id = std::nullopt,
                                   const std::optional<Json>& metadata = std::nullopt);
  // Load investigation metadata: the record file's content, or nothing when there is no record
  // file for the id (an id that is not 8 hexadecimal digits names none) or it is empty.
  std::optional<Json> get_investigation(const std::string& investigation_id);
  // Update investigation status, in the record file and on the node. False when there is no
  // record; throws when the record is not a mapping.
  bool update_investigation_status(const std::string& investigation_id, const std::string& status);

  // Add a research node to an investigation. Returns its id.
  std::string add_node(const std::string& investigation_id, NodeType type, const std::string& content,
                       double confidence, NodeStatus status = NodeStatus::ACTIVE,
                       const std::optional<Json>& metadata = std::nullopt);
  // Create relationship between two nodes. The type must be letters, digits and underscores,
  // not starting with a digit; anything else throws std::invalid_argument.
  void link_nodes(const std::string& from_node_id, const std::string& to_node_id, const std::string& relationship);
  // Get all nodes for an investigation: id, type, content, confidence, status, created_at; newest first.
  std::vector<Json> get_nodes(const std::string& investigation_id, std::optional<NodeType> type = std::nullopt,
                              std::optional<NodeStatus> status = std::nullopt);

  // Add a research challenge. Returns its id.
  std::string add_challenge(const std::string& investigation_id, const std::string& description, ChallengeType type,
                            std::int64_t priority = 3, ChallengeStatus status = ChallengeStatus::OPEN,
                            const std::optional<Json>& metadata = std::nullopt);
  // Get challenges for an investigation: id, description, statement, type, priority, status,
  // created_at; highest priority first, then newest. A min_priority of 0 filters nothing.
  std::vector<Json> get_challenges(const std::string& investigation_id,
                                   std::optional<ChallengeStatus> status = std::nullopt,
                                   std::optional<std::int64_t> min_priority = std::nullopt);
  // Mark challenge as resolved, optionally naming the finding that resolved it.
  void resolve_challenge(const std::string& challenge_id, const std::string& resolution_notes,
                         const std::optional<std::string>& resolved_by_finding_id = std::nullopt);

  // Add a research finding; the nodes it validates become "validated". Returns its id.
  std::string add_finding(const std::string& investigation_id, const std::string& statement, double confidence,
                          const std::vector<std::string>& evidence, FindingMethod method,
                          const std::optional<std::vector<std::string>>& validates = std::nullopt,
                          const std::optional<Json>& metadata = std::nullopt);
  // Get findings for an investigation: id, statement, confidence, evidence, method, created_at;
  // highest confidence first, then newest.
  std::vector<Json> get_findings(const std::string& investigation_id, double min_confidence = 0.0);

  // Get complete state of an investigation: "investigation", "nodes", "challenges", "findings"
  // and "statistics".
  Json get_investigation_state(const std::string& investigation_id);
  // Get related investigations within max_depth links: one row per distinct id, question,
  // status, created_at, depth and sequence of link types; nearest first, then newest.
  std::vector<Json> get_related_investigations(const std::string& investigation_id, int max_depth = 2);
  // Get investigation hierarchy tree: the investigation with every sub-investigation, however
  // deep, as its children. Nothing when the database has no such investigation.
  std::optional<Json> get_investigation_tree(const std::string& investigation_id);

  // A result row as plain values: temporal values become their ISO-8601 text.
  static Json _serialize_record(const platform::neo4j::Map& record);

 private:
  // Create necessary indexes for optimal query performance.
  void _ensure_indexes();
  // The record file of an id, or nothing when the id cannot name one in metadata_dir.
  std::optional<std::filesystem::path> record_file(const std::string& investigation_id) const;

  std::filesystem::path workspace_path_;
  platform::neo4j::Driver* driver_;
  std::string workspace_name_;
  std::filesystem::path metadata_dir_;
};

}  // namespace velmora::core::inquiry_graph
