/*
 * Keeps each investigation as a YAML record under the workspace's .investigations directory and,
 * when a driver is given, as a node in a Neo4j graph, which also holds its research nodes,
 * challenges and findings. A write builds a record, turns it into a JSON mapping with to_dict,
 * then into query parameters with params_of, and runs one of the statements prepared at load time;
 * a read runs a statement and hands back its rows as JSON. Without a driver the records in the
 * directory still work, while graph reads come back empty and graph writes do nothing beyond
 * giving out an id. An investigation has to be in the graph before anything is added to it,
 * because the adding statements match it first and create nothing when the match is empty.
 */
#include "velmora/core/inquiry_graph.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <random>
#include <stdexcept>
#include <utility>

#include "platform/fs.h"
#include "platform/neo4j/driver.h"
#include "platform/time.h"
#include "platform/yaml.h"
#include "platform/neo4j/value_json.h"
#include "velmora/types/graph_vocabulary.h"

namespace velmora::core::inquiry_graph {

namespace fs = std::filesystem;
namespace neo4j = platform::neo4j;
namespace names = types::graph_vocabulary;

// ---------------------------------------------------------------------------------------------
// Enumerations

std::string_view value(NodeType type) {
  // These texts are what add_node stores as a node's `type` and what get_nodes compares with, so
  // changing one would stop the filter from matching nodes already in the graph.
  switch (type) {
    case NodeType::HYPOTHESIS: return "hypothesis";
    case NodeType::QUESTION: return "question";
    case NodeType::EVIDENCE: return "evidence";
    case NodeType::CONCEPT: return "concept";
    case NodeType::CLAIM: return "claim";
  }
  // Reached only by a number cast to the enumeration that names none of its members; the switch
  // has no default, so a compiler can warn when a new member is left out. The other overloads end
  // the same way.
  return "";
}

// Two of these texts are also written out elsewhere and must stay equal to them: kValidation sets
// 'validated' on a node, and get_investigation_state counts the nodes that are "active".
std::string_view value(NodeStatus status) {
  switch (status) {
    case NodeStatus::ACTIVE: return "active";
    case NodeStatus::VALIDATED: return "validated";
    case NodeStatus::REJECTED: return "rejected";
    case NodeStatus::SUPERSEDED: return "superseded";
    case NodeStatus::PENDING: return "pending";
  }
  return "";
}

// The text goes into the challenge's `type` property through Challenge::to_dict and comes back
// unchanged from get_challenges, so callers see the text and not the enumerator.
std::string_view value(ChallengeType type) {
  switch (type) {
    case ChallengeType::DATA_GAP: return "data_gap";
    case ChallengeType::CONTRADICTION: return "contradiction";
    case ChallengeType::UNCLEAR: return "unclear";
    case ChallengeType::NEED_VALIDATION: return "need_validation";
    case ChallengeType::INSUFFICIENT_EVIDENCE: return "insufficient_evidence";
    case ChallengeType::METHODOLOGICAL: return "methodological";
  }
  return "";
}

// Must agree with the literal 'resolved' in kResolveChallenge and the "open" that
// get_investigation_state counts; get_challenges filters by the same texts.
std::string_view value(ChallengeStatus status) {
  switch (status) {
    case ChallengeStatus::OPEN: return "open";
    case ChallengeStatus::IN_PROGRESS: return "in_progress";
    case ChallengeStatus::RESOLVED: return "resolved";
    case ChallengeStatus::BLOCKED: return "blocked";
    case ChallengeStatus::WONT_FIX: return "wont_fix";
  }
  return "";
}

// Stored in the finding's `method` property and returned as this text by get_findings.
std::string_view value(FindingMethod method) {
  switch (method) {
    case FindingMethod::ANALYSIS: return "analysis";
    case FindingMethod::INFERENCE: return "inference";
    case FindingMethod::LITERATURE: return "literature";
    case FindingMethod::EXPERIMENT: return "experiment";
    case FindingMethod::SYNTHESIS: return "synthesis";
    case FindingMethod::VALIDATION: return "validation";
  }
  return "";
}

namespace {

// Gives null for an absent value, so that the mapping built by to_dict has the same keys whether
// or not metadata was set.
Json optional_json(const std::optional<Json>& v) { return v ? *v : Json(nullptr); }

// An empty vector gives an empty list, not null; Finding::to_dict relies on that to tell
// "validates nothing" from "not stated".
Json text_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

ResearchNode::ResearchNode(std::string id_, NodeType type_, std::string content_, double confidence_,
                           NodeStatus status_, std::string investigation_id_, std::string created_at_,
                           std::string updated_at_, std::optional<Json> metadata_)
    : id(std::move(id_)),
      type(type_),
      content(std::move(content_)),
      confidence(confidence_),
      status(status_),
      investigation_id(std::move(investigation_id_)),
      created_at(std::move(created_at_)),
      updated_at(std::move(updated_at_)),
      metadata(std::move(metadata_)) {}

// The keys double as parameter names: add_node passes this mapping to kCreateNode, which reads
// $id, $type, $content and the rest. Renaming a key here without changing the statement would
// leave a parameter without its value.
Json ResearchNode::to_dict() const {
  Json d = Json::object();
  d["id"] = id;
  d["type"] = value(type);
  d["content"] = content;
  d["confidence"] = confidence;
  d["status"] = value(status);
  d["investigation_id"] = investigation_id;
  d["created_at"] = created_at;
  d["updated_at"] = updated_at;
  d["metadata"] = optional_json(metadata);
  return d;
}

Challenge::Challenge(std::string id_, std::string description_, ChallengeType type_, std::int64_t priority_,
                     ChallengeStatus status_, std::string investigation_id_, std::string created_at_,
                     std::string resolution_notes_, std::optional<Json> metadata_)
    : id(std::move(id_)),
      description(std::move(description_)),
      type(type_),
      priority(priority_),
      status(status_),
      investigation_id(std::move(investigation_id_)),
      created_at(std::move(created_at_)),
      resolution_notes(std::move(resolution_notes_)),
      metadata(std::move(metadata_)) {}

// The keys feed the parameters of kCreateChallenge. That statement does not store
// `resolution_notes`, which reaches the graph when resolve_challenge runs.
Json Challenge::to_dict() const {
  Json d = Json::object();
  d["id"] = id;
  d["description"] = description;
  d["type"] = value(type);
  d["priority"] = priority;
  d["status"] = value(status);
  d["investigation_id"] = investigation_id;
  d["created_at"] = created_at;
  d["resolution_notes"] = resolution_notes;
  d["metadata"] = optional_json(metadata);
  return d;
}

Finding::Finding(std::string id_, std::string statement_, double confidence_, std::vector<std::string> evidence_,
                 FindingMethod method_, std::string investigation_id_, std::string created_at_,
                 std::optional<std::vector<std::string>> validates_, std::optional<Json> metadata_)
    : id(std::move(id_)),
      statement(std::move(statement_)),
      confidence(confidence_),
      evidence(std::move(evidence_)),
      method(method_),
      investigation_id(std::move(investigation_id_)),
      created_at(std::move(created_at_)),
      validates(std::move(validates_)),
      metadata(std::move(metadata_)) {}

// The keys feed the parameters of kCreateFinding. `validates` is not stored as a property:
// add_finding turns each id in it into a relationship of its own.
Json Finding::to_dict() const {
  Json d = Json::object();
  d["id"] = id;
  d["statement"] = statement;
  d["confidence"] = confidence;
  d["evidence"] = text_list(evidence);
  d["method"] = value(method);
  d["investigation_id"] = investigation_id;
  d["created_at"] = created_at;
  d["validates"] = validates ? text_list(*validates) : Json(nullptr);
  d["metadata"] = optional_json(metadata);
  return d;
}

// ---------------------------------------------------------------------------------------------
// Statements. Values travel as parameters; the only texts put into a statement are a checked
// relationship-type name and a whole-number depth.

namespace {

// An index on the investigation id the records of one label carry.
std::string member_index(const char* name, const char* label, const char* variable) {
  // IF NOT EXISTS lets the statement run each time an InquiryGraph is constructed over the same
  // database. With "f" as the variable the text ends in an ON clause naming that variable's
  // investigation id property.
  return std::string("CREATE INDEX ") + name + " IF NOT EXISTS\nFOR (" + variable + ":" + label + ") ON (" +
         names::property(variable, names::kInvestigationId) + ")";
}

// The first three serve lookups of investigations themselves, the last three serve lookups of
// records by the investigation they belong to. _ensure_indexes runs them in this order and stops
// at the first that fails.
const std::string kIndexStatements[] = {
    names::investigation_index("investigation_workspace", names::kWorkspace),
    names::investigation_index("investigation_last_active", names::kLastActive),
    names::investigation_index("investigation_id", names::kId),
    member_index("node_investigation", names::kResearchNode, "n"),
    member_index("finding_investigation", names::kFinding, "f"),
    member_index("challenge_investigation", names::kChallenge, "c"),
};

// The right-hand texts are Cypher expressions put in as they stand: `$id` is a parameter,
// datetime(...) turns the passed text into a temporal value in the database, and '2.0' needs its
// inner quotes to be a string. The times must be temporal for toString and for ordering by time to
// work on them later.
const std::string kCreateInvestigation = "CREATE (i:" + std::string(names::kInvestigation) + " " +
                                         names::property_map({{names::kId, "$id"},
                                                              {names::kResearchQuestion, "$research_question"},
                                                              {names::kWorkspace, "$workspace"},
                                                              {names::kStatus, "$status"},
                                                              {names::kCreatedAt, "datetime($created_at)"},
                                                              {names::kLastActive, "datetime($last_active)"},
                                                              {names::kStandardVersion, "'2.0'"}}) +
                                         ")";

// Links parent and child in both directions, so that kTree can walk down from a root and
// related_statement can follow either type. Both ends are matched first: if the graph lacks the
// parent, no link is made and no error is raised.
const std::string kLineage = "MATCH " + names::investigation_with_id("parent_id", "parent") + "\nMATCH " +
                             names::investigation_with_id("child_id", "child") +
                             "\n"
                             "CREATE (child)-[:" +
                             std::string(names::kSpawnedFrom) +
                             "]->(parent)\n"
                             "CREATE (parent)-[:" +
                             std::string(names::kHasSubbranch) + "]->(child)";

// A record made for the investigation $inv_id names, as `variable` with these properties, and linked
// from it by `link`.
std::string recorded_for_investigation(const char* variable, const char* label, const char* link,
                                       std::initializer_list<names::Setting> properties) {
  // The match binds the investigation to `i`, which the last CREATE uses. An id the graph does not
  // hold gives no row, so neither the record nor its link is created, and the statement still
  // succeeds.
  return names::match_investigation() + "\nCREATE (" + variable + ":" + label + " " + names::property_map(properties) +
         ")\nCREATE (i)-[:" + link + "]->(" + variable + ")";
}

// Takes the investigation's id as $id, unlike most statements here, which use $inv_id;
// update_investigation_status passes it under that name. Here datetime() is the database's own
// clock.
const std::string kStatus = names::match_investigation("id") + "\nSET " +
                            names::assigned("i", {{names::kStatus, "$status"}, {names::kLastActive, "datetime()"}});

// $inv_id serves twice: to find the investigation, and as a property on the node itself, which is
// what the node_investigation index covers.
const std::string kCreateNode = recorded_for_investigation("n", names::kResearchNode, names::kGenerated,
                                                           {{names::kId, "$id"},
                                                            {"type", "$type"},
                                                            {names::kContent, "$content"},
                                                            {names::kConfidence, "$confidence"},
                                                            {names::kStatus, "$status"},
                                                            {names::kInvestigationId, "$inv_id"},
                                                            {names::kCreatedAt, "datetime($created_at)"},
                                                            {names::kUpdatedAt, "datetime($updated_at)"}});

// The priority is stored as a number, so that get_challenges can compare it with a minimum and
// sort the highest first.
const std::string kCreateChallenge = recorded_for_investigation("c", names::kChallenge, names::kFaces,
                                                                {{names::kId, "$id"},
                                                                 {"description", "$description"},
                                                                 {"type", "$type"},
                                                                 {names::kPriority, "$priority"},
                                                                 {names::kStatus, "$status"},
                                                                 {names::kInvestigationId, "$inv_id"},
                                                                 {names::kCreatedAt, "datetime($created_at)"}});

// Finds the challenge by its own id, without its investigation. An unknown id matches nothing and
// changes nothing; resolving a challenge again replaces the notes and the time.
const std::string kResolveChallenge =
    "MATCH (c:" + std::string(names::kChallenge) + " {id: $challenge_id})\nSET " +
    names::assigned(
        "c", {{names::kStatus, "'resolved'"}, {"resolution_notes", "$notes"}, {names::kResolvedAt, "datetime()"}});

// Needs both ends in the graph, otherwise no link is made. CREATE does not look for an existing
// link, so running it twice with the same ids gives two.
const std::string kResolutionLink = "MATCH (f:" + std::string(names::kFinding) +
                                    " {id: $finding_id})\n"
                                    "MATCH (c:" +
                                    std::string(names::kChallenge) +
                                    " {id: $challenge_id})\n"
                                    "CREATE (f)-[:" +
                                    std::string(names::kResolves) + "]->(c)";

// $evidence is a list of texts and becomes a list property on the finding, with no nodes of its
// own.
const std::string kCreateFinding = recorded_for_investigation("f", names::kFinding, names::kDiscovered,
                                                              {{names::kId, "$id"},
                                                               {names::kStatement, "$statement"},
                                                               {names::kConfidence, "$confidence"},
                                                               {names::kEvidence, "$evidence"},
                                                               {"method", "$method"},
                                                               {names::kInvestigationId, "$inv_id"},
                                                               {names::kCreatedAt, "datetime($created_at)"}});

// Links the finding to the node and marks the node validated in one statement, so an id that
// matches nothing leaves both undone. The node's earlier status is overwritten, whatever it was.
const std::string kValidation = "MATCH (f:" + std::string(names::kFinding) +
                                " {id: $finding_id})\n"
                                "MATCH (n:" +
                                std::string(names::kResearchNode) +
                                " {id: $node_id})\n"
                                "CREATE (f)-[:" +
                                std::string(names::kValidates) + "]->(n)\nSET " +
                                names::assigned("n", {{names::kStatus, "'validated'"}});

// The creation time of the record bound to `variable` as text, under its own name.
std::string created_text(const char* variable) {
  // The alias keeps the column named like the property, so rows read back use the same key as the
  // records written by to_dict.
  return "toString(" + names::property(variable, names::kCreatedAt) + ") as " + names::kCreatedAt;
}

// The order of rows by the record's `first` property, then its newest first.
std::string by_then_newest(const char* variable, const char* first) {
  // The second key settles ties: of two challenges with priority 5, the one created later comes
  // first.
  return "ORDER BY " + names::property(variable, first) + " DESC, " + names::property(variable, names::kCreatedAt) +
         " DESC";
}

// Follows either of two relationship types, so findings linked under the second one are listed
// too. The comparison includes the bound itself, and a finding without a confidence is left out
// even at 0.0, because in Cypher null >= 0.0 is not true.
const std::string kFindingList =
    names::match_investigation() + "-[:" + std::string(names::kDiscovered) + "|" + std::string(names::kHasFinding) +
    "]->(f:" + std::string(names::kFinding) + ")\nWHERE " + names::property("f", names::kConfidence) +
    " >= $min_conf\nRETURN " + names::returned("f", {names::kId, names::kStatement}) + names::kReturnBreak +
    names::returned("f", {names::kConfidence, names::kEvidence}) + names::kReturnBreak +
    names::returned("f", {"method"}) + ", " + created_text("f") + "\n" + by_then_newest("f", names::kConfidence);

// The columns of the research nodes and the challenges a reader is given.
const std::string kNodeColumns = "\nRETURN " + names::returned("n", {names::kId, "type", names::kContent}) +
                                 names::kReturnBreak + names::returned("n", {names::kConfidence, names::kStatus}) +
                                 names::kReturnBreak + created_text("n") + "\nORDER BY " +
                                 names::property("n", names::kCreatedAt) + " DESC";
// Asks for both `description` and `statement`: add_challenge writes the first, and a property that
// a node lacks comes back as a null column, so a reader must be ready for either.
const std::string kChallengeColumns = "\nRETURN " + names::returned("c", {names::kId, "description"}) +
                                      names::kReturnBreak + names::returned("c", {names::kStatement, "type"}) +
                                      names::kReturnBreak + names::returned("c", {names::kPriority, names::kStatus}) +
                                      names::kReturnBreak + created_text("c") + "\n" +
                                      by_then_newest("c", names::kPriority);

// `*` follows one or more links, so `subs` gathers descendants of any depth, each once even if
// several paths reach it. OPTIONAL MATCH keeps the root when it has none, and collect then gives
// an empty list; a root that is not in the graph gives no row.
const std::string kTree = "MATCH " + names::investigation_with_id("inv_id", "root") +
                          "\n"
                          "OPTIONAL MATCH path = (root)-[:" +
                          std::string(names::kHasSubbranch) + "*]->" + names::investigation_node("sub") + "\n" +
                          "WITH root, collect(DISTINCT sub) as subs\n"
                          "RETURN root, subs";

// The depth is written into the text because Cypher takes no parameter as the bound of a
// variable-length path; a depth of 2 gives `*1..2`. The path has no direction, so ancestors,
// descendants and siblings are found. A parent and child are linked both ways, so a path can go
// out by one link and return by the other, and the WHERE clause drops the start reached like that.
// DISTINCT merges rows that agree in all columns, so one investigation may appear once for each
// depth and list of types.
std::string related_statement(int depth) {
  return "MATCH path = " + names::investigation_with_id("inv_id", "start") +
         "\n-[:" + std::string(names::kHasSubbranch) + "|" + std::string(names::kSpawnedFrom) + "*1.." +
         std::to_string(depth) + "]-" + names::investigation_node("related") + "\nWHERE " +
         names::property("related", names::kId) +
         " <> $inv_id\n"
         "WITH related,\n"
         "     length(path) as depth,\n"
         "     [rel in relationships(path) | type(rel)] as relationship_types,\n"
         "     " +
         names::returned("related", {names::kCreatedAt}) + "\nRETURN DISTINCT " +
         names::returned("related", {names::kId, names::kResearchQuestion, names::kStatus}, names::kReturnBreak) +
         ",\n"
         "       toString(created_at) as created_at,\n"
         "       depth,\n"
         "       relationship_types\n"
         "ORDER BY depth, created_at DESC";
}

// ---------------------------------------------------------------------------------------------
// Helpers

// The first 8 characters of a random (version 4) UUID's text form: 32 random bits in hex.
std::string new_id() {
  // One generator per thread, seeded on first use in that thread, so concurrent callers share no
  // state and need no lock.
  static thread_local std::mt19937 gen{std::random_device{}()};
  char buf[9];
  // The padding keeps the length at eight: 0x2a becomes "0000002a". is_investigation_id accepts
  // exactly this length, so an unpadded id would name a record that could not be read back. The
  // ninth byte of the buffer is for the terminator.
  std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(gen()));
  return buf;
}

// A caller that needs equal times in one record must call this once and reuse the text, as
// create_investigation and add_node do.
std::string now_text() { return platform::time::isoformat(platform::time::now()); }

// Eight hexadecimal digits, upper or lower case. An id becomes part of a file name in record_file,
// and this form leaves no room for a separator or a dot.
bool is_investigation_id(const std::string& id) {
  if (id.size() != 8) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// The name is put into the statement's text by link_nodes, so it may hold nothing but ASCII
// letters, digits and underscores. "RELATED_TO" passes; "", "2nd" and "is-a" do not.
bool is_relationship_type(const std::string& name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The record's fields as parameters. Its times are local text without a zone; the graph reads
// zone-less text in UTC, so they go with the local offset and name the real instant.
neo4j::Map params_of(const Json& dict) {
  // Works on a copy, so the caller's record keeps its local times. Keys that are absent or not
  // text are left alone, which lets one function serve records with different time fields. The
  // argument must be a mapping, since the result is taken as a map.
  Json copy = dict;
  for (const char* key : {"created_at", "last_active", "updated_at", "resolved_at"})
    if (copy.contains(key) && copy[key].is_string())
      copy[key] = platform::time::with_local_offset(copy[key].get<std::string>());
  return platform::neo4j::to_value(copy).as_map();
}

// Non-empty metadata as given, else an empty mapping.
Json metadata_or_empty(const std::optional<Json>& metadata) {
  // Absent, null and empty metadata all become {}, so a record made by this class has a mapping
  // where none was given.
  return (metadata && !metadata->is_null() && !metadata->empty()) ? *metadata : Json::object();
}

// Reads the result to its end and returns plain JSON, so nothing in the returned rows depends on
// the caller's session, which closes when the caller returns.
std::vector<Json> serialized_rows(neo4j::Result result) {
  std::vector<Json> out;
  for (const auto& row : result) out.push_back(InquiryGraph::_serialize_record(row.data()));
  return out;
}

// The value rounded to two decimal places, an exact tie going to the even hundredth, judged on
// the value's exact binary expansion (as Python's round does).
double round2(double x) {
  // Infinity and NaN print without a decimal point, so the digit handling below cannot apply to
  // them.
  if (!std::isfinite(x)) return x;
  char buf[1200];
  // A double needs at most 1074 decimal places to be written exactly, so 1100 places show its true
  // value with no rounding by printf. The sign is taken off here and put back at the end, which
  // makes negative values round as the mirror image of positive ones.
  std::snprintf(buf, sizeof buf, "%.1100f", std::fabs(x));
  const std::string s = buf;
  const auto dot = s.find('.');
  // Builds the value in whole hundredths from the digits: "2.67..." gives 2 * 100 + 6 * 10 + 7 =
  // 267. What follows those two decimals decides the rounding.
  long long hundredths = std::atoll(s.substr(0, dot).c_str()) * 100 + (s[dot + 1] - '0') * 10 + (s[dot + 2] - '0');
  const std::string rest = s.substr(dot + 3);
  bool up = rest[0] > '5';
  // A leading 5 is a tie only if nothing but zeros follows. 0.125 is exact, so 12 is even and
  // stays, giving 0.12; 0.375 is exact too, and 37 is odd and goes up to 0.38. 2.675 is held as
  // slightly less, its rest starts with 4, and it gives 2.67.
  if (rest[0] == '5') {
    const bool beyond_half = rest.find_first_not_of('0', 1) != std::string::npos;
    up = beyond_half || (hundredths % 2 == 1);
  }
  if (up) ++hundredths;
  const double r = static_cast<double>(hundredths) / 100.0;
  return x < 0 ? -r : r;
}

Json property(const neo4j::Node& node, const char* key) { return platform::neo4j::to_json(node.properties.at(key)); }

// The three fields use the property names as keys, and `children` starts as an empty list, so a
// leaf has the same shape as a root. get_investigation_tree fills the list for the root alone.
Json tree_entry(const neo4j::Node& node) {
  Json e = Json::object();
  for (const char* key : {names::kId, names::kResearchQuestion, names::kStatus}) e[key] = property(node, key);
  e["children"] = Json::array();
  return e;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// InquiryGraph

InquiryGraph::InquiryGraph(fs::path workspace_path, neo4j::Driver* neo4j_driver)
    : workspace_path_(std::move(workspace_path)), driver_(neo4j_driver) {
  // A path ending in a separator has an empty file name, so its parent's name is taken: both
  // "data/ws" and "data/ws/" give "ws". The name goes into each record's `workspace` field.
  const fs::path name =
      workspace_path_.filename().empty() ? workspace_path_.parent_path().filename() : workspace_path_.filename();
  workspace_name_ = name.string();
  metadata_dir_ = workspace_path_ / ".investigations";
  // Only this one directory: a workspace that does not exist is the caller's error.
  fs::create_directory(metadata_dir_);
  // Without a driver the object works on the record files alone, and the methods below test for it
  // before they open a session.
  if (driver_) _ensure_indexes();
}

void InquiryGraph::_ensure_indexes() {
  try {
    // Opening the session is inside the try as well, so a database that cannot be reached does not
    // stop construction; the first call that needs the graph meets the error instead. One failed
    // statement also skips the ones after it.
    auto session = driver_->session();
    for (const std::string& statement : kIndexStatements) session.run(statement).consume();
  } catch (const std::exception&) {
    // Indexes only speed the reads up; a database that refuses them still works.
  }
}

// Turns an id into the path of its record, or nothing when the id is malformed or the path leads
// elsewhere. A record that does not exist still gets a path, because weakly_canonical accepts
// missing files; get_investigation checks for existence.
std::optional<fs::path> InquiryGraph::record_file(const std::string& investigation_id) const {
  if (!is_investigation_id(investigation_id)) return std::nullopt;
  const fs::path file = metadata_dir_ / (investigation_id + ".yaml");
  // A record file that is a link out of the directory is no record of this workspace.
  std::error_code ec;
  // The directory is resolved as well as the file, so that a workspace reached through a link
  // compares equal to its own records. Comparing with the unresolved directory would refuse them
  // all.
  const fs::path dir = fs::weakly_canonical(metadata_dir_, ec);
  if (ec) return std::nullopt;
  const fs::path resolved = fs::weakly_canonical(file, ec);
  if (ec || resolved.parent_path() != dir) return std::nullopt;
  // Returns the path as joined, not the resolved one.
  return file;
}

// Writes the record file first and the graph second. If the graph then fails, the error reaches
// the caller while the file stays, and the investigation can be read by get_investigation though
// the graph does not hold it. An empty parent_id is kept in the record as empty text but makes no
// link.
std::string InquiryGraph::create_investigation(const std::string& research_question,
                                               const std::optional<std::string>& parent_id,
                                               const std::optional<Json>& metadata) {
  std::string id = new_id();
  const std::string now = now_text();
  Json record = Json::object();
  record["id"] = id;
  record["research_question"] = research_question;
  record["workspace"] = workspace_name_;
  record["status"] = "initiated";
  // Both times come from one reading of the clock, so a new record has equal creation and activity
  // times.
  record["created_at"] = now;
  record["last_active"] = now;
  record["parent_id"] = parent_id ? Json(*parent_id) : Json(nullptr);
  record["metadata"] = metadata_or_empty(metadata);

  platform::fs::write_file_atomic(metadata_dir_ / (id + ".yaml"), platform::yaml::dump(record, {.sort_keys = true}));

  if (driver_) {
    auto session = driver_->session();
    // params_of adds the local offset for the graph, while the file above keeps the time without a
    // zone.
    session.run(kCreateInvestigation, params_of(record)).consume();
    // Runs after the investigation is created, because kLineage matches the child by id and would
    // link nothing if it were not there yet.
    if (parent_id && !parent_id->empty())
      session.run(kLineage, neo4j::Map{{"parent_id", *parent_id}, {"child_id", id}}).consume();
  }
  return id;
}

// Reads the file and never the graph, so it works without a driver. A malformed id, a missing file
// and a document that loads as null all give nothing; any other document is returned as it is,
// even one that is not a mapping.
std::optional<Json> InquiryGraph::get_investigation(const std::string& investigation_id) {
  const auto file = record_file(investigation_id);
  std::error_code ec;
  if (!file || !fs::exists(*file, ec)) return std::nullopt;
  Json record = platform::yaml::load_file(*file);
  if (record.is_null()) return std::nullopt;
  return record;
}

// Returns false when there is no record, or an empty one, to update. The status may be any text
// and is not checked against a list. The file is written before the graph, so a graph error leaves
// the file with the new status.
bool InquiryGraph::update_investigation_status(const std::string& investigation_id, const std::string& status) {
  auto record = get_investigation(investigation_id);
  if (!record || (record->is_object() && record->empty())) return false;
  // Tested before any change is made: a list or a plain text has no fields to set, and the file is
  // left as it was.
  if (!record->is_object())
    throw std::invalid_argument("Investigation record " + investigation_id + " is not a mapping");
  (*record)["status"] = status;
  (*record)["last_active"] = now_text();
  // The whole record is written back, so fields this class does not know are kept. The path comes
  // from the same lookup that get_investigation has just passed.
  platform::fs::write_file_atomic(*record_file(investigation_id), platform::yaml::dump(*record, {.sort_keys = true}));
  if (driver_) {
    auto session = driver_->session();
    // The graph takes the activity time from its own clock, so it may differ a little from the one
    // in the file.
    session.run(kStatus, neo4j::Map{{"id", investigation_id}, {"status", status}}).consume();
  }
  return true;
}

// Research nodes are kept in the graph and have no file. Without a driver the returned id names
// nothing stored, and with one an investigation missing from the graph gives an id whose node was
// not created.
std::string InquiryGraph::add_node(const std::string& investigation_id, NodeType type, const std::string& content,
                                   double confidence, NodeStatus status, const std::optional<Json>& metadata) {
  const std::string now = now_text();
  const ResearchNode node(new_id(), type, content, confidence, status, investigation_id, now, now,
                          metadata_or_empty(metadata));
  if (driver_) {
    auto params = params_of(node.to_dict());
    // The mapping calls this field `investigation_id`, while the statement reads $inv_id, so the
    // id is passed under that name too. add_challenge and add_finding do the same.
    params.set("inv_id", investigation_id);
    auto session = driver_->session();
    session.run(kCreateNode, std::move(params)).consume();
  }
  return node.id;
}

// Both nodes must be in the graph, or no link is made and no error is raised. A second call with
// the same arguments adds a second link.
void InquiryGraph::link_nodes(const std::string& from_node_id, const std::string& to_node_id,
                              const std::string& relationship) {
  if (!driver_) return;
  // Checked before the name enters the statement below. This comes after the driver test, so
  // without a driver a bad name is not reported.
  if (!is_relationship_type(relationship))
    throw std::invalid_argument("Invalid relationship type '" + relationship +
                                "': use letters, digits and underscores, not starting with a digit");
  // The backquotes let the type be a word that Cypher reserves; the check above admits no
  // backquote that could end the quoting early. The two ids travel as parameters.
  const std::string statement = "MATCH (from:" + std::string(names::kResearchNode) +
                                " {id: $from_id})\n"
                                "MATCH (to:" +
                                std::string(names::kResearchNode) +
                                " {id: $to_id})\n"
                                "CREATE (from)-[:`" +
                                relationship + "`]->(to)";
  auto session = driver_->session();
  session.run(statement, neo4j::Map{{"from_id", from_node_id}, {"to_id", to_node_id}}).consume();
}

// Builds the statement from fixed text and adds a condition for each filter given, newest nodes
// first in the result. An unknown investigation gives an empty list, as a missing driver does.
std::vector<Json> InquiryGraph::get_nodes(const std::string& investigation_id, std::optional<NodeType> type,
                                          std::optional<NodeStatus> status) {
  if (!driver_) return {};
  std::vector<std::string> conditions;
  neo4j::Map params{{"inv_id", investigation_id}};
  if (type) {
    conditions.push_back("n.type = $type");
    params.set("type", std::string(value(*type)));
  }
  if (status) {
    conditions.push_back(names::property("n", names::kStatus) + " = $status");
    params.set("status", std::string(value(*status)));
  }
  std::string statement = names::match_investigation() + "-[:" + std::string(names::kGenerated) + "|" +
                          std::string(names::kHasNode) + "]->(n:" + std::string(names::kResearchNode) + ")";
  // The first condition opens the WHERE clause and later ones are joined to it with AND: a type
  // alone gives " WHERE n.type = $type", and with no filter the clause is left out, as an empty
  // WHERE is not valid Cypher.
  for (std::size_t k = 0; k < conditions.size(); ++k) statement += (k == 0 ? " WHERE " : " AND ") + conditions[k];
  statement += kNodeColumns;
  auto session = driver_->session();
  return serialized_rows(session.run(statement, std::move(params)));
}

// The priority is stored as given, with no range check here. As with add_node, the id is returned
// whether or not the graph stored the challenge.
std::string InquiryGraph::add_challenge(const std::string& investigation_id, const std::string& description,
                                        ChallengeType type, std::int64_t priority, ChallengeStatus status,
                                        const std::optional<Json>& metadata) {
  const Challenge challenge(new_id(), description, type, priority, status, investigation_id, now_text(), "",
                            metadata_or_empty(metadata));
  if (driver_) {
    auto params = params_of(challenge.to_dict());
    params.set("inv_id", investigation_id);
    auto session = driver_->session();
    session.run(kCreateChallenge, std::move(params)).consume();
  }
  return challenge.id;
}

// Rows come highest priority first, then newest first. The two filters combine with AND, and each
// is passed as a parameter.
std::vector<Json> InquiryGraph::get_challenges(const std::string& investigation_id,
                                               std::optional<ChallengeStatus> status,
                                               std::optional<std::int64_t> min_priority) {
  if (!driver_) return {};
  std::vector<std::string> conditions;
  neo4j::Map params{{"inv_id", investigation_id}};
  if (status) {
    conditions.push_back(names::property("c", names::kStatus) + " = $status");
    params.set("status", std::string(value(*status)));
  }
  // A minimum of 0 means no filter, the same as leaving it out: a challenge with a negative
  // priority, or none, is still listed. A minimum of 1 adds the condition, which also drops
  // challenges without a priority.
  if (min_priority && *min_priority != 0) {
    conditions.push_back(names::property("c", names::kPriority) + " >= $min_priority");
    params.set("min_priority", *min_priority);
  }
  std::string statement = names::match_investigation() + "-[:" + std::string(names::kFaces) + "|" +
                          std::string(names::kHasChallenge) + "]->(c:" + std::string(names::kChallenge) + ")";
  for (std::size_t k = 0; k < conditions.size(); ++k) statement += (k == 0 ? " WHERE " : " AND ") + conditions[k];
  statement += kChallengeColumns;
  auto session = driver_->session();
  return serialized_rows(session.run(statement, std::move(params)));
}

// Marks the challenge first and links the finding afterwards, as two statements. A finding id that
// the graph does not hold therefore adds no link, but the challenge is resolved all the same.
void InquiryGraph::resolve_challenge(const std::string& challenge_id, const std::string& resolution_notes,
                                     const std::optional<std::string>& resolved_by_finding_id) {
  if (!driver_) return;
  auto session = driver_->session();
  session.run(kResolveChallenge, neo4j::Map{{"challenge_id", challenge_id}, {"notes", resolution_notes}}).consume();
  if (resolved_by_finding_id && !resolved_by_finding_id->empty())
    session.run(kResolutionLink, neo4j::Map{{"finding_id", *resolved_by_finding_id}, {"challenge_id", challenge_id}})
        .consume();
}

// Stores the finding first, then links it to each node it validates, which marks those nodes
// validated. The finding must exist by then, since kValidation matches it by id.
std::string InquiryGraph::add_finding(const std::string& investigation_id, const std::string& statement,
                                      double confidence, const std::vector<std::string>& evidence, FindingMethod method,
                                      const std::optional<std::vector<std::string>>& validates,
                                      const std::optional<Json>& metadata) {
  // An absent list becomes an empty one, which is why the loop below can read `validates` without
  // testing it.
  const Finding finding(new_id(), statement, confidence, evidence, method, investigation_id, now_text(),
                        validates.value_or(std::vector<std::string>{}), metadata_or_empty(metadata));
  if (!driver_) return finding.id;
  auto params = params_of(finding.to_dict());
  params.set("inv_id", investigation_id);
  auto session = driver_->session();
  session.run(kCreateFinding, std::move(params)).consume();
  // One statement for each id. An id that names no research node is passed over without an error,
  // and an id given twice gets two links.
  for (const auto& node_id : *finding.validates)
    session.run(kValidation, neo4j::Map{{"finding_id", finding.id}, {"node_id", node_id}}).consume();
  return finding.id;
}

Json InquiryGraph::_serialize_record(const neo4j::Map& record) {
  // Temporal values become their ISO text and everything else keeps its value; that is what
  // the plain-value form of a row does already.
  return platform::neo4j::to_json(record);
}

// Returns findings at or above min_confidence, most confident first. With a bound of 0.7, a
// finding of exactly 0.7 is included.
std::vector<Json> InquiryGraph::get_findings(const std::string& investigation_id, double min_confidence) {
  if (!driver_) return {};
  auto session = driver_->session();
  return serialized_rows(
      session.run(kFindingList, neo4j::Map{{"inv_id", investigation_id}, {"min_conf", min_confidence}}));
}

// Puts together the record from the file and the rest from the graph. Each part is read by its own
// call and session, so a write made in between may show in one part and not in another. An unknown
// id gives a null investigation, empty lists and zero counts, not an error.
Json InquiryGraph::get_investigation_state(const std::string& investigation_id) {
  const auto investigation = get_investigation(investigation_id);
  const auto nodes = get_nodes(investigation_id);
  const auto challenges = get_challenges(investigation_id);
  const auto findings = get_findings(investigation_id);

  // A row whose status is null matches no text, so it adds to the totals below but not to these
  // counts.
  auto count_status = [](const std::vector<Json>& rows, const char* status) {
    std::int64_t n = 0;
    for (const auto& r : rows)
      if (r.contains("status") && r["status"] == status) ++n;
    return n;
  };
  double sum = 0.0;
  for (const auto& f : findings)
    if (f.contains("confidence") && f["confidence"].is_number()) sum += f["confidence"].get<double>();
  // The test for an empty list avoids dividing zero by zero. Findings of 0.9 and 0.6 give 1.5 / 2
  // = 0.75. The average covers the rows get_findings returns at its default threshold.
  const double avg = findings.empty() ? 0.0 : round2(sum / static_cast<double>(findings.size()));

  Json statistics = Json::object();
  statistics["total_nodes"] = nodes.size();
  statistics["active_nodes"] = count_status(nodes, "active");
  statistics["total_challenges"] = challenges.size();
  statistics["open_challenges"] = count_status(challenges, "open");
  statistics["total_findings"] = findings.size();
  statistics["avg_confidence"] = avg;

  Json state = Json::object();
  state["investigation"] = investigation ? *investigation : Json(nullptr);
  state["nodes"] = nodes;
  state["challenges"] = challenges;
  state["findings"] = findings;
  state["statistics"] = statistics;
  return state;
}

// Returns one entry for each row of related_statement, nearest first, with the depth and the types
// of the links on the way. Links are followed both up and down.
std::vector<Json> InquiryGraph::get_related_investigations(const std::string& investigation_id, int max_depth) {
  if (!driver_) return {};
  // No path is shorter than one link.
  if (max_depth < 1) return {};
  auto session = driver_->session();
  std::vector<Json> out;
  // The result is a temporary that lives until the loop ends, and its rows are converted as they
  // are read.
  for (const auto& row : session.run(related_statement(max_depth), neo4j::Map{{"inv_id", investigation_id}}))
    out.push_back(platform::neo4j::to_json(row.data()));
  return out;
}

// With a graph, an id it does not hold gives nothing. The result is flat: descendants of every
// depth are placed directly in the root's `children`, and their own lists stay empty, so the
// nesting between them cannot be read from it.
std::optional<Json> InquiryGraph::get_investigation_tree(const std::string& investigation_id) {
  if (!driver_) {
    // Without a graph there is no lineage to follow, so the id comes back alone with no children,
    // and no check is made that such an investigation exists.
    Json tree = Json::object();
    tree["id"] = investigation_id;
    tree["children"] = Json::array();
    return tree;
  }
  auto session = driver_->session();
  // kTree groups by the root and collects the descendants into a list, so one root gives one row,
  // however many descendants it has.
  auto row = session.run(kTree, neo4j::Map{{"inv_id", investigation_id}}).single();
  if (!row) return std::nullopt;
  Json tree = tree_entry((*row)["root"].as<neo4j::Node>());
  // Adds nothing when `subs` is empty, which leaves the root with the empty list from tree_entry.
  for (const auto& sub : (*row)["subs"].as_list()) tree["children"].push_back(tree_entry(sub.as<neo4j::Node>()));
  return tree;
}

}  // namespace velmora::core::inquiry_graph
