// Query functions for discovery data access: read-only access to the graph of one workspace,
// for the reports and the HTTP API. Each query opens its own driver and one session, reads its
// rows whole, and closes both before it returns; nothing is caught, printed or logged.
//
// Graph storage keeps a finding's text in `statement`, its time in `created_at` and a
// hypothesis's score in `confidence` (evidence in `evidence_text`); the discovery-style names
// (`description`, `created`, `score`, `evidence`) are read first and those of graph storage
// stand in where they are absent, so research runs show up in every report.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/json.h"
#include "platform/neo4j/driver.h"

namespace velmora::core::finding_queries {

// The workspace directory or its velmora.yaml does not exist, or the name is not a plain
// directory name. Callers tell it apart from every other failure.
class WorkspaceNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Get Neo4j driver for a workspace: bolt://127.0.0.1:<database.bolt_port, 7687> with
// database.auth.username/password, else the global configuration's neo4j.user/neo4j.password.
// Connects to nothing. Throws WorkspaceNotFoundError, platform::yaml::Error for an unreadable or
// invalid file, std::runtime_error for a document or `database` that is not a mapping, and
// std::invalid_argument for a port that makes no address.
std::unique_ptr<platform::neo4j::Driver> get_workspace_driver(const std::string& workspace_name);

// Query discoveries from a workspace - handles missing nodes gracefully. A list of discovery
// records {id, statement, confidence, timestamp, evidence}, highest confidence first; findings
// stand in when no discovery reaches min_confidence.
Json query_discoveries(const std::string& workspace_name, double min_confidence = 0.7);

// Query research branches - handles missing nodes gracefully. A mapping from branch id to
// {question, depth, status, parent, children, discovery_count, avg_confidence}; sub-questions
// ("q0", "q1", ...) stand in when there is no branch.
Json query_branches(const std::string& workspace_name);

// Check if hypothesis exists in findings: {exact_match, similar_hypotheses, exists}.
Json check_hypothesis(const std::string& workspace_name, const std::string& hypothesis);

// The text form a report shows for a value: text as it is, numbers in decimal, temporal values
// in ISO-8601, an absent value as "None".
std::string text_form(const Json& value);

// Python's truthiness: null, false, 0, and empty texts, lists and mappings are empty.
bool is_empty(const Json& value);

}  // namespace velmora::core::finding_queries
