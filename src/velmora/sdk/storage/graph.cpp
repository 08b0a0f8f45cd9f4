/*
 * Keeps research records such as investigations, findings and challenges in a Neo4j graph and
 * reads them back. Storing a record merges it by id, sets its properties and links it to the
 * related records that already exist. Reads scoped to an investigation follow those links, not the
 * stored investigation id, so an investigation has to be stored before its records, and a node
 * before its findings and challenges. Database failures are logged and come back as a false, empty
 * or failed result. Lists and mappings are held as JSON text, converted by the helpers at the top.
 */
#include "velmora/sdk/storage/graph.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "platform/log.h"
#include "platform/neo4j/driver.h"
#include "platform/time.h"
#include "platform/neo4j/value_json.h"
#include "velmora/types/graph_vocabulary.h"

namespace velmora::sdk::storage {

namespace neo4j = platform::neo4j;
namespace names = types::graph_vocabulary;
using neo4j::to_json;
using structures::ChallengeFields;
using structures::FindingFields;
using structures::HypothesisFields;
using structures::NodeStatus;

namespace {

// ---------------------------------------------------------------------------------------------
// Statements. Every value travels as a parameter; the texts below are all there is.

// The optional links of a store: each looks its other end up and makes the link only when it
// was found, so a missing target is never an error and the statement goes on. The MERGE pattern
// starts from the record just written: its few relationships are searched for an existing link,
// not the thousands that an investigation or research node holds.
std::string link(const std::string& carried, const std::string& match, const std::string& guard, const std::string& var,
                 const std::string& merge) {
  // WITH keeps only `carried`, so each link starts with a small scope and may use a variable name
  // again. OPTIONAL MATCH keeps the row when nothing is found and leaves the variable null; a
  // plain MATCH would drop the row, and every later link with it.
  std::string s = "WITH " + carried + "\nOPTIONAL MATCH " + match + "\n";
  // The guard belongs to the OPTIONAL MATCH above it, so a false or null guard empties the
  // variable and does not remove the row. With $parent_type null, $parent_type = 'challenge' is
  // null too and no link is made.
  if (!guard.empty()) s += "WHERE " + guard + "\n";
  // The list stands in for an if: [1] runs the MERGE once, [] not at all. MERGE instead of CREATE
  // means that storing the same record again adds no second relationship.
  s += "FOREACH (_ IN CASE WHEN " + var + " IS NOT NULL THEN [1] ELSE [] END |\n  MERGE " + merge + ")\n";
  return s;
}

// A record's resolution time: the caller's, else `otherwise`.
std::string resolved_when_given(const std::string& otherwise) {
  // In a SET, "NULL" as `otherwise` removes the property, so storing a challenge or node without a
  // resolution time clears an earlier one. The status update passes the property itself and so
  // keeps it. $resolved_at has to be among the parameters even when it is null.
  return "CASE WHEN $resolved_at IS NOT NULL THEN datetime($resolved_at) ELSE " + otherwise + " END";
}

// MERGE matches on the id alone, so a second store with the same id updates the same record. The
// SET then replaces every property named here, and a null parameter removes its property, so the
// caller needs the complete finding and not just the changed fields. Each $name must also appear
// in the parameter map of store_finding.
const std::string& finding_statement() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid and the text is not put together again for each store.
  static const std::string s =
      "MERGE (f:" + std::string(names::kFinding) + " {id: $id})\nSET " +
      names::assigned("f", {{names::kStatement, "$statement"},
                            {names::kConfidence, "$confidence"},
                            {names::kEvidence, "$evidence"},
                            {names::kCategory, "$category"},
                            {names::kSource, "$source"},
                            {names::kExplanation, "$explanation"},
                            {names::kReasoning, "$reasoning"},
                            {names::kTags, "$tags"},
                            {names::kSourceContext, "$source_context"},
                            {names::kSources, "$sources"},
                            {names::kParentId, "$parent_id"},
                            {names::kParentType, "$parent_type"},
                            {names::kInvestigationId, "$investigation_id"},
                            {names::kCreatedAt, "datetime($created_at)"},
                            {names::kUpdatedAt, "datetime()"}}) +
      "\n" +
      link("f", names::investigation_with_id("investigation_id"), "$investigation_id IS NOT NULL", "i",
           "(f)<-[:" + std::string(names::kHasFinding) + "]-(i)") +
      link("f", "(n:" + std::string(names::kResearchNode) + " {id: $node_id})", "", "n",
           "(f)<-[:" + std::string(names::kDiscovered) + "]-(n)") +
      link("f", "(parent:" + std::string(names::kChallenge) + " {id: $parent_id})", "$parent_type = 'challenge'",
           "parent", "(f)<-[:" + std::string(names::kHasFinding) + "]-(parent)");
  return s;
}

// The parent is linked only when $parent_type is exactly 'challenge'. For another type, parent_id
// and parent_type are still kept as properties but no relationship is made. In the same way
// investigation_id is kept as a property even when the investigation is not found and the link is
// left out.
const std::string& challenge_statement() {
  static const std::string s =
      "MERGE (c:" + std::string(names::kChallenge) + " {id: $id})\nSET " +
      names::assigned("c", {{names::kStatement, "$statement"},
                            {names::kChallengeType, "$challenge_type"},
                            {names::kPriority, "$priority"},
                            {names::kStatus, "$status"},
                            {names::kParentContext, "$parent_context"},
                            {names::kParentId, "$parent_id"},
                            {names::kParentType, "$parent_type"},
                            {names::kDepth, "$depth"},
                            {"sub_challenges", "$sub_challenges"},
                            {"resolution_attempts", "$resolution_attempts"},
                            {"synthesis_history", "$synthesis_history"},
                            {"latest_synthesis", "$latest_synthesis"},
                            {names::kMetadata, "$metadata"},
                            {names::kInvestigationId, "$investigation_id"},
                            {names::kCreatedAt, "datetime($created_at)"},
                            {names::kResolvedAt, resolved_when_given("NULL")},
                            {names::kUpdatedAt, "datetime()"}}) +
      "\n" +
      link("c", names::investigation_with_id("investigation_id"), "$investigation_id IS NOT NULL", "i",
           "(c)<-[:" + std::string(names::kHasChallenge) + "]-(i)") +
      link("c", "(n:" + std::string(names::kResearchNode) + " {id: $node_id})", "", "n",
           "(c)<-[:" + std::string(names::kIdentified) + "]-(n)") +
      link("c", "(parent:" + std::string(names::kChallenge) + " {id: $parent_id})", "$parent_type = 'challenge'",
           "parent", "(c)<-[:" + std::string(names::kHasChild) + "]-(parent)");
  return s;
}

// The parent's kind chooses the relationship, and the two guards exclude each other. With
// parent_type 'finding' and parent_id 'f1', the first parent link leaves pc null and makes
// nothing, and the second looks up finding f1 and links it. There is no link to a research node,
// which is why store_hypothesis takes no node id.
const std::string& hypothesis_statement() {
  static const std::string s =
      "MERGE (h:" + std::string(names::kHypothesis) + " {id: $id})\nSET " +
      names::assigned("h", {{names::kStatement, "$statement"},
                            {names::kRationale, "$rationale"},
                            {names::kTest, "$test"},
                            {names::kConfidence, "$confidence"},
                            {names::kParentId, "$parent_id"},
                            {names::kParentType, "$parent_type"},
                            {names::kStatus, "$status"},
                            {names::kInvestigationId, "$investigation_id"},
                            {names::kCreatedAt, "datetime($created_at)"},
                            {names::kUpdatedAt, "datetime()"},
                            {names::kExplanation, "$explanation"},
                            {names::kReasoning, "$reasoning"},
                            {names::kTags, "$tags"},
                            {names::kSources, "$sources"},
                            {names::kEvidenceText, "$evidence_text"},
                            {names::kSourceContext, "$source_context"},
                            {names::kCategory, "$category"},
                            {names::kMetadata, "$metadata"},
                            {names::kSupportingEvidence, "$supporting_evidence"},
                            {names::kContradictingEvidence, "$contradicting_evidence"}}) +
      "\n" +
      link("h", names::investigation_with_id("investigation_id"), "$investigation_id IS NOT NULL", "i",
           "(h)<-[:" + std::string(names::kHasHypothesis) + "]-(i)") +
      link("h", "(pc:" + std::string(names::kChallenge) + " {id: $parent_id})", "$parent_type = 'challenge'", "pc",
           "(h)<-[:" + std::string(names::kHasHypothesis) + "]-(pc)") +
      link("h", "(pf:" + std::string(names::kFinding) + " {id: $parent_id})", "$parent_type = 'finding'", "pf",
           "(h)<-[:" + std::string(names::kInspired) + "]-(pf)");
  return s;
}

// These links need no guard: a null id in a match pattern equals nothing, so a root node without a
// parent gets no parent link. The investigation id is not kept as a property here, unlike in the
// other records, so the relationship is the node's only tie to its investigation. A parent node
// has to be stored before its children.
const std::string& node_statement() {
  static const std::string s = "MERGE (n:" + std::string(names::kResearchNode) + " {id: $id})\nSET " +
                               names::assigned("n", {{names::kContent, "$content"},
                                                     {names::kNodeType, "$node_type"},
                                                     {names::kStatus, "$status"},
                                                     {names::kDepth, "$depth"},
                                                     {names::kConfidence, "$confidence"},
                                                     {names::kPriority, "$priority"},
                                                     {names::kParentId, "$parent_id"},
                                                     {names::kCreatedAt, "datetime($created_at)"},
                                                     {names::kResolvedAt, resolved_when_given("NULL")},
                                                     {names::kUpdatedAt, "datetime()"}}) +
                               "\n" +
                               link("n", names::investigation_with_id("investigation_id"), "", "i",
                                    "(n)<-[:" + std::string(names::kHasNode) + "]-(i)") +
                               link("n", "(parent:" + std::string(names::kResearchNode) + " {id: $parent_id})", "",
                                    "parent", "(n)<-[:" + std::string(names::kHasChild) + "]-(parent)");
  return s;
}

// An investigation's workspace as a store keeps it: the caller's, else the one it had, else none.
const std::string kStoredWorkspace = "COALESCE($workspace, " + names::property("i", names::kWorkspace) + ", '')";
// Its creation time, set by the first store only.
const std::string kCreatedOnce = "COALESCE(" + names::property("i", names::kCreatedAt) + ", datetime())";
// The stored iteration never goes back: a run that could not read where its investigation stood
// counts from the start, and must not undo the progress.
const std::string kIterationKept = "CASE WHEN coalesce(" + names::property("i", names::kCurrentIteration) +
                                   ", 0) > $iteration\n                               THEN " +
                                   names::property("i", names::kCurrentIteration) + " ELSE $iteration END";

// A status update's resolution time: the caller's, else the one the challenge had.
const std::string kResolvedAtKept =
    names::assigned("c", {{names::kResolvedAt, resolved_when_given(names::property("c", names::kResolvedAt))}}) + ",\n";

// ---------------------------------------------------------------------------------------------
// Values

std::shared_ptr<velmora::platform::log::Logger> logger() {
  // One logger shared by the whole file, created on first use; initialization of a local static is
  // thread-safe in C++.
  static const auto log = platform::log::logger("velmora.sdk.storage.graph");
  return log;
}

// Only a missing text becomes null, which removes the property in a SET. An empty text is stored
// as an empty text.
neo4j::Value text_or_null(const OptionalText& text) { return text ? neo4j::Value(*text) : neo4j::Value(); }

// A caller's time text for datetime(): local text without a zone goes with the local offset,
// since the graph reads zone-less text in UTC.
neo4j::Value time_or_null(const OptionalText& text) {
  // Without the offset, "10:00" written on a machine two hours ahead of UTC would be stored as
  // 10:00 UTC, which is 12:00 local time.
  return text ? neo4j::Value(platform::time::with_local_offset(*text)) : neo4j::Value();
}

// Walks the value to any depth and throws at the first part that JSON text cannot hold. The error
// types follow the caller: store_finding lets the exception out, the other writers turn it into
// false.
void check_encodable(const Json& value) {
  switch (value.type()) {
    case Json::value_t::binary: throw JsonEncodeError("Object of type bytes is not JSON serializable");
    case Json::value_t::discarded: throw JsonEncodeError("Object of type discarded is not JSON serializable");
    case Json::value_t::array:
    case Json::value_t::object:
      // For an object this loop visits the values only; its keys are texts and need no check.
      for (const auto& e : value) check_encodable(e);
      break;
    default: break;
  }
}

// One line, ", " and ": ", non-ASCII escaped, keys in the order the value holds them.
std::string json_text(const Json& value) {
  // Checked before dumping, so that an unsuitable value raises JsonEncodeError and never reaches
  // the writer.
  check_encodable(value);
  return platform::json::dumps(value);
}

template <class T>
Json json_array(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty vector come out as [] and not as null.
  Json out = Json::array();
  for (const auto& e : items) out.push_back(e);
  return out;
}

// The JSON text of a non-empty collection, else `empty` (which may be null).
template <class T>
neo4j::Value encoded_or(const std::vector<T>& items, const neo4j::Value& empty) {
  // The caller decides how emptiness is stored: findings and challenges pass "[]", which keeps the
  // property as the text of an empty list, while hypotheses pass null, which removes it.
  // decode_stored reads both forms as empty.
  return items.empty() ? empty : neo4j::Value(json_text(json_array(items)));
}

// The mapping form of encoded_or. Null is tested as well as empty, since a Json that was never
// filled is null and would otherwise have to be told apart by each caller.
neo4j::Value encoded_map_or(const Json& map, const neo4j::Value& empty) {
  return (map.is_null() || map.empty()) ? empty : neo4j::Value(json_text(map));
}

// A present, non-null property or column.
const neo4j::Value* present(const neo4j::Value* v) { return (v && !v->is_null()) ? v : nullptr; }

// Python's truth of a stored value: null, false, zero and empty texts and collections are false.
bool truthy(const neo4j::Value* v) {
  // Testing for null first lets callers hand over the result of find directly, whether the column
  // is missing or holds null.
  if (!present(v)) return false;
  if (auto b = v->get_if<bool>()) return *b;
  if (auto i = v->get_if<std::int64_t>()) return *i != 0;
  if (auto d = v->get_if<double>()) return *d != 0.0;
  if (auto s = v->get_if<std::string>()) return !s->empty();
  if (auto l = v->get_if<neo4j::List>()) return !l->empty();
  if (auto m = v->get_if<neo4j::Map>()) return !m->empty();
  // A value of another kind than those tested above has no empty form here and counts as true.
  return true;
}

// Text fields take text as it is and any other value as its JSON text (other writers of the
// workspace keep, for one, a finding's evidence as a list).
std::string text_of(const neo4j::Value& v) {
  // Text is returned without added quotes, while a list of a and b reads as ["a", "b"] and the
  // number 3 as "3". Going through json_text for a string would put quotes around it.
  if (auto s = v.get_if<std::string>()) return *s;
  return json_text(to_json(v));
}

OptionalText optional_text(const neo4j::Value* v) { return present(v) ? OptionalText(text_of(*v)) : std::nullopt; }

// The flag decides whether an empty text or a zero is a value or a gap. For a stored "" and the
// fallback "medium", false gives "" and true gives "medium"; for a stored 0, false gives "0" and
// true the fallback. A missing or null value gives the fallback either way.
std::string text_or(const neo4j::Value* v, const std::string& fallback, bool falsy_counts_as_absent) {
  const bool absent = falsy_counts_as_absent ? !truthy(v) : !present(v);
  return absent ? fallback : text_of(*v);
}

// Whole numbers are accepted because a confidence of 1 may have been stored as an integer. Text
// and booleans are not converted: they throw, and the reader that called catches it and gives up
// its whole result.
double number_of(const neo4j::Value& v) {
  if (auto d = v.get_if<double>()) return *d;
  if (auto i = v.get_if<std::int64_t>()) return static_cast<double>(*i);
  throw structures::TypeError("confidence must be a number, not " + std::string(v.type_name()));
}

// A missing confidence reads as the record's default; a stored 0 stays 0.
double confidence_of(const neo4j::Value* v) { return present(v) ? number_of(*v) : 0.5; }

int int_of(const neo4j::Value* v) {
  if (!present(v)) return 0;
  if (auto i = v->get_if<std::int64_t>()) return static_cast<int>(*i);
  if (auto d = v->get_if<double>()) return static_cast<int>(*d);
  throw structures::TypeError("depth must be an integer, not " + std::string(v->type_name()));
}

// An empty status text counts as missing here and reads as OPEN. Any other value goes through
// node_status_from_value, so it has to be a status that function knows.
NodeStatus status_of(const neo4j::Value* v) {
  return truthy(v) ? structures::node_status_from_value(text_of(*v)) : NodeStatus::OPEN;
}

// The decoding rule of stored lists and mappings: absent or empty is empty, text is parsed (and
// text that is no JSON is empty), anything else is taken as the database holds it.
Json decode_stored(const neo4j::Value* v, bool want_object, const char* what) {
  // For a wanted list: null, "" and an empty list give [], the text not json gives [], and the
  // text [1, 2] gives a list of two. The text {"a": 1} parses but has the wrong shape, so it
  // throws. `what` only names the property in that error.
  Json empty = want_object ? Json::object() : Json::array();
  if (!truthy(v)) return empty;
  Json decoded;
  if (auto s = v->get_if<std::string>()) {
    auto parsed = platform::json::try_parse(*s);
    if (!parsed) return empty;
    decoded = std::move(*parsed);
  } else {
    // Other writers may keep a real list or map in the property instead of JSON text; it is
    // converted without parsing.
    decoded = to_json(*v);
  }
  // A wrong shape throws and is not treated as empty, because the update methods write the decoded
  // value back: reading it as empty would replace the stored data. Their catch turns the exception
  // into false before anything is written.
  if (want_object ? !decoded.is_object() : !decoded.is_array())
    throw std::runtime_error(std::string("stored ") + what + " is not a " + (want_object ? "mapping" : "list"));
  return decoded;
}

// Gives a reference into the row, so it may be used only while the row is alive.
const neo4j::Node& node_column(const neo4j::Record& row, const char* key) { return row[key].as<neo4j::Node>(); }

// Takes only the id, statement, confidence, evidence, category and source; tags, parent and the
// rest keep the defaults of FindingFields. A finding read this way should not simply be stored
// again, since store_finding would write those defaults over the stored values.
Finding finding_from_node(const neo4j::Node& n) {
  const auto& p = n.properties;
  FindingFields f;
  f.id = text_or(p.find("id"), "", false);
  f.statement = text_or(p.find("statement"), "", false);
  f.confidence = confidence_of(p.find("confidence"));
  f.evidence = optional_text(p.find("evidence"));
  f.category = text_or(p.find("category"), "finding", false);
  f.source = optional_text(p.find("source"));
  return Finding(std::move(f));
}

// A partial read like finding_from_node: histories, metadata, depth, parent id and times are not
// filled in. An empty category of challenge or priority stays empty here, whereas
// load_investigation_state replaces it by the default.
Challenge challenge_from_node(const neo4j::Node& n) {
  const auto& p = n.properties;
  ChallengeFields c;
  c.id = text_or(p.find("id"), "", false);
  c.statement = text_or(p.find("statement"), "", false);
  c.challenge_type = text_or(p.find("challenge_type"), "unknown", false);
  c.priority = text_or(p.find("priority"), "medium", false);
  c.status =
      present(p.find("status")) ? structures::node_status_from_value(text_of(*p.find("status"))) : NodeStatus::OPEN;
  c.parent_context = optional_text(p.find("parent_context"));
  return Challenge(std::move(c));
}

// Reads named columns and not a whole node, so the column list in kHypothesisColumns and the keys
// here have to change together. It serves both get_hypotheses and load_investigation_state.
Hypothesis hypothesis_from_row(const neo4j::Record& row) {
  HypothesisFields h;
  h.id = text_or(row.find("id"), "", false);
  h.statement = text_or(row.find("statement"), "", true);
  h.rationale = optional_text(row.find("rationale"));
  h.test = optional_text(row.find("test"));
  h.confidence = confidence_of(row.find("confidence"));
  h.status = status_of(row.find("status"));
  h.parent_id = optional_text(row.find("parent_id"));
  h.parent_type = optional_text(row.find("parent_type"));
  return Hypothesis(std::move(h));
}

// The challenge the statement's $id names, as `c`.
const std::string kThisChallenge = "MATCH (c:" + std::string(names::kChallenge) + " {id: $id})\n";
// The end of a challenge's status update, after its resolution time.
const std::string kUpdatedAndCounted =
    "    " + names::assigned("c", {{names::kUpdatedAt, "datetime()"}}) + "\nRETURN count(c) AS updated";

// The hypothesis columns that the readers take.
const std::string kHypothesisColumns =
    "RETURN " + names::returned("h", {names::kId, names::kStatement, names::kRationale, names::kTest}) +
    names::kReturnBreak + names::returned("h", {names::kConfidence, names::kStatus, names::kParentId}) +
    names::kReturnBreak + names::returned("h", {names::kParentType}) + "\nORDER BY " +
    names::property("h", names::kConfidence) + " DESC";

// The finding and challenge columns of an investigation's state.
const std::string kStateFindingColumns =
    "RETURN " + names::returned("f", {names::kId, names::kStatement, names::kConfidence}) + names::kReturnBreak +
    names::returned("f", {names::kEvidence, names::kCategory, names::kSource}) + names::kReturnBreak +
    names::returned("f", {names::kParentId, names::kParentType}) + "\nORDER BY " +
    names::property("f", names::kConfidence) + " DESC";
// Oldest first, in contrast to get_challenges, which gives the newest first. The columns must
// cover every key that load_investigation_state looks up, since a key without a column silently
// reads as its default.
const std::string kStateChallengeColumns =
    "RETURN " + names::returned("c", {names::kId, names::kStatement, names::kChallengeType}) + names::kReturnBreak +
    names::returned("c", {names::kPriority, names::kStatus}) + names::kReturnBreak +
    names::returned("c", {names::kParentContext, names::kParentId}) + names::kReturnBreak +
    names::returned("c", {names::kParentType, names::kDepth}) + "\nORDER BY " + names::property("c", names::kCreatedAt);

// Runs a statement that ends with "RETURN count(x) AS updated" and tells whether it matched.
bool matched(neo4j::Session& session, const std::string& query, neo4j::Map params) {
  // A count with no grouping column gives one row even when the MATCH found nothing, so "not
  // found" shows up as a count of 0 and not as a missing row. This tells the callers apart a
  // missing record from a failure, which throws.
  auto row = session.run(query, std::move(params)).single();
  return row && (*row)["updated"].as_int() > 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// GraphStorage

GraphStorage::GraphStorage(neo4j::Driver& driver, OptionalText investigation_id)
    : driver_(&driver), investigation_id_(std::move(investigation_id)) {}

// The argument wins over the storage's own id, and an empty text counts as no id in both places.
// With a storage made for "inv1", both "" and nullopt give "inv1", so such a storage cannot be
// asked to read across all investigations.
OptionalText GraphStorage::effective_investigation_id(const OptionalText& investigation_id) const {
  if (investigation_id && !investigation_id->empty()) return investigation_id;
  if (investigation_id_ && !investigation_id_->empty()) return investigation_id_;
  return std::nullopt;
}

// A finding without an investigation is still stored, with a warning, but reads scoped to an
// investigation will not find it. An unknown investigation or node id gives no warning: the
// statement leaves out the link and the result is still true.
bool GraphStorage::store_finding(const Finding& finding, const OptionalText& investigation_id,
                                 const OptionalText& node_id) {
  const auto inv = effective_investigation_id(investigation_id);
  if (!inv) logger()->warn("store_finding called without investigation_id for finding {}", finding.id);
  // Outside the guard on purpose: a finding that cannot be written as JSON is the caller's fault.
  const neo4j::Value tags = encoded_or(finding.tags, "[]");
  const neo4j::Value sources = encoded_or(finding.sources, "[]");
  try {
    // The session is opened inside the guard, so a failure to connect is logged and returned as
    // false in the same way as a failed statement.
    auto session = driver_->session();
    // consume finishes the statement while still inside the try, so that an error reported by the
    // server becomes false here. The creation time is sent with its offset, because the graph
    // would read a time without one as UTC.
    session
        .run(finding_statement(), neo4j::Map{{"id", finding.id},
                                             {"statement", finding.statement},
                                             {"confidence", finding.confidence},
                                             {"evidence", text_or_null(finding.evidence)},
                                             {"category", finding.category},
                                             {"source", text_or_null(finding.source)},
                                             {"explanation", text_or_null(finding.explanation)},
                                             {"reasoning", text_or_null(finding.reasoning)},
                                             {"tags", tags},
                                             {"source_context", text_or_null(finding.source_context)},
                                             {"sources", sources},
                                             {"parent_id", text_or_null(finding.parent_id)},
                                             {"parent_type", text_or_null(finding.parent_type)},
                                             {"created_at", platform::time::isoformat_offset(finding.created_at)},
                                             {"investigation_id", text_or_null(inv)},
                                             {"node_id", text_or_null(node_id)}})
        .consume();
    return true;
  } catch (const std::exception& e) {
    logger()->error("Failed to store finding: {}", e.what());
    return false;
  }
}

// Works like store_finding, except that the JSON is made inside the guard: a challenge that cannot
// be encoded is logged and gives false, and nothing is thrown. As the statement replaces all the
// properties, histories added by the update methods are overwritten by those the given challenge
// holds.
bool GraphStorage::store_challenge(const Challenge& challenge, const OptionalText& investigation_id,
                                   const OptionalText& node_id) {
  const auto inv = effective_investigation_id(investigation_id);
  if (!inv) logger()->warn("store_challenge called without investigation_id for challenge {}", challenge.id);
  try {
    const neo4j::Value synthesis_history = encoded_or(challenge.synthesis_history, "[]");
    // A missing and an empty synthesis both become null, so the property is removed and no empty
    // mapping is kept.
    const neo4j::Value latest_synthesis =
        challenge.latest_synthesis ? encoded_map_or(*challenge.latest_synthesis, neo4j::Value()) : neo4j::Value();
    const auto& attempts = challenge.resolution_attempts;
    // Keeps the two newest attempts, the same limit as update_challenge_resolution_attempt: of
    // attempts 1, 2 and 3, only 2 and 3 are stored. The size test is needed because end() - 2
    // would point before the start of a vector with fewer than two entries.
    const std::vector<Json> last_two(attempts.size() > 2 ? attempts.end() - 2 : attempts.begin(), attempts.end());
    const neo4j::Value resolution_attempts(json_text(json_array(last_two)));
    const neo4j::Value sub_challenges = encoded_or(challenge.sub_challenges, "[]");
    const neo4j::Value metadata = encoded_map_or(challenge.metadata, "{}");

    auto session = driver_->session();
    session
        .run(challenge_statement(),
             neo4j::Map{{"id", challenge.id},
                        {"statement", challenge.statement},
                        {"challenge_type", challenge.challenge_type},
                        {"priority", challenge.priority},
                        {"status", std::string(structures::value(challenge.status))},
                        {"parent_context", text_or_null(challenge.parent_context)},
                        {"parent_id", text_or_null(challenge.parent_id)},
                        {"parent_type", text_or_null(challenge.parent_type)},
                        {"depth", challenge.depth},
                        {"sub_challenges", sub_challenges},
                        {"resolution_attempts", resolution_attempts},
                        {"synthesis_history", synthesis_history},
                        {"latest_synthesis", latest_synthesis},
                        {"metadata", metadata},
                        {"created_at", platform::time::isoformat_offset(challenge.created_at)},
                        {"resolved_at", challenge.resolved_at
                                            ? neo4j::Value(platform::time::isoformat_offset(*challenge.resolved_at))
                                            : neo4j::Value()},
                        {"investigation_id", text_or_null(inv)},
                        {"node_id", text_or_null(node_id)}})
        .consume();
    return true;
  } catch (const std::exception& e) {
    logger()->error("Failed to store challenge: {}", e.what());
    return false;
  }
}

// Reads the stored history, appends the new synthesis and writes the list back, together with a
// copy of the newest entry. The history lives in one text property, so the database cannot append
// to it and the whole list has to pass through here.
bool GraphStorage::update_challenge_synthesis(const std::string& challenge_id, const Json& synthesis_dict) {
  try {
    // Encoded before the session is opened, so a synthesis that JSON cannot hold fails without
    // touching the database.
    const std::string latest = json_text(synthesis_dict);
    auto session = driver_->session();
    auto row = session.run(kThisChallenge + "RETURN c.synthesis_history as history", neo4j::Map{{"id", challenge_id}})
                   .single();
    // A missing challenge is reported before the write; the SET below would match nothing and
    // raise no error, and the result would wrongly be true.
    if (!row) {
      logger()->warn("Challenge {} not found for synthesis update", challenge_id);
      return false;
    }
    // A challenge that has no history yet, or one that is not readable as JSON, starts from an
    // empty list. A readable value that is no list throws, and the stored property stays as it
    // was.
    Json history = decode_stored(row->find("history"), false, "synthesis_history");
    history.push_back(synthesis_dict);
    session
        .run(kThisChallenge + "SET " +
                 names::assigned("c", {{"synthesis_history", "$history"},
                                       {"latest_synthesis", "$latest"},
                                       {names::kUpdatedAt, "datetime()"}}),
             neo4j::Map{{"id", challenge_id}, {"history", json_text(history)}, {"latest", latest}})
        .consume();
    return true;
  } catch (const std::exception& e) {
    logger()->error("Failed to update challenge synthesis: {}", e.what());
    return false;
  }
}

// Has two paths: with metadata updates the stored mapping is read first and written back merged,
// without them a single statement does the work. Both leave an existing resolution time in place
// when the caller gives none, so a reopened challenge keeps its old time. The result is true only
// when a challenge was matched.
bool GraphStorage::update_challenge_status(const std::string& challenge_id, const std::string& status,
                                           const std::optional<Json>& metadata_updates,
                                           const OptionalText& resolved_at) {
  try {
    auto session = driver_->session();
    // An empty mapping is treated like no updates at all, which saves the read and leaves the
    // stored metadata untouched.
    const bool merge_metadata = metadata_updates && !metadata_updates->is_null() && !metadata_updates->empty();
    bool found = false;
    if (merge_metadata) {
      // Checked because the merge below goes by key, which only a mapping has. The exception is
      // caught further down and gives false.
      if (!metadata_updates->is_object()) throw std::invalid_argument("metadata updates must be a mapping");
      auto row = session
                     .run(kThisChallenge + "RETURN " + names::returned("c", {names::kMetadata}),
                          neo4j::Map{{"id", challenge_id}})
                     .single();
      // Without a row the write is skipped and `found` stays false, so both paths end in the same
      // warning.
      if (row) {
        Json metadata = decode_stored(row->find("metadata"), true, "metadata");
        // The merge is by top-level key: stored {"a": 1, "b": 2} with updates {"b": 3} gives {"a":
        // 1, "b": 3}. A nested mapping is replaced as a whole, and a key cannot be removed this
        // way, only set to null.
        for (auto it = metadata_updates->begin(); it != metadata_updates->end(); ++it) metadata[it.key()] = it.value();
        // The order of the pieces matters: kResolvedAtKept ends with a comma, so another
        // assignment has to follow, and kUpdatedAndCounted supplies the last one and then the
        // count that matched reads.
        found = matched(session,
                        kThisChallenge + "SET " +
                            names::assigned("c", {{names::kStatus, "$status"}, {names::kMetadata, "$metadata"}}) +
                            names::kSetBreak + kResolvedAtKept + kUpdatedAndCounted,
                        neo4j::Map{{"id", challenge_id},
                                   {"status", status},
                                   {"metadata", json_text(metadata)},
                                   {"resolved_at", time_or_null(resolved_at)}});
      }
    } else {
      // $metadata is left out of both the statement and its parameters, so the stored metadata is
      // not rewritten.
      found = matched(session,
                      kThisChallenge + "SET " + names::assigned("c", {{names::kStatus, "$status"}}) + names::kSetBreak +
                          kResolvedAtKept + kUpdatedAndCounted,
                      neo4j::Map{{"id", challenge_id}, {"status", status}, {"resolved_at", time_or_null(resolved_at)}});
    }
    if (!found) logger()->warn("Challenge {} not found for status update", challenge_id);
    return found;
  } catch (const std::exception& e) {
    logger()->error("Failed to update challenge status: {}", e.what());
    return false;
  }
}

// Follows the same read, append and write back as update_challenge_synthesis, but keeps only a
// short tail and stores no separate copy of the newest entry.
bool GraphStorage::update_challenge_resolution_attempt(const std::string& challenge_id, const Json& attempt_dict) {
  try {
    auto session = driver_->session();
    auto row =
        session.run(kThisChallenge + "RETURN c.resolution_attempts as attempts", neo4j::Map{{"id", challenge_id}})
            .single();
    // Returning here keeps an unknown challenge apart from a successful update, since the SET
    // below reports no count.
    if (!row) {
      logger()->warn("Challenge {} not found for resolution attempt update", challenge_id);
      return false;
    }
    Json attempts = decode_stored(row->find("attempts"), false, "resolution_attempts");
    // The new attempt goes at the end and the oldest are dropped from the front: stored [1, 2]
    // plus 3 becomes [2, 3]. A loop is used because a stored list may already be longer than two,
    // and it is then cut down in the same update.
    attempts.push_back(attempt_dict);
    while (attempts.size() > 2) attempts.erase(attempts.begin());
    session
        .run(kThisChallenge + "SET " +
                 names::assigned("c", {{"resolution_attempts", "$attempts"}, {names::kUpdatedAt, "datetime()"}}),
             neo4j::Map{{"id", challenge_id}, {"attempts", json_text(attempts)}})
        .consume();
    return true;
  } catch (const std::exception& e) {
    logger()->error("Failed to update challenge resolution attempt: {}", e.what());
    return false;
  }
}

// The parent is named by the hypothesis itself, through parent_id and parent_type, and has to be
// stored already for the link to be made. Without an investigation the hypothesis is stored with a
// warning and stays out of scoped reads.
bool GraphStorage::store_hypothesis(const Hypothesis& hypothesis, const OptionalText& investigation_id) {
  const auto inv = effective_investigation_id(investigation_id);
  if (!inv) logger()->warn("store_hypothesis called without investigation_id for hypothesis {}", hypothesis.id);
  try {
    // Empty collections are passed as null, so their properties are absent, where findings and
    // challenges store "[]" or "{}".
    const neo4j::Value none;
    const neo4j::Value tags = encoded_or(hypothesis.tags, none);
    const neo4j::Value sources = encoded_or(hypothesis.sources, none);
    const neo4j::Value metadata = encoded_map_or(hypothesis.metadata, none);
    const neo4j::Value supporting = encoded_or(hypothesis.supporting_evidence, none);
    const neo4j::Value contradicting = encoded_or(hypothesis.contradicting_evidence, none);
    auto session = driver_->session();
    session
        .run(hypothesis_statement(), neo4j::Map{{"id", hypothesis.id},
                                                {"statement", hypothesis.statement},
                                                {"rationale", text_or_null(hypothesis.rationale)},
                                                {"test", text_or_null(hypothesis.test)},
                                                {"confidence", hypothesis.confidence},
                                                {"parent_id", text_or_null(hypothesis.parent_id)},
                                                {"parent_type", text_or_null(hypothesis.parent_type)},
                                                {"status", std::string(structures::value(hypothesis.status))},
                                                {"created_at", platform::time::isoformat_offset(hypothesis.created_at)},
                                                {"investigation_id", text_or_null(inv)},
                                                {"explanation", text_or_null(hypothesis.explanation)},
                                                {"reasoning", text_or_null(hypothesis.reasoning)},
                                                {"tags", tags},
                                                {"sources", sources},
                                                {"evidence_text", text_or_null(hypothesis.evidence_text)},
                                                {"source_context", text_or_null(hypothesis.source_context)},
                                                {"category", text_or_null(hypothesis.category)},
                                                {"metadata", metadata},
                                                {"supporting_evidence", supporting},
                                                {"contradicting_evidence", contradicting}})
        .consume();
    return true;
  } catch (const std::exception& e) {
    logger()->error("Failed to store hypothesis: {}", e.what());
    return false;
  }
}

// Stores the node first and then each record it carries. The result speaks for the node: a
// finding, challenge or hypothesis whose own store returns false does not change it.
bool GraphStorage::store_node(const ResearchNode& node, const OptionalText& investigation_id) {
  const auto inv = effective_investigation_id(investigation_id);
  try {
    {
      // The inner block ends this session before the stores below open their own. The node must be
      // written by then, because the findings and challenges look it up by id and would silently
      // go without their link to it.
      auto session = driver_->session();
      session
          .run(node_statement(),
               neo4j::Map{
                   {"id", node.id},
                   {"content", node.content},
                   {"node_type", std::string(structures::value(node.node_type))},
                   {"status", std::string(structures::value(node.status))},
                   {"depth", node.depth},
                   {"confidence", node.confidence},
                   {"priority", node.priority},
                   {"parent_id", text_or_null(node.parent_id)},
                   {"created_at", platform::time::isoformat_offset(node.created_at)},
                   {"resolved_at", node.resolved_at ? neo4j::Value(platform::time::isoformat_offset(*node.resolved_at))
                                                    : neo4j::Value()},
                   {"investigation_id", text_or_null(inv)}})
          .consume();
    }
    // Each record is its own transaction; a record that fails in the database has logged its
    // own line and the rest are still stored.
    for (const auto& f : node.findings)
      if (f) store_finding(*f, inv, node.id);
    // Null entries are skipped in all three lists. `inv` is already resolved, so the records get
    // the same investigation as the node.
    for (const auto& c : node.challenges)
      if (c) store_challenge(*c, inv, node.id);
    // No node id is passed: a hypothesis reaches the graph through its investigation and its
    // parent only. It comes after the findings and challenges so that a parent among them is
    // already there to be linked.
    for (const auto& h : node.hypotheses)
      if (h) store_hypothesis(*h, inv);
    return true;
  } catch (const std::exception& e) {
    // Also reached when store_finding throws while encoding tags or sources. The node and the
    // records before that finding are then already stored, the rest are not attempted, and the
    // result is false.
    logger()->error("Failed to store node: {}", e.what());
    return false;
  }
}

// The most confident findings come first, so the limit cuts off the least confident. An empty list
// can mean that nothing matched or that the read failed; only the log tells the two apart.
std::vector<Finding> GraphStorage::get_findings(const OptionalText& investigation_id, double min_confidence,
                                                std::int64_t limit) {
  const auto inv = effective_investigation_id(investigation_id);
  try {
    neo4j::Map params{{"min_confidence", min_confidence}, {"limit", limit}};
    std::string query;
    // Without an investigation the query covers every finding in the graph, including those never
    // linked to an investigation.
    if (inv) {
      query = names::match_investigation("investigation_id") + "-[:" + std::string(names::kHasFinding) +
              "]->(f:" + std::string(names::kFinding) + ")\n";
      params.set("investigation_id", *inv);
    } else {
      query = "MATCH (f:" + std::string(names::kFinding) + ")\n";
    }
    const std::string confidence = names::property("f", names::kConfidence);
    // A finding with no stored confidence is left out even for a minimum of 0, since comparing
    // null gives null and not true. The default of 0.5 therefore plays no part in this read.
    query += "WHERE " + confidence + " >= $min_confidence\nRETURN f\nORDER BY " + confidence + " DESC\nLIMIT $limit";
    // Declared before the loop because the rows are read through it and it has to stay open until
    // the last one has been converted.
    auto session = driver_->session();
    std::vector<Finding> out;
    for (const auto& row : session.run(query, std::move(params)))
      out.push_back(finding_from_node(node_column(row, "f")));
    return out;
  } catch (const std::exception& e) {
    logger()->error("Failed to get findings: {}", e.what());
    return {};
  }
}

// The newest challenges come first, up to the limit. The status is compared as stored text, so a
// value that is no known status finds nothing and raises no error.
std::vector<Challenge> GraphStorage::get_challenges(const OptionalText& investigation_id, const OptionalText& status,
                                                    std::int64_t limit) {
  const auto inv = effective_investigation_id(investigation_id);
  try {
    neo4j::Map params{{"limit", limit}};
    std::string query;
    if (inv) {
      // WHERE 1=1 is true for every row; it is there so that the status condition can be added
      // with AND in both branches without asking whether a WHERE was already written.
      query = names::match_investigation("investigation_id") + "-[:" + std::string(names::kHasChallenge) +
              "]->(c:" + std::string(names::kChallenge) + ")\nWHERE 1=1";
      params.set("investigation_id", *inv);
    } else {
      query = "MATCH (c:" + std::string(names::kChallenge) + ")\nWHERE 1=1";
    }
    // An empty status means no filter. The parameter is set only together with the condition that
    // uses it.
    if (status && !status->empty()) {
      query += " AND " + names::property("c", names::kStatus) + " = $status";
      params.set("status", *status);
    }
    query += " RETURN c ORDER BY " + names::property("c", names::kCreatedAt) + " DESC LIMIT $limit";
    auto session = driver_->session();
    std::vector<Challenge> out;
    for (const auto& row : session.run(query, std::move(params)))
      out.push_back(challenge_from_node(node_column(row, "c")));
    return out;
  } catch (const std::exception& e) {
    logger()->error("Failed to get challenges: {}", e.what());
    return {};
  }
}

// Counts the four kinds in one statement and gives an object with one number for each. An unknown
// investigation gives four zeros, while a failure gives an object without keys, so a caller can
// tell the two apart.
Json GraphStorage::get_statistics(const OptionalText& investigation_id) {
  const auto inv = effective_investigation_id(investigation_id);
  // Each kind is counted on its own and collapsed to one row before the next is matched, so
  // the work grows with the sum of the four counts, not with their product.
  const std::string from = inv ? names::investigation_with_id("investigation_id") + "-" : "";
  // Each pattern names the investigation again, because the WITH after every count passes on only
  // the counts and drops `i`. Without an investigation the pattern is the bare label and counts
  // the whole graph.
  auto kind = [&](const char* rel, const std::string& pattern) {
    return inv ? from + "[:" + rel + "]->" + pattern : pattern;
  };
  // OPTIONAL MATCH keeps the row that carries the earlier counts. If an investigation had 3
  // findings and no challenges, a plain MATCH for challenges would leave no row and the 3 would be
  // lost; here c is null and count(DISTINCT c) is 0.
  const std::string query = "OPTIONAL MATCH " + kind(names::kHasFinding, "(f:" + std::string(names::kFinding) + ")") +
                            "\nWITH count(DISTINCT f) AS findings\n"
                            "OPTIONAL MATCH " +
                            kind(names::kHasChallenge, "(c:" + std::string(names::kChallenge) + ")") +
                            "\nWITH findings, count(DISTINCT c) AS challenges\n"
                            "OPTIONAL MATCH " +
                            kind(names::kHasNode, "(n:" + std::string(names::kResearchNode) + ")") +
                            "\nWITH findings, challenges, count(DISTINCT n) AS nodes\n"
                            "OPTIONAL MATCH " +
                            kind(names::kHasHypothesis, "(h:" + std::string(names::kHypothesis) + ")") +
                            "\nRETURN findings, challenges, nodes, count(DISTINCT h) AS hypotheses";
  try {
    neo4j::Map params;
    if (inv) params.set("investigation_id", *inv);
    auto session = driver_->session();
    auto row = session.run(query, std::move(params)).single();
    Json out = Json::object();
    // The keys must equal the column names in the RETURN above. A missing row is read as zeros, so
    // the object has all its keys whenever no exception was thrown.
    for (const char* key : {"findings", "challenges", "nodes", "hypotheses"}) out[key] = row ? (*row)[key].as_int() : 0;
    return out;
  } catch (const std::exception& e) {
    logger()->error("Failed to get statistics: {}", e.what());
    return Json::object();
  }
}

// ---------------------------------------------------------------------------------------------
// Module-level functions

bool store_finding(neo4j::Driver& driver, const Finding& finding, const OptionalText& investigation_id) {
  // The storage is built for this one call and given the id as its own, so an empty id counts as
  // none. It keeps only a pointer to the driver, which outlives it here.
  return GraphStorage(driver, investigation_id).store_finding(finding);
}

bool store_node(neo4j::Driver& driver, const ResearchNode& node, const OptionalText& investigation_id) {
  return GraphStorage(driver, investigation_id).store_node(node);
}

bool store_challenge(neo4j::Driver& driver, const Challenge& challenge, const OptionalText& investigation_id) {
  return GraphStorage(driver, investigation_id).store_challenge(challenge);
}

bool store_hypothesis(neo4j::Driver& driver, const Hypothesis& hypothesis, const OptionalText& investigation_id) {
  return GraphStorage(driver, investigation_id).store_hypothesis(hypothesis);
}

std::vector<Finding> get_findings(neo4j::Driver& driver, const OptionalText& investigation_id,
                                  const FindingQuery& options) {
  // nullopt lets the storage fall back on the id it was just given. An absent or empty id
  // therefore reads across all investigations.
  return GraphStorage(driver, investigation_id).get_findings(std::nullopt, options.min_confidence, options.limit);
}

std::vector<Challenge> get_challenges(neo4j::Driver& driver, const OptionalText& investigation_id,
                                      const ChallengeQuery& options) {
  return GraphStorage(driver, investigation_id).get_challenges(std::nullopt, options.status, options.limit);
}

// Queries directly, as GraphStorage has no reader for hypotheses here. It follows the same rules:
// the highest confidence first, no id or an empty one covers the whole graph, and a failure gives
// an empty list.
std::vector<Hypothesis> get_hypotheses(neo4j::Driver& driver, const OptionalText& investigation_id,
                                       std::int64_t limit) {
  try {
    neo4j::Map params{{"limit", limit}};
    std::string query;
    if (investigation_id && !investigation_id->empty()) {
      query = names::match_investigation("investigation_id") + "-[:" + std::string(names::kHasHypothesis) +
              "]->(h:" + std::string(names::kHypothesis) + ")\n";
      params.set("investigation_id", *investigation_id);
    } else {
      query = "MATCH (h:" + std::string(names::kHypothesis) + ")\n";
    }
    // The shared columns already end with their ORDER BY, so the limit can follow at once.
    // load_investigation_state uses the same text without a limit.
    query += kHypothesisColumns + "\nLIMIT $limit";
    auto session = driver.session();
    std::vector<Hypothesis> out;
    for (const auto& row : session.run(query, std::move(params))) out.push_back(hypothesis_from_row(row));
    return out;
  } catch (const std::exception& e) {
    logger()->error("Failed to get hypotheses: {}", e.what());
    return {};
  }
}

// Creates the investigation or updates the one with this id. Question, status, phase and iteration
// are taken as given, and the iteration may go down, unlike in record_investigation_progress. This
// has to come before the investigation's records are stored, since their links need it to exist.
bool store_investigation(neo4j::Driver& driver, const std::string& investigation_id, const std::string& question,
                         const InvestigationExtras& extras) {
  try {
    // The workspace is kept when none is given: null with a stored "w1" leaves "w1", and with
    // nothing stored it becomes "". An empty text is not null, so passing "" does replace "w1".
    auto session = driver.session();
    session
        .run("MERGE " + names::investigation_with_id("id") + "\nSET " +
                 names::assigned("i", {{names::kResearchQuestion, "$question"},
                                       {names::kWorkspace, kStoredWorkspace},
                                       {names::kStatus, "$status"},
                                       {names::kCurrentIteration, "$iteration"},
                                       {names::kCurrentPhase, "$phase"},
                                       {names::kCreatedAt, kCreatedOnce},
                                       {names::kLastActive, "datetime()"},
                                       {names::kUpdatedAt, "datetime()"},
                                       {names::kStandardVersion, "'1.0'"}}),
             neo4j::Map{{"id", investigation_id},
                        {"question", question},
                        {"workspace", text_or_null(extras.workspace)},
                        {"iteration", extras.iteration},
                        {"phase", extras.phase},
                        {"status", extras.status}})
        .consume();
    return true;
  } catch (const std::exception& e) {
    logger()->error("Failed to store investigation: {}", e.what());
    return false;
  }
}

// Updates an existing investigation and creates none, so a mistyped id leaves no half-filled
// record. The three results keep an unknown investigation apart from a failed call, which the bool
// form cannot do.
ProgressUpdate record_investigation_progress(neo4j::Driver& driver, const std::string& investigation_id,
                                             std::int64_t iteration, const std::string& phase,
                                             const std::string& status) {
  try {
    auto session = driver.session();
    // The larger iteration wins: stored 7 and given 2 keeps 7, stored 7 and given 8 gives 8, and
    // with nothing stored a given 2 is kept. Phase, status and the activity times are written in
    // each of these cases, even when the iteration is held back.
    const bool found =
        matched(session,
                names::match_investigation("id") + "\nSET " +
                    names::assigned("i", {{names::kCurrentIteration, kIterationKept},
                                          {names::kCurrentPhase, "$phase"},
                                          {names::kStatus, "$status"},
                                          {names::kLastActive, "datetime()"},
                                          {names::kUpdatedAt, "datetime()"}}) +
                    "\nRETURN count(i) AS updated",
                neo4j::Map{{"id", investigation_id}, {"iteration", iteration}, {"phase", phase}, {"status", status}});
    if (!found) logger()->warn("Investigation {} not found for progress update", investigation_id);
    return found ? ProgressUpdate::updated : ProgressUpdate::not_found;
  } catch (const std::exception& e) {
    logger()->error("Failed to update investigation progress: {}", e.what());
    return ProgressUpdate::failed;
  }
}

bool update_investigation_progress(neo4j::Driver& driver, const std::string& investigation_id, std::int64_t iteration,
                                   const std::string& phase, const std::string& status) {
  // Both not_found and failed become false here; a caller that has to tell them apart needs
  // record_investigation_progress.
  return record_investigation_progress(driver, investigation_id, iteration, phase, status) == ProgressUpdate::updated;
}

// Reads the investigation and then its findings, challenges and hypotheses, each with its own
// statement and without a limit. The state is complete or absent: an exception in a later read
// discards what was already collected. An unknown id also gives nullopt, but without a log line.
std::optional<InvestigationState> load_investigation_state(neo4j::Driver& driver, const std::string& investigation_id) {
  try {
    auto session = driver.session();
    // The same parameters serve all four statements, which is why each of them names the
    // investigation by $id.
    const neo4j::Map id{{"id", investigation_id}};
    auto row =
        session
            .run(names::match_investigation("id") + "\nRETURN " + names::property("i", names::kResearchQuestion) +
                     " as question, " + names::returned("i", {names::kStatus}) + names::kReturnBreak +
                     names::property("i", names::kCurrentIteration) + " as iteration, " +
                     names::property("i", names::kCurrentPhase) + " as phase" + names::kReturnBreak +
                     names::returned("i", {names::kWorkspace, names::kCreatedAt}) + names::kReturnBreak +
                     names::returned("i", {names::kLastActive}),
                 id)
            .single();
    // Leaves before the three further reads, which would find nothing for an investigation that
    // does not exist.
    if (!row) return std::nullopt;

    InvestigationState state;
    state.id = investigation_id;
    state.research_question = optional_text(row->find("question"));
    state.status = text_or(row->find("status"), "active", true);
    // The test covers null and a missing column, so as_int is called only on a value that is
    // there. A stored 0 also takes the 0 branch, with the same result.
    state.current_iteration = truthy(row->find("iteration")) ? (*row)["iteration"].as_int() : 0;
    state.current_phase = text_or(row->find("phase"), "", true);
    state.workspace = text_or(row->find("workspace"), "", true);
    // The two times are handed over as the database values they are, without turning them into
    // text; a time never stored stays null.
    state.created_at = row->get("created_at");
    state.last_active = row->get("last_active");

    // Unlike get_findings, this read also fills parent_id and parent_type, includes findings
    // without a confidence, which read as 0.5, and replaces an empty category by "finding". Tags,
    // sources and explanations are not read, so these findings are partial as well.
    for (const auto& r : session.run(names::match_investigation("id") + "-[:" + std::string(names::kHasFinding) +
                                         "]->(f:" + std::string(names::kFinding) + ")\n" + kStateFindingColumns,
                                     id)) {
      FindingFields f;
      f.id = text_or(r.find("id"), "", false);
      f.statement = text_or(r.find("statement"), "", true);
      f.confidence = confidence_of(r.find("confidence"));
      f.evidence = optional_text(r.find("evidence"));
      f.category = text_or(r.find("category"), "finding", true);
      f.source = optional_text(r.find("source"));
      f.parent_id = optional_text(r.find("parent_id"));
      f.parent_type = optional_text(r.find("parent_type"));
      state.findings.emplace_back(std::move(f));
    }
    // Findings have been read to the end by now, so the same session can run the next statement.
    // Empty texts take the defaults here, for example "medium" for an empty priority. Histories
    // and metadata are not part of the columns and stay at their defaults.
    for (const auto& r : session.run(names::match_investigation("id") + "-[:" + std::string(names::kHasChallenge) +
                                         "]->(c:" + std::string(names::kChallenge) + ")\n" + kStateChallengeColumns,
                                     id)) {
      ChallengeFields c;
      c.id = text_or(r.find("id"), "", false);
      c.statement = text_or(r.find("statement"), "", true);
      c.challenge_type = text_or(r.find("challenge_type"), "unknown", true);
      c.priority = text_or(r.find("priority"), "medium", true);
      c.status = status_of(r.find("status"));
      c.parent_context = optional_text(r.find("parent_context"));
      c.parent_id = optional_text(r.find("parent_id"));
      c.parent_type = optional_text(r.find("parent_type"));
      c.depth = int_of(r.find("depth"));
      state.challenges.emplace_back(std::move(c));
    }
    // The conversion is shared with get_hypotheses, so both give the same fields and the same
    // order, the highest confidence first.
    for (const auto& r : session.run(names::match_investigation("id") + "-[:" + std::string(names::kHasHypothesis) +
                                         "]->(h:" + std::string(names::kHypothesis) + ")\n" + kHypothesisColumns,
                                     id))
      state.hypotheses.push_back(hypothesis_from_row(r));
    return state;
  } catch (const std::exception& e) {
    // One record that cannot be converted, such as a confidence stored as text, ends here too, and
    // the whole state is then given up.
    logger()->error("Failed to load investigation state: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace velmora::sdk::storage
