// The snapshot writer: a snapshot's records and edges into the workspace graph, as a new
// investigation (import) or back over an existing one (restore). Each write is one transaction,
// so a failure leaves the graph as it was.
#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>
#include <vector>

#include "platform/digest.h"
#include "platform/json.h"
#include "platform/neo4j/driver.h"
#include "velmora/commands/knowledge.h"
#include "velmora/commands/knowledge_internal.h"
#include "velmora/core/lifecycle.h"
#include "platform/neo4j/value_json.h"

namespace velmora::commands::knowledge {

namespace neo4j = platform::neo4j;

namespace {

// Rows per statement: large enough that a big investigation takes few round trips, small enough
// that no single message grows without bound.
constexpr std::size_t kBatch = 1000;

struct Kind {
  const char* label;
  const char* link;
  const char* fallback_prefix;
  const char* list;
};
constexpr Kind kKinds[] = {{"Finding", "HAS_FINDING", "fnd_", "findings"},
                           {"Hypothesis", "HAS_HYPOTHESIS", "hyp_", "hypotheses"},
                           {"Challenge", "HAS_CHALLENGE", "ch_", "challenges"}};

// The members a snapshot lists: the nodes its three lists reach by their own link type.
constexpr const char* kMemberFilter =
    "WHERE (type(m) = 'HAS_FINDING' AND 'Finding' IN labels(n))\n"
    "   OR (type(m) = 'HAS_HYPOTHESIS' AND 'Hypothesis' IN labels(n))\n"
    "   OR (type(m) = 'HAS_CHALLENGE' AND 'Challenge' IN labels(n))\n";

enum class Mode { import, restore };

using platform::neo4j::to_value;

bool is_scalar(const Json& v) { return v.is_string() || v.is_number() || v.is_boolean(); }

// A list the graph stores as a list property: scalars of one kind (numbers count as one).
bool storable_list(const Json& v) {
  if (!v.is_array()) return false;
  for (const Json& e : v) {
    if (!is_scalar(e)) return false;
    if (e.is_number() != v.front().is_number() || e.is_string() != v.front().is_string()) return false;
  }
  return true;
}

// What a restore writes of a committed record: the values as the graph held them, a list
// property included; only what no property can hold goes through clean_props.
Json restorable_props(const Json& record) {
  Json out = clean_props(record);
  for (auto it = record.begin(); it != record.end(); ++it)
    if (storable_list(it.value())) out[it.key()] = it.value();
  return out;
}

const Json& list_of(const Json& snapshot, const char* key) {
  static const Json empty = Json::array();
  auto it = snapshot.find(key);
  if (it == snapshot.end() || it->is_null()) return empty;
  if (!it->is_array()) throw std::invalid_argument(std::string("the snapshot's ") + key + " is not a list");
  return *it;
}

Json record_id(const Json& record, const Kind& kind) {
  if (!record.is_object()) throw std::invalid_argument(std::string("a record of ") + kind.list + " is not a mapping");
  if (auto it = record.find("id"); it != record.end()) return *it;
  return std::string(kind.fallback_prefix) + platform::digest::md5_hex(platform::json::dumps(record)).substr(0, 8);
}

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

void write_records(neo4j::Transaction& tx, const std::string& inv_id, const Kind& kind, const Json& list, Mode mode) {
  neo4j::List rows;
  for (const Json& record : list) {
    Json id = record_id(record, kind);
    Json props = mode == Mode::restore ? restorable_props(record) : clean_props(record);
    rows.push_back(neo4j::Map{{"id", to_value(id)}, {"props", to_value(props)}});
  }
  write_member_records(tx, inv_id, kind.label, kind.link, std::move(rows));
}

const char* const kMemberLabels[] = {"Finding", "Hypothesis", "Challenge"};

// The member labels of each id the edges name, keyed by the id's JSON text.
std::map<std::string, std::vector<const char*>> member_labels(neo4j::Transaction& tx, const std::string& inv_id,
                                                              const neo4j::List& ids) {
  std::map<std::string, std::vector<const char*>> out;
  for (const auto& row : tx.run(std::string("MATCH (i:Investigation {id: $inv_id})-[:") + kMemberLinks +
                                    "]->(n)\n"
                                    "WHERE n.id IN $ids\n"
                                    "RETURN DISTINCT n.id AS id, labels(n) AS labels",
                                {{"inv_id", inv_id}, {"ids", ids}})
                             .list()) {
    auto& labels = out[platform::json::dumps(platform::neo4j::to_json(row["id"]))];
    const Json held = platform::neo4j::to_json(row["labels"]);
    for (const char* label : kMemberLabels)
      if (std::find(held.begin(), held.end(), Json(label)) != held.end() &&
          std::find(labels.begin(), labels.end(), label) == labels.end())
        labels.push_back(label);
  }
  return out;
}

void write_content(neo4j::Transaction& tx, const std::string& inv_id, const Json& findings, const Json& hypotheses,
                   const Json& challenges, const Json& edges, Mode mode) {
  write_records(tx, inv_id, kKinds[0], findings, mode);
  write_records(tx, inv_id, kKinds[1], hypotheses, mode);
  write_records(tx, inv_id, kKinds[2], challenges, mode);
  write_member_edges(tx, inv_id, edges);
}

// A restored investigation starts again as the snapshot writer makes one: the committed
// question, phase "initial", iteration 0, created now and no name; every other property goes. The
// node itself stays, with the relationships it has besides its records (life-cycle transitions,
// its research tree), which no commit records and so no restore could give back.
void reset_investigation(neo4j::Transaction& tx, const std::string& inv_id, const Json& header) {
  neo4j::Map props;
  if (auto row = tx.run("MERGE (i:Investigation {id: $inv_id})\nRETURN keys(i) AS keys", {{"inv_id", inv_id}}).single())
    for (const neo4j::Value& key : (*row)["keys"].as_list())
      if (key.as_string() != "id") props.set(key.as_string(), nullptr);
  props.set("research_question", text_or(header, "question", ""));
  props.set("status", initial_status());
  props.set("current_phase", "initial");
  props.set("current_iteration", std::int64_t{0});
  tx.run("MATCH (i:Investigation {id: $inv_id})\nSET i += $props, i.created_at = datetime()",
         {{"inv_id", inv_id}, {"props", std::move(props)}})
      .consume();
}

// Removes investigation inv_id and the records only it holds; a record another investigation also
// holds only loses its link, so an overwrite never takes research away from a neighbour.
void remove_investigation(neo4j::Transaction& tx, const std::string& inv_id) {
  neo4j::List shared;
  for (const auto& row : tx.run(std::string("MATCH (i:Investigation {id: $inv_id})-[:") + kMemberLinks +
                                    "]->(n)\n"
                                    "OPTIONAL MATCH (n)<-[:" +
                                    kMemberLinks +
                                    "]-(other:Investigation)\n"
                                    "WHERE other.id <> $inv_id\n"
                                    "RETURN elementId(n) AS node, count(other) AS others",
                                {{"inv_id", inv_id}})
                             .list())
    if (row["others"].as_int() > 0) shared.push_back(row["node"]);
  tx.run(std::string("MATCH (i:Investigation {id: $inv_id})-[:") + kMemberLinks +
             "]->(n)\n"
             "WITH DISTINCT n\n"
             "WHERE NOT elementId(n) IN $shared\n"
             "DETACH DELETE n",
         {{"inv_id", inv_id}, {"shared", std::move(shared)}})
      .consume();
  tx.run("MATCH (i:Investigation {id: $inv_id})\nDETACH DELETE i", {{"inv_id", inv_id}}).consume();
}

bool plain_identifier(const std::string& text) {
  static const std::regex plain("[A-Za-z_][A-Za-z0-9_]*");
  return std::regex_match(text, plain);
}

}  // namespace

std::string edge_type(const Json& edge) {
  auto it = edge.find("type");
  if (it == edge.end()) return "RELATED_TO";
  if (!it->is_string()) throw std::invalid_argument("an edge's type is not text");
  const std::string& given = it->get_ref<const std::string&>();
  std::string kind = given;
  for (char& c : kind) c = c == ' ' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* kept : {"SUPPORTS", "CONTRADICTS", "CHALLENGES", "DERIVES_FROM", "RELATED_TO"})
    if (kind == kept) return kind;
  if (kind == "RELATES_TO") return "RELATED_TO";
  return plain_identifier(given) ? given : "RELATED_TO";
}

std::string cypher_type(const std::string& type) {
  std::string out = "`";
  for (char c : type) out += c == '`' ? std::string("``") : std::string(1, c);
  return out + "`";
}

void write_member_records(neo4j::Transaction& tx, const std::string& inv_id, const char* label, const char* link,
                          neo4j::List rows) {
  const std::string statement = std::string("UNWIND $rows AS row\n") +
                                "MATCH (i:Investigation {id: $inv_id})\n"
                                "MERGE (n:" +
                                label +
                                " {id: row.id})\n"
                                "SET n += row.props\n"
                                "MERGE (i)-[:" +
                                link + "]->(n)";
  run_batched(tx, inv_id, statement, std::move(rows));
}

std::int64_t write_member_edges(neo4j::Transaction& tx, const std::string& inv_id, const Json& edges) {
  std::map<std::string, Json> ids;  // JSON text -> id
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
    if (from == members.end() || to == members.end()) continue;
    const std::string type = cypher_type(edge_type(edge));
    const std::string pair = platform::json::dumps(Json::array({edge["source"], edge["target"]}));
    for (const char* a : from->second)
      for (const char* b : to->second) {
        auto& [seen, rows] = groups[std::string("UNWIND $rows AS row\n") + "MATCH (a:" + a + " {id: row.source})\n" +
                                    "MATCH (b:" + b + " {id: row.target})\n" + "MERGE (a)-[:" + type + "]->(b)"];
        if (seen.insert(pair).second)
          rows.push_back(neo4j::Map{{"source", to_value(edge["source"])}, {"target", to_value(edge["target"])}});
      }
  }
  std::int64_t created = 0;
  for (auto& [statement, group] : groups) run_batched(tx, inv_id, statement, std::move(group.second), &created);
  return created;
}

std::string initial_status() {
  return std::string(core::lifecycle::status_value(core::lifecycle::InvestigationStatus::IN_PROGRESS));
}

Json clean_props(const Json& props) {
  Json out = Json::object();
  for (auto it = props.begin(); it != props.end(); ++it) {
    const Json& v = it.value();
    if (v.is_null() || is_scalar(v))
      out[it.key()] = v;
    else if (v.is_array() || v.is_object())
      out[it.key()] = platform::json::dumps(v);
  }
  return out;
}

void import_to_neo4j(neo4j::Driver& driver, const std::string& inv_id, const std::string& question,
                     const Json& findings, const Json& hypotheses, const Json& challenges, const Json& edges,
                     const std::optional<std::string>& inv_name, bool replace) {
  auto session = driver.session();
  auto tx = session.begin_transaction();
  if (replace) remove_investigation(tx, inv_id);
  const bool named = inv_name && !inv_name->empty();
  neo4j::Map params{{"inv_id", inv_id}, {"question", question}, {"status", initial_status()}};
  if (named) params.set("name", *inv_name);
  tx.run(std::string("MERGE (i:Investigation {id: $inv_id})\n") + "SET i.research_question = $question,\n" +
             (named ? "    i.name = $name,\n" : "") +
             "    i.status = $status,\n"
             "    i.current_phase = 'initial',\n"
             "    i.current_iteration = 0,\n"
             "    i.created_at = datetime()",
         std::move(params))
      .consume();
  static const Json empty = Json::array();
  write_content(tx, inv_id, findings.is_null() ? empty : findings, hypotheses.is_null() ? empty : hypotheses,
                challenges.is_null() ? empty : challenges, edges.is_null() ? empty : edges, Mode::import);
  tx.commit();
  session.close();
}

std::int64_t restore_snapshot_content(neo4j::Driver& driver, const std::string& inv_id, const Json& snapshot,
                                      bool keep_investigation) {
  const Json header = snapshot.contains("investigation") ? snapshot["investigation"] : Json::object();
  const Json& findings = list_of(snapshot, "findings");
  const Json& hypotheses = list_of(snapshot, "hypotheses");
  const Json& challenges = list_of(snapshot, "challenges");
  const Json& edges = list_of(snapshot, "edges");

  auto session = driver.session();
  auto tx = session.begin_transaction();
  // A record that another investigation links to as well is shared (import and merge key nodes
  // by id alone): it loses only this investigation's link, never its node.
  neo4j::List shared;
  std::int64_t deleted = 0;
  for (const auto& row :
       tx.run("MATCH (i:Investigation {id: $inv_id})-[m:HAS_FINDING|HAS_HYPOTHESIS|HAS_CHALLENGE]->(n)\n" +
                  std::string(kMemberFilter) +
                  "WITH DISTINCT n\n"
                  "OPTIONAL MATCH (n)<-[:HAS_FINDING|HAS_HYPOTHESIS|HAS_CHALLENGE]-(other:Investigation)\n"
                  "WHERE other.id <> $inv_id\n"
                  "RETURN elementId(n) AS node, count(other) AS others",
              {{"inv_id", inv_id}})
           .list()) {
    if (row["others"].as_int() > 0)
      shared.push_back(row["node"]);
    else
      ++deleted;
  }
  tx.run("MATCH (i:Investigation {id: $inv_id})-[m:HAS_FINDING|HAS_HYPOTHESIS|HAS_CHALLENGE]->(n)\n" +
             std::string(kMemberFilter) +
             "WITH DISTINCT n\n"
             "WHERE NOT elementId(n) IN $shared\n"
             "DETACH DELETE n",
         {{"inv_id", inv_id}, {"shared", shared}})
      .consume();
  tx.run("MATCH (i:Investigation {id: $inv_id})-[m:HAS_FINDING|HAS_HYPOTHESIS|HAS_CHALLENGE]->(n)\n" +
             std::string(kMemberFilter) + "DELETE m",
         {{"inv_id", inv_id}})
      .consume();
  if (keep_investigation)
    tx.run("MATCH (i:Investigation {id: $inv_id})\nSET i.updated_at = datetime()", {{"inv_id", inv_id}}).consume();
  else
    reset_investigation(tx, inv_id, header);
  write_content(tx, inv_id, findings, hypotheses, challenges, edges, Mode::restore);
  tx.commit();
  session.close();
  return deleted;
}

}  // namespace velmora::commands::knowledge
