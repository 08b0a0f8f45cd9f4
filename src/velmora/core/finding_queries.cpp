/*
 * Turns the research graph in Neo4j into JSON and plain structs by running fixed Cypher
 * statements, with values passed as parameters. The first half reads through the GraphSession
 * interface: a public reader opens one session on the caller's connection or on a workspace's own,
 * hands it to an internal function ending in _in, and closes what it opened. Where the preferred
 * nodes give nothing, discoveries, branches and the main question fall back to other nodes and
 * return the same shape. The second half works on a driver session or transaction the caller
 * already holds and looks at one investigation by its id.
 */
#include "velmora/core/finding_queries.h"

#include <initializer_list>
#include <optional>
#include <utility>
#include <filesystem>

#include "platform/text.h"
#include "platform/yaml.h"
#include "velmora/constants.h"
#include "velmora/core/workspace.h"
#include "platform/neo4j/value_json.h"

namespace velmora::core::finding_queries {

namespace neo4j = platform::neo4j;
using platform::neo4j::to_json;

namespace names = graph_vocabulary;

// The property fallbacks, spelt once; defined before the statements built from them.
const std::string kFindingText = names::first_set("f", "description", names::kStatement);

namespace {

// The std::string constants here are built at program start in the order they stand, so each must
// come after the ones it is made of; moved above them, it would read a string not yet constructed.
const std::string kFindingTime = names::first_set("f", "created", names::kCreatedAt);
const std::string kHypothesisScore = names::first_set("h", "score", names::kConfidence);
const std::string kHypothesisEvidence = names::first_set("h", names::kEvidence, names::kEvidenceText);

// Every finding as `f`, every hypothesis as `h`.
const std::string kEveryFinding = "MATCH (f:" + std::string(names::kFinding) + ")\n";
const std::string kEveryHypothesis = "MATCH (h:" + std::string(names::kHypothesis) + ")\n";
// A finding's and a hypothesis's confidence, and what each states.
const std::string kFindingConfidence = names::property("f", names::kConfidence);
const std::string kHypothesisStatement = names::property("h", names::kStatement);

// A macro, so that the compiler can join the LIMIT line to the literal. ORDER BY has to stay last
// for that to be valid Cypher. The OPTIONAL MATCH keeps a discovery that has no evidence, with an
// empty list; one without a confidence_score compares as null and is filtered out.
#define DISCOVERIES                                                                  \
  "MATCH (d:Discovery)\n"                                                            \
  "WHERE d.confidence_score >= $min_conf\n"                                          \
  "OPTIONAL MATCH (d)<-[:SUPPORTS]-(e:Evidence)\n"                                   \
  "RETURN d.id as id, d.statement as statement, d.confidence_score as confidence,\n" \
  "       d.timestamp as timestamp, collect(e.description) as evidence\n"            \
  "ORDER BY d.confidence_score DESC"
// Yields the columns that the fallback of discoveries_in reads. It ends in ORDER BY so that
// kFindingsUpTo can append its LIMIT. A finding without a confidence compares as null and is left
// out, whatever $min_conf is.
const std::string kFindingsAbove = "WHERE " + kFindingConfidence + " >= $min_conf\nRETURN " + kFindingText + " as " +
                                   names::kStatement + ", " + names::returned("f", {names::kConfidence}) +
                                   names::kReturnBreak + names::returned("f", {names::kSource}) + ", " + kFindingTime +
                                   " as timestamp\nORDER BY " + kFindingConfidence + " DESC";

const char* const kDiscoveries = DISCOVERIES;
const std::string kFindings = kEveryFinding + kFindingsAbove;
// The same, the first $limit rows only.
const char* const kDiscoveriesUpTo = DISCOVERIES "\nLIMIT $limit";
const std::string kFindingsUpTo = kEveryFinding + kFindingsAbove + "\nLIMIT $limit";

const char* const kBranchCount = "MATCH (b:ResearchBranch) RETURN count(b) as count";

// The two OPTIONAL MATCHes multiply each other: a branch with 2 sub-branches and 3 discoveries
// makes 6 rows, and DISTINCT brings the figures back to 2 and 3. The average needs no DISTINCT,
// since each discovery is repeated equally often; adding one would merge different discoveries
// that share a score.
const char* const kBranches =
    "MATCH (b:ResearchBranch)\n"
    "OPTIONAL MATCH (b)-[:HAS_SUBBRANCH]->(sub:ResearchBranch)\n"
    "OPTIONAL MATCH (b)<-[:PART_OF]-(d:Discovery)\n"
    "RETURN b.id as id, b.question as question, b.depth as depth, b.status as status,\n"
    "       b.parent_branch as parent, collect(DISTINCT sub.id) as children,\n"
    "       count(DISTINCT d) as discovery_count, avg(d.confidence_score) as avg_confidence";

// Hypotheses are tied to a sub-question by equal text, not by a relationship, so a reworded
// question loses them. A question without hypotheses still gives a row, with count 0 and a null
// average.
const std::string kSubQuestions =
    "MATCH (q:SubQuestion)\n"
    "OPTIONAL MATCH (h:" +
    std::string(names::kHypothesis) +
    " {question: q.text})\n"
    "RETURN q.text as question, q.parent as parent, count(h) as hypothesis_count,\n"
    "       avg(" +
    kHypothesisScore + ") as avg_confidence";

// A hypothesis's statement and its score, the columns every hypothesis reader starts with.
const std::string kStatementAndScore =
    "RETURN " + names::returned("h", {names::kStatement}) + ", " + kHypothesisScore + " as score";

const std::string kExactHypothesis = kEveryHypothesis + "WHERE " + kHypothesisStatement + " = $hypothesis\n" +
                                     kStatementAndScore + names::kReturnBreak + kHypothesisEvidence + " as evidence";

// CONTAINS is case-sensitive and finds the term anywhere in the statement, not just at its start.
const std::string kSimilarHypotheses = kEveryHypothesis + "WHERE " + kHypothesisStatement + " CONTAINS $search_term\n" +
                                       kStatementAndScore +
                                       "\n"
                                       "ORDER BY score DESC\n"
                                       "LIMIT 5";

// The research reading. The three sources of the main question, in the order they count.
const char* const kMainQuestion =
    "MATCH (q:MainQuestion)\n"
    "WHERE q.text IS NOT NULL AND q.text <> ''\n"
    "RETURN q.text as text, q.context as context\n"
    "LIMIT 1";
const char* const kParentQuestion =
    "MATCH (q:SubQuestion)\n"
    "WHERE q.parent IS NOT NULL AND q.parent <> ''\n"
    "RETURN q.parent as text\n"
    "LIMIT 1";
// The coalesce ends in '' because Cypher sorts null first in descending order: without it, an
// investigation with neither time would come before those with one. Among text times, '' sorts
// last.
const std::string kInvestigationQuestionQuery = [] {
  const std::string question = names::investigation_question();
  return "MATCH " + names::investigation_node() + "\nWHERE " + question + " IS NOT NULL AND " + question +
         " <> ''\nRETURN " + question + " as text, coalesce(" + names::property("i", names::kLastActive) + ", " +
         names::property("i", names::kCreatedAt) + ", '') as active\nORDER BY active DESC\nLIMIT 1";
}();
// A node without a confidence ranks below every scored one.
const std::string kAllFindings = kEveryFinding + "RETURN " + kFindingText + " as " + names::kStatement + ", " +
                                 names::returned("f", {names::kConfidence, names::kSource}) + ",\n       coalesce(" +
                                 kFindingConfidence + ", -1.0) as rank\nORDER BY rank DESC";
// Cypher puts null first in a descending sort, so rank stands in for a missing score: scores 0.9,
// null and 0.4 come out as 0.9, 0.4, null. The score column itself stays null, and rank serves the
// sort alone, as research_in does not ask rows_of for it.
const std::string kAllHypotheses = kEveryHypothesis + kStatementAndScore + ", " + kHypothesisEvidence +
                                   " as evidence,\n       coalesce(" + kHypothesisScore +
                                   ", -1.0) as rank\nORDER BY rank DESC";
const char* const kSubQuestionTexts =
    "MATCH (q:SubQuestion)\n"
    "WHERE q.text IS NOT NULL\n"
    "RETURN DISTINCT q.text as text";
const char* const kEvidenceCount = "MATCH (e:Evidence) RETURN count(e) as count";
const char* const kSourceCount = "MATCH (s:Source) RETURN count(DISTINCT s) as count";

Json column(const neo4j::Record& r, const char* name) { return to_json(r[name]); }

// The timestamp of a record: the value's text form, or "" for an empty value.
std::string timestamp_text(const Json& v) { return is_empty(v) ? std::string() : text_form(v); }

// An average that is null or zero becomes the integer 0.
Json average(const Json& v) {
  // The average is null when nothing was there to average. A zero of either number type is
  // returned as the integer, so 0.0 is written as 0, while 0.75 passes unchanged.
  if (v.is_null() || (v.is_number() && v.get<double>() == 0.0)) return 0;
  return v;
}

// The key of a branch entry: the id in text form.
std::string entry_key(const Json& id) {
  // A string id is used bare, because dump() would put quotes around it. Other ids take their JSON
  // text: 7 becomes "7" and a missing id "null", so entries without an id share one key and the
  // last one stays.
  if (id.is_string()) return id.get<std::string>();
  return id.dump();
}

// Expects the query to name its column count. No row, or a value that is not an integer, reads as
// 0 instead of an error.
std::int64_t single_count(GraphSession& session, const char* query) {
  const auto rows = session.run(query, {});
  if (rows.empty()) return 0;
  const auto& v = rows.front()["count"];
  return v.is<std::int64_t>() ? v.as_int() : 0;
}

// Adapts a driver session to GraphSession, so that the readers above the driver depend on the
// interface alone.
class DriverSession : public GraphSession {
 public:
  explicit DriverSession(neo4j::Session session) : session_(std::move(session)) {}
  // list() collects the rows before returning, so callers can loop over them, or take the first,
  // without holding a result open while the next query runs on this session.
  std::vector<neo4j::Record> run(std::string_view query, const neo4j::Map& parameters) override {
    return session_.run(query, parameters).list();
  }
  void close() override { session_.close(); }

 private:
  neo4j::Session session_;
};

// Owns the driver, and each session() call opens a new session on it. in_workspace relies on the
// order of closing: the session first, then the connection.
class DriverConnection : public GraphConnection {
 public:
  explicit DriverConnection(std::unique_ptr<neo4j::Driver> driver) : driver_(std::move(driver)) {}
  std::unique_ptr<GraphSession> session() override { return std::make_unique<DriverSession>(driver_->session()); }
  void close() override { driver_->close(); }

 private:
  std::unique_ptr<neo4j::Driver> driver_;
};

}  // namespace

// A string comes back as it is, without JSON quotes; any other value goes through the %s format.
std::string text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return platform::text::py_format("%s", {value});
}

// Empty means null, false, a zero of any number type, "", [] or {}. The string "0" is not empty,
// but the number 0 is, so a timestamp stored as 0 becomes "" in timestamp_text and a source of 0
// gives no evidence.
bool is_empty(const Json& v) {
  return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0.0) ||
         (v.is_string() && v.get<std::string>().empty()) || ((v.is_array() || v.is_object()) && v.empty());
}

std::unique_ptr<GraphConnection> workspace_connection(const Workspace& workspace) {
  // An empty file or a `database` that is no mapping is an error here, not an empty set of
  // settings.
  const Json& doc = workspace.config().data;
  const std::string& name = workspace.name();
  if (doc.empty()) throw std::runtime_error("The configuration of workspace '" + name + "' is not a mapping");
  // A missing database key passes; only a value that is present and not an object is refused. Both
  // checks come before connect(), so bad settings are reported without a connection being opened.
  if (auto it = doc.find("database"); it != doc.end() && !it->is_object())
    throw std::runtime_error("The database settings of workspace '" + name + "' are not a mapping");
  return std::make_unique<DriverConnection>(workspace.connect());
}

namespace {

// Findings are used only when no Discovery node reaches min_confidence, and the two are never
// mixed. With a minimum of 0.7, discoveries at 0.5 and 0.6 count as none and findings from 0.7 up
// are returned; a single discovery at 0.7 keeps the findings out.
Json discoveries_in(GraphSession& session, double min_confidence, std::optional<std::int64_t> limit = std::nullopt) {
  Json results = Json::array();
  neo4j::Map params{{"min_conf", min_confidence}};
  // Set only together with the statements that contain $limit. The same parameters serve the
  // fallback, so the limit holds for whichever source supplies the rows.
  if (limit) params.set("limit", *limit);
  for (const auto& r : session.run(limit ? kDiscoveriesUpTo : kDiscoveries, params)) {
    Json evidence = Json::array();
    for (const auto& e : column(r, "evidence"))
      if (!e.is_null()) evidence.push_back(e);
    results.push_back(Json{{"id", column(r, "id")},
                           {"statement", column(r, "statement")},
                           {"confidence", column(r, "confidence")},
                           {"timestamp", timestamp_text(column(r, "timestamp"))},
                           {"evidence", evidence}});
  }
  if (!results.empty()) return results;
  // Fallback ids are positions in this result, not ids from the graph: the highest confidence is
  // finding-0. A new finding with a higher score shifts the numbers after it, so they must not be
  // stored as references.
  std::size_t i = 0;
  for (const auto& r : session.run(limit ? kFindingsUpTo : kFindings, params)) {
    const Json source = column(r, "source");
    Json evidence = Json::array();
    // The finding's source stands in as its single piece of evidence; an empty one gives [] and
    // not a list holding an empty value.
    if (!is_empty(source)) evidence.push_back(source);
    results.push_back(Json{{"id", "finding-" + std::to_string(i++)},
                           {"statement", column(r, "statement")},
                           {"confidence", column(r, "confidence")},
                           {"timestamp", timestamp_text(column(r, "timestamp"))},
                           {"evidence", evidence}});
  }
  return results;
}

Json branches_in(GraphSession& session) {
  Json branches = Json::object();
  // The choice rests on whether any ResearchBranch exists, so a single one is enough to keep
  // sub-questions out of the result.
  if (single_count(session, kBranchCount) > 0) {
    for (const auto& r : session.run(kBranches, {})) {
      Json children = Json::array();
      for (const auto& c : column(r, "children"))
        if (!c.is_null()) children.push_back(c);
      // The key is text but children and parent keep the type stored in the graph: a branch with
      // id 7 has the key "7" while its parent lists 7. Compare them through entry_key.
      branches[entry_key(column(r, "id"))] = Json{{"question", column(r, "question")},
                                                  {"depth", column(r, "depth")},
                                                  {"status", column(r, "status")},
                                                  {"parent", column(r, "parent")},
                                                  {"children", children},
                                                  {"discovery_count", column(r, "discovery_count")},
                                                  {"avg_confidence", average(column(r, "avg_confidence"))}};
    }
    return branches;
  }
  // Sub-questions are shaped like branches under the keys q0, q1 and so on, in the order the rows
  // arrive, which the query does not fix. Depth and status are constants here, and discovery_count
  // holds the number of hypotheses.
  std::size_t i = 0;
  for (const auto& r : session.run(kSubQuestions, {})) {
    branches["q" + std::to_string(i++)] = Json{{"question", column(r, "question")},
                                               {"depth", 1},
                                               {"status", "complete"},
                                               {"parent", column(r, "parent")},
                                               {"children", Json::array()},
                                               {"discovery_count", column(r, "hypothesis_count")},
                                               {"avg_confidence", average(column(r, "avg_confidence"))}};
  }
  return branches;
}

// The main question and its context, from the first source that names one.
void read_main_question(GraphSession& session, Research& research) {
  if (const auto rows = session.run(kMainQuestion, {}); !rows.empty()) {
    research.main_question = column(rows.front(), "text");
    research.context = to_json(rows.front().get("context"));
    return;
  }
  // Tried in order, stopping at the first that returns a row; neither supplies a context, so
  // research.context keeps its initial value. If both return nothing, main_question does too. The
  // views let a literal and a std::string share one loop and point at constants that outlive it.
  for (std::string_view query : {std::string_view(kParentQuestion), std::string_view(kInvestigationQuestionQuery)}) {
    if (const auto rows = session.run(query, {}); !rows.empty()) {
      research.main_question = column(rows.front(), "text");
      return;
    }
  }
}

// The columns of every row as a list of mappings.
Json rows_of(GraphSession& session, std::string_view query, std::initializer_list<const char*> columns) {
  // Copies only the columns asked for, under their own names, so a statement may return helper
  // columns that never reach the caller.
  Json out = Json::array();
  for (const auto& r : session.run(query, {})) {
    Json item = Json::object();
    for (const char* c : columns) item[c] = column(r, c);
    out.push_back(std::move(item));
  }
  return out;
}

// What read makes of one session of the connection; the session is closed before it returns, the
// connection left open.
template <class Read>
auto in_session(GraphConnection& graph, Read read) {
  // The result is complete before close(), so read must return values that do not refer to the
  // session. If read throws, close() is skipped and the unique_ptr destroys the session as the
  // exception passes.
  auto session = graph.session();
  auto result = read(*session);
  session->close();
  return result;
}

// The same through a connection of the workspace's own, closed before it returns.
template <class Read>
auto in_workspace(const Workspace& workspace, Read read) {
  auto graph = workspace_connection(workspace);
  auto result = in_session(*graph, read);
  graph->close();
  return result;
}

}  // namespace

Json query_discoveries(GraphConnection& graph, double min_confidence) {
  return in_session(graph, [&](GraphSession& s) { return discoveries_in(s, min_confidence); });
}

Json query_discoveries(const Workspace& workspace, double min_confidence) {
  return in_workspace(workspace, [&](GraphSession& s) { return discoveries_in(s, min_confidence); });
}

Json query_discoveries(const Workspace& workspace, double min_confidence, std::int64_t limit) {
  return in_workspace(workspace, [&](GraphSession& s) { return discoveries_in(s, min_confidence, limit); });
}

Json query_branches(GraphConnection& graph) { return in_session(graph, branches_in); }

Json query_branches(const Workspace& workspace) { return in_workspace(workspace, branches_in); }

namespace {

// What read gives, or ResearchUnreadable carrying the text of whatever stopped it.
template <class Read>
Research readable(Read read) {
  // ResearchUnreadable is caught first so that it passes on as it is instead of being wrapped
  // again. Everything else derived from std::exception is reduced to its message, so callers of
  // read_research can no longer tell a failed connection from a failed query by type.
  try {
    return read();
  } catch (const ResearchUnreadable&) {
    throw;
  } catch (const std::exception& e) {
    throw ResearchUnreadable(e.what());
  }
}

// Runs its queries one after another on one session. An exception from any of them ends the
// reading, so a partly filled Research is never returned.
Research research_in(GraphSession& session) {
  Research research;
  read_main_question(session, research);
  research.findings = rows_of(session, kAllFindings, {"statement", "confidence", "source"});
  research.hypotheses = rows_of(session, kAllHypotheses, {"statement", "score", "evidence"});
  for (const auto& r : session.run(kSubQuestionTexts, {})) research.subquestions.push_back(column(r, "text"));
  // This list is cut at 0.7 while research.findings above holds findings of every confidence. When
  // no Discovery reaches 0.7, a finding at 0.8 therefore appears in both lists.
  research.discoveries = discoveries_in(session, 0.7);
  research.branches = branches_in(session);
  research.evidence_count = single_count(session, kEvidenceCount);
  research.source_count = single_count(session, kSourceCount);
  return research;
}

}  // namespace

Research read_research(GraphSession& session) {
  return readable([&] { return research_in(session); });
}

Research read_research(GraphConnection& graph) {
  return readable([&] { return in_session(graph, research_in); });
}

// Opening the connection happens inside readable, so a configuration that workspace_connection
// refuses also arrives as ResearchUnreadable. The workspace overloads of query_discoveries and
// query_branches let that std::runtime_error through unchanged.
Research read_research(const Workspace& workspace) {
  return readable([&] { return in_workspace(workspace, research_in); });
}

namespace {

Json hypothesis_in(GraphSession& session, const std::string& hypothesis) {
  Json exact = nullptr;
  Json similar = Json::array();
  if (const auto rows = session.run(kExactHypothesis, {{"hypothesis", hypothesis}}); !rows.empty())
    exact = Json{{"statement", column(rows.front(), "statement")},
                 {"score", column(rows.front(), "score")},
                 {"evidence", column(rows.front(), "evidence")}};
  // Only the start of the text, up to 50, is searched for. For a text of 80, a stored statement
  // that differs from position 60 on is still found. An exact match contains the term too, so it
  // can also be listed among the similar ones.
  const neo4j::Map params{{"search_term", platform::text::slice(hypothesis, 0, 50)}};
  for (const auto& r : session.run(kSimilarHypotheses, params))
    similar.push_back(Json{{"statement", column(r, "statement")}, {"score", column(r, "score")}});
  // Says only whether an exact match was found; it can be false while similar_hypotheses has
  // entries.
  const bool exists = !exact.is_null();
  return Json{{"exact_match", exact}, {"similar_hypotheses", similar}, {"exists", exists}};
}

}  // namespace

Json check_hypothesis(GraphConnection& graph, const std::string& hypothesis) {
  return in_session(graph, [&](GraphSession& s) { return hypothesis_in(s, hypothesis); });
}

Json check_hypothesis(const Workspace& workspace, const std::string& hypothesis) {
  return in_workspace(workspace, [&](GraphSession& s) { return hypothesis_in(s, hypothesis); });
}

}  // namespace velmora::core::finding_queries

namespace velmora::core::finding_queries {

namespace {

// The investigation the statement's $inv_id names, as `i`.
const std::string kThisInvestigation = names::match_investigation() + "\n";

// Reads anything but an integer, null included, as 0.
std::int64_t count_in(const neo4j::Record& row, const char* key) {
  const auto* n = row[key].get_if<std::int64_t>();
  return n != nullptr ? *n : 0;
}

}  // namespace

// Runner is a session or a transaction, so the same read can also run inside a transaction the
// caller has open. nullopt means that no investigation has the id.
template <class Runner>
std::optional<Json> investigation_properties(Runner& runner, const std::string& inv_id) {
  if (auto row = runner.run(kThisInvestigation + "RETURN i", {{"inv_id", inv_id}}).single())
    return to_json((*row)["i"]);
  return std::nullopt;
}
// The template bodies stay in this source file, so each runner type that other files use must be
// instantiated here; a further type without its own line would fail at link time.
template std::optional<Json> investigation_properties(neo4j::Session&, const std::string&);
template std::optional<Json> investigation_properties(neo4j::Transaction&, const std::string&);

// Tells two cases apart: nullopt when the investigation does not exist, and a JSON null when it
// exists without a research question.
std::optional<Json> investigation_question(neo4j::Session& session, const std::string& inv_id) {
  if (auto row = session
                     .run(kThisInvestigation + "RETURN " + names::returned("i", {names::kId}) + ", " +
                              names::property("i", names::kResearchQuestion) + " as question",
                          {{"inv_id", inv_id}})
                     .single())
    return to_json((*row)["question"]);
  return std::nullopt;
}

// Both fields come from one row, so they belong to the same investigation. Either may be JSON null
// when the node lacks the property; nullopt is kept for an unknown id.
std::optional<InvestigationHeadline> investigation_headline(neo4j::Session& session, const std::string& inv_id) {
  if (auto row = session
                     .run(kThisInvestigation + "RETURN " + names::investigation_question() + " as question, " +
                              names::returned("i", {names::kStatus}),
                          {{"inv_id", inv_id}})
                     .single())
    return InvestigationHeadline{to_json((*row)["question"]), to_json((*row)["status"])};
  return std::nullopt;
}

template <class Runner>
Json member_records(Runner& runner, const std::string& inv_id, names::Member member) {
  // The link and label become part of the statement text, as they are parts of the pattern. They
  // come from the vocabulary's entry for the enum value, while the id stays a parameter. An
  // unknown investigation and one without such members both give an empty array.
  const auto& kind = names::member_kind(member);
  Json out = Json::array();
  const std::string statement =
      names::match_investigation() + "-[:" + kind.link + "]->(n:" + kind.label + ")\nRETURN n";
  for (const auto& row : runner.run(statement, {{"inv_id", inv_id}}).list()) out.push_back(to_json(row["n"]));
  return out;
}
template Json member_records(neo4j::Session&, const std::string&, names::Member);
template Json member_records(neo4j::Transaction&, const std::string&, names::Member);

template <class Runner>
Json member_edges(Runner& runner, const std::string& inv_id) {
  // An edge is kept only if both of its ends are linked to the investigation: with members A and
  // B, A to B is returned, but A to an outside node C is not. The source is always the node the
  // relationship starts from. The text is built on the first call and reused.
  static const std::string statement = names::match_investigation() + "-[:" + names::kMemberLinks +
                                       "]->(n1)\n"
                                       "MATCH (n1)-[r]->(n2)\n"
                                       "WHERE (i)-[:" +
                                       names::kMemberLinks +
                                       "]->(n2)\n"
                                       "RETURN n1.id as source, type(r) as type, n2.id as target";
  Json edges = Json::array();
  for (const auto& record : runner.run(statement, {{"inv_id", inv_id}}).list()) {
    Json edge = Json::object();
    edge["source"] = to_json(record["source"]);
    edge["type"] = to_json(record["type"]);
    edge["target"] = to_json(record["target"]);
    edges.push_back(std::move(edge));
  }
  return edges;
}
template Json member_edges(neo4j::Session&, const std::string&);
template Json member_edges(neo4j::Transaction&, const std::string&);

std::optional<MemberCounts> member_counts(neo4j::Session& session, const std::string& inv_id) {
  // The three OPTIONAL MATCHes multiply: 2 findings, 3 hypotheses and 4 challenges make 24 rows,
  // which collect(DISTINCT) reduces to lists of 2, 3 and 4. The lists hold nodes so that the
  // subsets can be counted from them. The confidence bound is strict, so 0.8 itself is not high,
  // and a missing confidence or status is not counted.
  static const std::string statement =
      kThisInvestigation + "OPTIONAL MATCH (i)-[:" + names::kHasFinding + "]->(f:" + names::kFinding +
      ")\nOPTIONAL MATCH (i)-[:" + names::kHasHypothesis + "]->(h:" + names::kHypothesis +
      ")\nOPTIONAL MATCH (i)-[:" + names::kHasChallenge + "]->(c:" + names::kChallenge +
      ")\n"
      "WITH i,\n"
      "collect(DISTINCT f) as findings,\n"
      "collect(DISTINCT h) as hypotheses,\n"
      "collect(DISTINCT c) as challenges\n"
      "RETURN size(findings) as findings_count,\n"
      "size(hypotheses) as hypotheses_count,\n"
      "size(challenges) as challenges_count,\n"
      "size([f IN findings WHERE " +
      names::property("f", names::kConfidence) +
      " > 0.8]) as high_conf,\n"
      "size([h IN hypotheses WHERE " +
      names::property("h", names::kStatus) +
      " = 'validated']) as validated,\n"
      "size([c IN challenges WHERE " +
      names::property("c", names::kStatus) + " = 'resolved']) as resolved";
  auto row = session.run(statement, {{"inv_id", inv_id}}).single();
  // Grouping by i gives no row at all for an unknown id, so nullopt differs from an investigation
  // without members, which returns six zeros.
  if (!row) return std::nullopt;
  // Filled by position, so this order must match the order of the fields in MemberCounts; as all
  // are integers, a swap would compile unnoticed.
  return MemberCounts{(*row)["findings_count"].as_int(),   (*row)["hypotheses_count"].as_int(),
                      (*row)["challenges_count"].as_int(), (*row)["high_conf"].as_int(),
                      (*row)["validated"].as_int(),        (*row)["resolved"].as_int()};
}

std::optional<Json> investigation_summary(neo4j::Session& session, const std::string& inv_id) {
  static const std::string statement =
      names::match_investigation() + " OPTIONAL MATCH (i)<-[:" + names::kExtends + "]-(ext) " +
      "OPTIONAL MATCH (i)-[:" + names::kHasFinding + "]->(f:" + names::kFinding +
      ") OPTIONAL MATCH (i)-[:" + names::kHasChallenge + "]->(c:" + names::kChallenge +
      ") OPTIONAL MATCH (i)-[:" + names::kHasHypothesis + "]->(h:" + names::kHypothesis +
      ") RETURN i, labels(ext) as extensions, count(DISTINCT f) as findings_count, "
      "count(DISTINCT c) as challenges_count, count(DISTINCT h) as hypotheses_count";
  const auto rows = session.run(statement, {{"inv_id", inv_id}}).list();
  if (rows.empty()) return std::nullopt;
  const auto& row = rows.front();
  Json summary = Json::object();
  Json extensions = Json::array();
  // When nothing extends the investigation, labels(ext) is null and not a list; the summary then
  // carries an empty array, so the key is always present.
  if (const auto* labels = row["extensions"].get_if<neo4j::List>())
    for (const auto& label : *labels)
      if (const auto* text = label.get_if<std::string>()) extensions.push_back(*text);
  summary["extensions"] = extensions;
  for (const char* key : {"findings_count", "challenges_count", "hypotheses_count"}) summary[key] = count_in(row, key);
  return summary;
}

// Returns nothing: coming back without an exception is the success. consume() takes the result to
// its end before the session is closed.
void probe(neo4j::Driver& driver) {
  auto session = driver.session();
  session.run("RETURN 1").consume();
  session.close();
}

// Gives only the statement text, for the caller to run; its rows have one column, id. The
// reference stays valid because the string is a static built on the first call.
const std::string& held_investigation_ids() {
  static const std::string statement =
      "MATCH " + names::investigation_node() + " RETURN DISTINCT " + names::property("i", names::kId) + " AS id";
  return statement;
}

}  // namespace velmora::core::finding_queries
