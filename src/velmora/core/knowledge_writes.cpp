/*
 * Writes, resets and removes one investigation's part of the graph inside a transaction the caller
 * passes in; nothing here commits. Statements are assembled from shared vocabulary fragments, with
 * labels and link types in the text and ids and properties as parameters. Member records go in
 * before their edges, because an edge is joined only when both its ends are already members of the
 * investigation. Removal first finds which members other investigations also hold, then deletes
 * the rest, and drops this investigation's links or its node last, since the earlier steps find
 * members through those links.
 */
#include "velmora/core/knowledge_writes.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/neo4j/driver.h"
#include "platform/neo4j/value_json.h"

namespace velmora::core::knowledge_writes {

namespace neo4j = platform::neo4j;
namespace names = graph_vocabulary;

using platform::neo4j::to_value;

namespace {

// Rows per statement: large enough that a big investigation takes few round trips, small enough
// that no single message grows without bound.
constexpr std::size_t kBatch = 1000;

// Turns a literal into a std::string so that the + after it concatenates; two plain character
// pointers cannot be added.
std::string s(const char* text) { return text; }

// The investigation the statement's $inv_id names, as `i`.
const std::string kThisInvestigation = names::match_investigation() + "\n";
// Its members, as `n`.
const std::string kThisInvestigationMembers = names::match_investigation() + "-[:" + names::kMemberLinks + "]->(n)\n";

// The members a snapshot lists: the nodes its three lists reach by their own link type, as `n`
// reached by `m`.
std::string listed_members() {
  std::string filter = "WHERE ";
  for (const auto& kind : names::kMembers) {
    // The address comparison spots the first kind, which works because the loop takes references
    // into kMembers rather than copies.
    if (&kind != &names::kMembers.front()) filter += "   OR ";
    // Link type and label are tested as a pair, so a node reached by one kind's link but carrying
    // another kind's label is not listed.
    filter += s("(type(m) = '") + kind.link + "' AND '" + kind.label + "' IN labels(n))\n";
  }
  return names::match_investigation() + "-[m:" + names::kMemberLinks + "]->(n)\n" + filter;
}

// Sends the rows in slices of kBatch: 2500 rows become three statements, for rows 0-999, 1000-1999
// and 2000-2499. With no rows no statement is sent at all. The counter is added to, not reset, so
// the caller must start it at zero and can sum over several calls.
void run_batched(neo4j::Transaction& tx, const std::string& inv_id, const std::string& statement, neo4j::List rows,
                 std::int64_t* relationships_created = nullptr) {
  for (std::size_t start = 0; start < rows.size(); start += kBatch) {
    const std::size_t end = std::min(rows.size(), start + kBatch);
    neo4j::List batch(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(start)),
                      std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(end)));
    const auto summary = tx.run(statement, {{"rows", std::move(batch)}, {"inv_id", inv_id}}).consume();
    if (relationships_created != nullptr) *relationships_created += summary.counters.relationships_created;
  }
}

// The member labels of each id the edges name, keyed by the id's JSON text.
std::map<std::string, std::vector<const char*>> member_labels(neo4j::Transaction& tx, const std::string& inv_id,
                                                              const neo4j::List& ids) {
  // Ids are keyed by JSON text so that the number 1 and the text "1" stay apart. Nodes of
  // different kinds may carry the same id; their labels then gather in one entry, each once.
  std::map<std::string, std::vector<const char*>> out;
  for (const auto& row : tx.run(kThisInvestigationMembers + "WHERE n.id IN $ids\n"
                                                            "RETURN DISTINCT n.id AS id, labels(n) AS labels",
                                {{"inv_id", inv_id}, {"ids", ids}})
                             .list()) {
    auto& labels = out[platform::json::dumps(platform::neo4j::to_json(row["id"]))];
    const Json held = platform::neo4j::to_json(row["labels"]);
    for (const auto& kind : names::kMembers)
      if (std::find(held.begin(), held.end(), Json(kind.label)) != held.end() &&
          std::find(labels.begin(), labels.end(), kind.label) == labels.end())
        labels.push_back(kind.label);
  }
  return out;
}

bool plain_identifier(const std::string& text) {
  // regex_match must cover the whole text, so an empty string or one with a space or hyphen is
  // refused.
  static const std::regex plain("[A-Za-z_][A-Za-z0-9_]*");
  return std::regex_match(text, plain);
}

// The nodes of the members found by `members` (which binds `n`) that another investigation
// holds too, and the number of those only this one holds.
std::pair<neo4j::List, std::int64_t> shared_members(neo4j::Transaction& tx, const std::string& inv_id,
                                                    const std::string& members) {
  // The optional match keeps members that no other investigation links to, giving them a count of
  // 0; a plain match would drop them and they would be missing from the own count.
  neo4j::List shared;
  std::int64_t own = 0;
  for (const auto& row :
       tx.run(members + "WITH DISTINCT n\n" + "OPTIONAL MATCH (n)<-[:" + names::kMemberLinks + "]-" +
                  names::investigation_node("other") + "\nWHERE " + names::property("other", names::kId) +
                  " <> $inv_id\n" + "RETURN elementId(n) AS node, count(other) AS others",
              {{"inv_id", inv_id}})
           .list()) {
    if (row["others"].as_int() > 0)
      shared.push_back(row["node"]);
    else
      ++own;
  }
  return {std::move(shared), own};
}

void delete_unshared(neo4j::Transaction& tx, const std::string& inv_id, const std::string& members,
                     neo4j::List shared) {
  // The member pattern is run again here, so this investigation's links must still be in place.
  // DETACH is needed because a node that still has relationships cannot be deleted.
  tx.run(members +
             "WITH DISTINCT n\n"
             "WHERE NOT elementId(n) IN $shared\n"
             "DETACH DELETE n",
         {{"inv_id", inv_id}, {"shared", std::move(shared)}})
      .consume();
}

// The properties of a fresh start, as the statement's $status gives them.
const std::string kFreshStart = names::assigned("i", {{names::kStatus, "$status"},
                                                      {names::kCurrentPhase, "'initial'"},
                                                      {names::kCurrentIteration, "0"},
                                                      {names::kCreatedAt, "datetime()"}});

// The investigation the statement's $inv_id names, made when the graph holds none, as `i`.
const std::string kThisOrNewInvestigation = "MERGE " + names::investigation_with_id() + "\n";

}  // namespace

// A missing type gives RELATED_TO. Known types match whatever their case or spacing: "derives
// from" becomes DERIVES_FROM. Another type is kept as given if it is a plain identifier, so
// "causes" stays "causes", while "leads to" falls back to RELATED_TO.
std::string edge_type(const Json& edge) {
  auto it = edge.find("type");
  if (it == edge.end()) return "RELATED_TO";
  if (!it->is_string()) throw std::invalid_argument("an edge's type is not text");
  const std::string& given = it->get_ref<const std::string&>();
  std::string kind = given;
  // The cast to unsigned char matters because toupper is undefined for negative values, which
  // bytes of non-ASCII text can be.
  for (char& c : kind) c = c == ' ' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* kept : {"SUPPORTS", "CONTRADICTS", "CHALLENGES", "DERIVES_FROM", "RELATED_TO"})
    if (kind == kept) return kind;
  if (kind == "RELATES_TO") return "RELATED_TO";
  return plain_identifier(given) ? given : "RELATED_TO";
}

// Quotes a relationship type for use in statement text, doubling any backtick inside so that it
// cannot end the quoted name early.
std::string cypher_type(const std::string& type) {
  std::string out = "`";
  for (char c : type) out += c == '`' ? std::string("``") : std::string(1, c);
  return out + "`";
}

// Each row needs an id and a props map. Nodes are merged by label and id, so an existing node is
// reused, even one another investigation holds; += overwrites the properties named in props and
// leaves its others alone.
void write_member_records(neo4j::Transaction& tx, const std::string& inv_id, Member member, neo4j::List rows) {
  const auto& kind = names::member_kind(member);
  const std::string statement = "UNWIND $rows AS row\n" + kThisInvestigation + "MERGE (n:" + kind.label +
                                " {id: row.id})\n"
                                "SET n += row.props\n"
                                "MERGE (i)-[:" +
                                kind.link + "]->(n)";
  run_batched(tx, inv_id, statement, std::move(rows));
}

// Returns how many relationships were new; merging one that already exists adds nothing to the
// count.
std::int64_t write_member_edges(neo4j::Transaction& tx, const std::string& inv_id, const Json& edges) {
  std::map<std::string, Json> ids;  // JSON text -> id
  // This first pass checks the whole list and collects each distinct id once, so a malformed edge
  // throws before any edge is written.
  for (const Json& edge : edges) {
    if (!edge.is_object() || !edge.contains("source") || !edge.contains("target"))
      throw std::invalid_argument("an edge without source or target");
    edge_type(edge);  // refuses a type that is no text before anything of the edges is written
    ids.emplace(platform::json::dumps(edge["source"]), edge["source"]);
    ids.emplace(platform::json::dumps(edge["target"]), edge["target"]);
  }
  if (ids.empty()) return 0;
  neo4j::List id_values;
  for (const auto& [text, id] : ids) id_values.push_back(to_value(id));
  const auto members = member_labels(tx, inv_id, id_values);

  // statement -> the pairs it joins, each once
  std::map<std::string, std::pair<std::set<std::string>, neo4j::List>> groups;
  for (const Json& edge : edges) {
    auto from = members.find(platform::json::dumps(edge["source"]));
    auto to = members.find(platform::json::dumps(edge["target"]));
    // An edge with an end outside the investigation is skipped silently.
    if (from == members.end() || to == members.end()) continue;
    const std::string type = cypher_type(edge_type(edge));
    // Encoding the pair as a JSON array keeps the boundary between the two ids, which joining
    // their texts would blur.
    const std::string pair = platform::json::dumps(Json::array({edge["source"], edge["target"]}));
    for (const char* a : from->second)
      for (const char* b : to->second) {
        // Labels and type are part of the statement text, so edges that share all three share one
        // statement and its batches. An id held under two labels yields a group for each, joining
        // every labelled combination.
        auto& [seen, rows] = groups[s("UNWIND $rows AS row\n") + "MATCH (a:" + a + " {id: row.source})\n" +
                                    "MATCH (b:" + b + " {id: row.target})\n" + "MERGE (a)-[:" + type + "]->(b)"];
        if (seen.insert(pair).second)
          rows.push_back(neo4j::Map{{"source", to_value(edge["source"])}, {"target", to_value(edge["target"])}});
      }
  }
  std::int64_t created = 0;
  for (auto& [statement, group] : groups) run_batched(tx, inv_id, statement, std::move(group.second), &created);
  return created;
}

void write_new_investigation(neo4j::Transaction& tx, const std::string& inv_id, const std::string& question,
                             const std::string& status, const std::optional<std::string>& name) {
  // An empty name counts as none. Name is then left out of the statement, so a node that already
  // exists keeps the name it had.
  const bool named = name && !name->empty();
  neo4j::Map params{{"inv_id", inv_id}, {"question", question}, {"status", status}};
  if (named) params.set("name", *name);
  std::string settings = names::assigned("i", {{names::kResearchQuestion, "$question"}}) + names::kSetBreak;
  if (named) settings += names::assigned("i", {{names::kName, "$name"}}) + names::kSetBreak;
  tx.run(kThisOrNewInvestigation + "SET " + settings + kFreshStart, std::move(params)).consume();
}

// Unlike write_new_investigation, this also clears whatever other properties the node had. Its
// member links are untouched.
void reset_investigation(neo4j::Transaction& tx, const std::string& inv_id, const std::string& question,
                         const std::string& status) {
  neo4j::Map props;
  // Assigning null through += removes a property, so each existing key is listed as null. The id
  // is spared because the next statement finds the node by it.
  if (auto row = tx.run(kThisOrNewInvestigation + "RETURN keys(i) AS keys", {{"inv_id", inv_id}}).single())
    for (const neo4j::Value& key : (*row)["keys"].as_list())
      if (key.as_string() != names::kId) props.set(key.as_string(), nullptr);
  props.set(names::kResearchQuestion, question);
  props.set(names::kStatus, status);
  props.set(names::kCurrentPhase, "initial");
  props.set(names::kCurrentIteration, std::int64_t{0});
  // The creation time is assigned after $props, which may hold a null for that same key; the other
  // way round the new time would be removed. It is set apart because the database evaluates
  // datetime().
  tx.run(kThisInvestigation + "SET i += $props, " + names::assigned("i", {{names::kCreatedAt, "datetime()"}}),
         {{"inv_id", inv_id}, {"props", std::move(props)}})
      .consume();
}

void touch_investigation(neo4j::Transaction& tx, const std::string& inv_id) {
  tx.run(kThisInvestigation + "SET " + names::assigned("i", {{names::kUpdatedAt, "datetime()"}}), {{"inv_id", inv_id}})
      .consume();
}

// Covers members by any member link, without the label check of listed_members. Detaching the
// investigation at the end also drops its links to the shared members, whose nodes stay.
void remove_investigation(neo4j::Transaction& tx, const std::string& inv_id) {
  auto shared = shared_members(tx, inv_id, kThisInvestigationMembers).first;
  delete_unshared(tx, inv_id, kThisInvestigationMembers, std::move(shared));
  tx.run(kThisInvestigation + "DETACH DELETE i", {{"inv_id", inv_id}}).consume();
}

std::int64_t remove_member_records(neo4j::Transaction& tx, const std::string& inv_id) {
  // A record that another investigation links to as well is shared (import and merge key nodes
  // by id alone): it loses only this investigation's link, never its node.
  static const std::string members = listed_members();
  // The returned number is the count of nodes held by this investigation alone; shared members
  // that merely lose a link are not in it.
  auto [shared, deleted] = shared_members(tx, inv_id, members);
  delete_unshared(tx, inv_id, members, std::move(shared));
  // By now the links left to match are those to shared members, as deleting the other nodes took
  // theirs along.
  tx.run(members + "DELETE m", {{"inv_id", inv_id}}).consume();
  return deleted;
}

}  // namespace velmora::core::knowledge_writes
