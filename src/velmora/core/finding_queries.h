// Query functions for discovery data access: read-only access to the graph of one workspace,
// for the reports and the HTTP API. Each query opens its own connection (workspace_connection) and
// one session, reads its rows whole, and closes both before it returns; nothing is caught,
// printed or logged.
//
// Graph storage keeps a finding's text in `statement`, its time in `created_at` and a
// hypothesis's score in `confidence` (evidence in `evidence_text`); the discovery-style names
// (`description`, `created`, `score`, `evidence`) are read first and those of graph storage
// stand in where they are absent, so research runs show up in every report.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/neo4j/driver.h"
#include "velmora/core/graph_vocabulary.h"
#include "velmora/core/workspace.h"
#include "velmora/errors.h"

namespace velmora::core::finding_queries {

// The workspace graph as the finding queries and the guided report read it, one query at a time:
// through a session of the workspace's driver, or through a stand-in that needs no database.
class GraphSession {
 public:
  virtual ~GraphSession() = default;
  // The rows of the query, read whole.
  virtual std::vector<platform::neo4j::Record> run(std::string_view query, const platform::neo4j::Map& parameters) = 0;
  virtual void close() = 0;
};

class GraphConnection {
 public:
  virtual ~GraphConnection() = default;
  virtual std::unique_ptr<GraphSession> session() = 0;
  virtual void close() = 0;
};

// The workspace's own driver (core::Workspace::connect) as a GraphConnection. Stricter than the
// commands' reading of velmora.yaml: std::runtime_error for a document or `database` that is not a
// mapping; else what Workspace::connect throws (a managed database, a local port held by anything
// but the workspace's graph server).
std::unique_ptr<GraphConnection> workspace_connection(const Workspace& workspace);

// Every query below comes twice: over a connection the caller holds (one session, opened and
// closed here; the connection stays open), and over a connection of its own to the workspace's
// graph (workspace_connection), closed before it returns.

// Query discoveries from a workspace - handles missing nodes gracefully. A list of discovery
// records {id, statement, confidence, timestamp, evidence}, highest confidence first; findings
// stand in when no discovery reaches min_confidence.
Json query_discoveries(GraphConnection& graph, double min_confidence = 0.7);
Json query_discoveries(const Workspace& workspace, double min_confidence = 0.7);
// The same, the first `limit` records only.
Json query_discoveries(const Workspace& workspace, double min_confidence, std::int64_t limit);

// Query research branches - handles missing nodes gracefully. A mapping from branch id to
// {question, depth, status, parent, children, discovery_count, avg_confidence}; sub-questions
// ("q0", "q1", ...) stand in when there is no branch.
Json query_branches(GraphConnection& graph);
Json query_branches(const Workspace& workspace);

// Check if hypothesis exists in findings: {exact_match, similar_hypotheses, exists}.
Json check_hypothesis(GraphConnection& graph, const std::string& hypothesis);
Json check_hypothesis(const Workspace& workspace, const std::string& hypothesis);

// ---- the research of a workspace, as every report reads it ----------------------------------
//
// The reports, the artefact export and the dashboard read the same facts of a workspace graph;
// they read them here, through one set of property fallbacks, and each decides what it shows.

// A finding's text as a Cypher expression over a finding `f`: the discovery-style name first, the
// one graph storage writes after it. An investigation's question has its fallback in the graph
// vocabulary (`graph_vocabulary::investigation_question`).
extern const std::string kFindingText;  // coalesce(f.description, f.statement)

struct Research {
  // The MainQuestion's text; else the parent of a sub-question; else the question of the
  // investigation last active (what research runs store). Null when the graph names none.
  Json main_question;
  Json context;  // the MainQuestion's context, null without one
  // {statement, confidence, source} of every finding, most confident first, unscored last.
  Json findings = Json::array();
  // {statement, score, evidence} of every hypothesis, best score first, unscored last.
  Json hypotheses = Json::array();
  Json subquestions = Json::array();  // the distinct texts of the sub-questions
  Json discoveries = Json::array();   // query_discoveries at its default threshold
  Json branches = Json::object();     // query_branches
  std::int64_t evidence_count = 0;
  std::int64_t source_count = 0;
};

// The research of a workspace could not be read: its configuration does not name a database to
// connect to, the database does not answer, a statement fails. A graph that holds no findings
// is no such failure: its Research comes back empty. A report that gets this has nothing to say
// and must fail rather than write a report of nothing.
class ResearchUnreadable : public VelmoraError {
 public:
  explicit ResearchUnreadable(const std::string& message) : VelmoraError(message, platform::ErrorKind::parse) {}
};

// Reads it all in the session given. Throws ResearchUnreadable, with the cause's text, when a
// statement fails.
Research read_research(GraphSession& session);
// In one session of the connection given, which stays open.
Research read_research(GraphConnection& graph);
// Through a connection of its own (workspace_connection), closed before it returns. Throws
// ResearchUnreadable, with the cause's text, when the connection cannot be had or a statement
// fails.
Research read_research(const Workspace& workspace);

// Whether the graph answers a statement: runs the trivial one in a session of its own, and throws
// what the driver throws when it does not answer.
void probe(platform::neo4j::Driver& driver);

// ---- one investigation, as the knowledge and workspace commands read it ----------------------
//
// Each takes the session or the open transaction (Runner: platform::neo4j::Session or
// platform::neo4j::Transaction) the command reads in, so that what it reads is what that
// transaction sees; the id goes in as a parameter. Driver errors reach the caller.

// The properties of investigation inv_id's node, or nothing when the graph holds no such node.
template <class Runner>
std::optional<Json> investigation_properties(Runner& runner, const std::string& inv_id);

// The research question investigation inv_id's node holds (null without one), or nothing when the
// graph holds no such node.
std::optional<Json> investigation_question(platform::neo4j::Session& session, const std::string& inv_id);

// The question (by graph_vocabulary::investigation_question, so a node of the older form counts) and the status of
// investigation inv_id, or nothing when the graph holds no such node.
struct InvestigationHeadline {
  Json question;
  Json status;
};
std::optional<InvestigationHeadline> investigation_headline(platform::neo4j::Session& session,
                                                            const std::string& inv_id);

// The member records of one kind investigation inv_id holds, each node's properties.
template <class Runner>
Json member_records(Runner& runner, const std::string& inv_id, graph_vocabulary::Member member);

// Every relationship between two members of investigation inv_id, of any type, the membership
// types included: {source, type, target} by the two ends' ids.
template <class Runner>
Json member_edges(Runner& runner, const std::string& inv_id);

// What investigation inv_id holds, counted: its members of each kind, the findings above 0.8
// confidence, the validated hypotheses and the resolved challenges. Nothing when the graph holds no
// such node.
struct MemberCounts {
  std::int64_t findings = 0;
  std::int64_t hypotheses = 0;
  std::int64_t challenges = 0;
  std::int64_t high_confidence = 0;
  std::int64_t validated = 0;
  std::int64_t resolved = 0;
};
std::optional<MemberCounts> member_counts(platform::neo4j::Session& session, const std::string& inv_id);

// The investigation's members counted by kind ("findings_count", "challenges_count",
// "hypotheses_count") and the labels of the nodes that extend it ("extensions"), or nothing when
// the graph holds no such node.
std::optional<Json> investigation_summary(platform::neo4j::Session& session, const std::string& inv_id);

// The statement, for the database shell, that lists the id of every investigation, one a row
// under the column "id".
const std::string& held_investigation_ids();

// The text form a report shows for a value: text as it is, numbers in decimal, temporal values
// in ISO-8601, an absent value as "None".
std::string text_form(const Json& value);

// Python's truthiness: null, false, 0, and empty texts, lists and mappings are empty.
bool is_empty(const Json& value);

}  // namespace velmora::core::finding_queries
