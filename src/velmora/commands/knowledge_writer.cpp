// The snapshot writer: a snapshot's records and edges into the workspace graph, as a new
// investigation (import) or back over an existing one (restore). Each write is one transaction,
// so a failure leaves the graph as it was.
#include <map>
#include <regex>
#include <stdexcept>
#include <vector>

#include "platform/digest.h"
#include "platform/json.h"
#include "platform/neo4j/driver.h"
#include "velmora/commands/knowledge.h"
#include "velmora/commands/knowledge_internal.h"
#include "velmora/core/lifecycle.h"
#include "velmora/sdk/storage/value_json.h"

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

using sdk::storage::to_value;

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

// The relationship type an edge is written with, or nothing for an edge that writes nothing.
// Imports normalise as foreign snapshots expect (upper case, blanks as "_", a missing type or
// RELATES_TO as RELATED_TO); a restore keeps the committed type as it is. A type that is no
// plain identifier becomes RELATED_TO: the type is spliced into the statement, so nothing else
// may reach it.
std::string edge_type(const Json& edge, Mode mode) {
  static const std::regex plain("[A-Za-z_][A-Za-z0-9_]*");
  std::string type = "RELATES_TO";
  if (auto it = edge.find("type"); it != edge.end()) {
    if (!it->is_string()) throw std::invalid_argument("an edge's type is not text");
    type = it->get<std::string>();
  }
  if (mode == Mode::restore && std::regex_match(type, plain)) return type;
  for (char& c : type) c = c == ' ' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (type == "RELATES_TO" || !std::regex_match(type, plain)) return "RELATED_TO";
  return type;
}

class SnapshotWriter {
 public:
  SnapshotWriter(neo4j::Transaction& tx, std::string inv_id, Mode mode)
      : tx_(tx), inv_id_(std::move(inv_id)), mode_(mode) {}

  void records(const Kind& kind, const Json& list) {
    neo4j::List rows;
    for (const Json& record : list) {
      Json id = record_id(record, kind);
      labels_by_id_[platform::json::dumps(id)].push_back(kind.label);
      Json props = mode_ == Mode::restore ? restorable_props(record) : clean_props(record);
      rows.push_back(neo4j::Map{{"id", to_value(id)}, {"props", to_value(props)}});
    }
    const std::string statement = std::string("UNWIND $rows AS row\n") +
                                  "MATCH (i:Investigation {id: $inv_id})\n"
                                  "MERGE (n:" +
                                  kind.label +
                                  " {id: row.id})\n"
                                  "SET n += row.props\n"
                                  "MERGE (i)-[:" +
                                  kind.link + "]->(n)";
    run_batched(statement, std::move(rows));
  }

  // Edges whose two ends are records of this snapshot; their nodes were just made members, so
  // an edge never reaches a node of another investigation or the investigation node itself.
  void edges(const Json& list) {
    std::map<std::string, neo4j::List> groups;  // statement -> rows
    for (const Json& edge : list) {
      if (!edge.is_object() || !edge.contains("source") || !edge.contains("target"))
        throw std::invalid_argument("an edge without source or target");
      const std::string type = edge_type(edge, mode_);
      auto from = labels_by_id_.find(platform::json::dumps(edge["source"]));
      auto to = labels_by_id_.find(platform::json::dumps(edge["target"]));
      if (from == labels_by_id_.end() || to == labels_by_id_.end()) continue;
      for (const char* a : from->second)
        for (const char* b : to->second) {
          std::string statement = std::string("UNWIND $rows AS row\n") + "MATCH (a:" + a + " {id: row.source})\n" +
                                  "MATCH (b:" + b + " {id: row.target})\n" + "MERGE (a)-[:`" + type + "`]->(b)";
          groups[statement].push_back(
              neo4j::Map{{"source", to_value(edge["source"])}, {"target", to_value(edge["target"])}});
        }
    }
    for (auto& [statement, rows] : groups) run_batched(statement, std::move(rows));
  }

 private:
  void run_batched(const std::string& statement, neo4j::List rows) {
    for (std::size_t start = 0; start < rows.size(); start += kBatch) {
      const std::size_t end = std::min(rows.size(), start + kBatch);
      neo4j::List batch(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(start)),
                        std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(end)));
      tx_.run(statement, {{"rows", std::move(batch)}, {"inv_id", inv_id_}}).consume();
    }
  }

  neo4j::Transaction& tx_;
  std::string inv_id_;
  Mode mode_;
  std::map<std::string, std::vector<const char*>> labels_by_id_;
};

void write_content(neo4j::Transaction& tx, const std::string& inv_id, const Json& findings, const Json& hypotheses,
                   const Json& challenges, const Json& edges, Mode mode) {
  SnapshotWriter writer(tx, inv_id, mode);
  writer.records(kKinds[0], findings);
  writer.records(kKinds[1], hypotheses);
  writer.records(kKinds[2], challenges);
  writer.edges(edges);
}

// The status a restored investigation gets: its committed one when the life cycle knows it.
// Snapshots give "active" for an investigation without status, which no life-cycle step leads
// from, so that (and any other unknown text) becomes "in_progress".
std::string restored_status(const Json& header) {
  if (header.is_object() && header.contains("status") && header["status"].is_string()) {
    const std::string status = header["status"].get<std::string>();
    for (const auto& [known, next] : core::lifecycle::VALID_TRANSITIONS())
      if (known == status) return status;
  }
  return std::string(core::lifecycle::status_value(core::lifecycle::InvestigationStatus::IN_PROGRESS));
}

neo4j::Value text_or_null(const Json& header, const char* key) {
  if (!header.is_object() || !header.contains(key) || !header[key].is_string() ||
      header[key].get<std::string>().empty())
    return nullptr;
  return header[key].get<std::string>();
}

}  // namespace

std::string import_edge_type(const Json& edge) { return edge_type(edge, Mode::import); }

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
                     const std::optional<std::string>& inv_name) {
  auto session = driver.session();
  auto tx = session.begin_transaction();
  const bool named = inv_name && !inv_name->empty();
  neo4j::Map params{{"inv_id", inv_id}, {"question", question}};
  if (named) params.set("name", *inv_name);
  tx.run(std::string("MERGE (i:Investigation {id: $inv_id})\n") + "SET i.research_question = $question,\n" +
             (named ? "    i.name = $name,\n" : "") +
             "    i.status = 'in_progress',\n"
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

std::int64_t restore_snapshot_content(neo4j::Driver& driver, const std::string& inv_id, const Json& snapshot) {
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
  // The investigation node stays: its audit trail and the properties a snapshot does not carry
  // (name, phase, iteration) are no part of what a commit records.
  tx.run(
        "MERGE (i:Investigation {id: $inv_id})\n"
        "ON CREATE SET i.created_at = $created_at, i.current_phase = 'initial', i.current_iteration = 0\n"
        "SET i.research_question = $question,\n"
        "    i.status = $status",
        {{"inv_id", inv_id},
         {"question", text_or_null(header, "question")},
         {"status", restored_status(header)},
         {"created_at", text_or_null(header, "created_at")}})
      .consume();
  write_content(tx, inv_id, findings, hypotheses, challenges, edges, Mode::restore);
  tx.commit();
  session.close();
  return deleted;
}

}  // namespace velmora::commands::knowledge
