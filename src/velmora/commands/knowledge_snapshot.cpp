// The investigation snapshot, format version 3: one investigation with its findings,
// hypotheses, challenges and the relationships between them, as one JSON document.
#include <optional>
#include <string>
#include <string_view>

#include "platform/neo4j/driver.h"
#include "platform/time.h"
#include "velmora/commands/knowledge.h"
#include "velmora/commands/knowledge_internal.h"
#include "velmora/constants.h"
#include "platform/neo4j/value_json.h"

namespace velmora::commands::knowledge {

namespace neo4j = platform::neo4j;

namespace {

constexpr const char* kFormatVersion = "3.0";
constexpr const char* kSnapshotType = "investigation_snapshot";

Json header_field(const Json& props, const char* key, const char* fallback) {
  auto it = props.find(key);
  return it != props.end() && !it->is_null() ? *it : Json(fallback);
}

template <typename Runner>
Json node_entries(Runner& session, const std::string& query, const std::string& inv_id, const char* column) {
  Json entries = Json::array();
  for (const auto& record : session.run(query, {{"id", inv_id}}))
    entries.push_back(platform::neo4j::to_json(record[column]));
  return entries;
}

Json snapshot(Json header, Json findings, Json hypotheses, Json challenges, Json edges, Json statistics) {
  Json s = Json::object();
  s["version"] = kFormatVersion;
  s["schema"] = constants::VELMORA_SCHEMA_URL() + "/vlmr-v3.json";
  s["type"] = kSnapshotType;
  s["generated_at"] = platform::time::isoformat(platform::time::now());
  s["generator"] = "velmora-cli";
  s["investigation"] = std::move(header);
  s["findings"] = std::move(findings);
  s["hypotheses"] = std::move(hypotheses);
  s["challenges"] = std::move(challenges);
  s["edges"] = std::move(edges);
  s["statistics"] = std::move(statistics);
  return s;
}

std::optional<std::string> list_fault(const Json& snapshot, const char* key) {
  auto it = snapshot.find(key);
  if (it == snapshot.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) return std::string("its ") + key + " is not a list";
  const bool edges = std::string_view(key) == "edges";
  for (const Json& entry : *it) {
    if (!entry.is_object())
      return edges ? "an edge is not a mapping" : std::string("a record of ") + key + " is not a mapping";
    if (!edges) continue;
    if (!entry.contains("source") || !entry.contains("target")) return "an edge without source or target";
    if (entry.contains("type") && !entry["type"].is_string()) return "an edge's type is not text";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> snapshot_fault(const Json& snapshot) {
  if (!snapshot.is_object()) return "it holds no JSON object";
  if (snapshot.value("version", Json()) != kFormatVersion || snapshot.value("type", Json()) != kSnapshotType)
    return "it is not an investigation snapshot (version 3.0)";
  if (auto it = snapshot.find("investigation"); it != snapshot.end() && !it->is_object())
    return "its investigation is not a mapping";
  for (const char* key : {"findings", "hypotheses", "challenges", "edges"})
    if (auto fault = list_fault(snapshot, key)) return fault;
  return std::nullopt;
}

namespace {

// The snapshot as `session` (a session or an open transaction) reads the graph.
template <typename Runner>
Json read_snapshot(Runner& session, const std::string& inv_id) {
  Json props = Json::object();
  if (auto row = session.run("MATCH (i:Investigation {id: $id}) RETURN i", {{"id", inv_id}}).single())
    props = platform::neo4j::to_json((*row)["i"]);
  Json header = Json::object();
  header["id"] = inv_id;
  header["question"] = header_field(props, "research_question", "");
  header["status"] = header_field(props, "status", "active");
  header["created_at"] = header_field(props, "created_at", "");

  Json findings =
      node_entries(session, "MATCH (i:Investigation {id: $id})-[:HAS_FINDING]->(f:Finding)\nRETURN f", inv_id, "f");
  Json hypotheses = node_entries(
      session, "MATCH (i:Investigation {id: $id})-[:HAS_HYPOTHESIS]->(h:Hypothesis)\nRETURN h", inv_id, "h");
  Json challenges =
      node_entries(session, "MATCH (i:Investigation {id: $id})-[:HAS_CHALLENGE]->(c:Challenge)\nRETURN c", inv_id, "c");

  // Every relationship between two members, of any type: the membership types included, since a
  // challenge's own HAS_FINDING and HAS_HYPOTHESIS links are part of the investigation's shape.
  // The writers (import, restore, merge) give each back between the same two members by the one
  // type rule (edge_type), which keeps every type the system writes.
  Json edges = Json::array();
  for (const auto& record : session.run(std::string("MATCH (i:Investigation {id: $id})-[:") + kMemberLinks +
                                            "]->(n1)\n"
                                            "MATCH (n1)-[r]->(n2)\n"
                                            "WHERE (i)-[:" +
                                            kMemberLinks +
                                            "]->(n2)\n"
                                            "RETURN n1.id as source, type(r) as type, n2.id as target",
                                        {{"id", inv_id}})) {
    Json edge = Json::object();
    edge["source"] = platform::neo4j::to_json(record["source"]);
    edge["type"] = platform::neo4j::to_json(record["type"]);
    edge["target"] = platform::neo4j::to_json(record["target"]);
    edges.push_back(std::move(edge));
  }

  std::int64_t high_confidence = 0;
  for (const Json& f : findings) {
    auto it = f.find("confidence");
    if (it != f.end() && it->is_number() && it->get<double>() > 0.8) ++high_confidence;
  }
  Json statistics = Json::object();
  statistics["findings_count"] = findings.size();
  statistics["hypotheses_count"] = hypotheses.size();
  statistics["challenges_count"] = challenges.size();
  statistics["high_confidence_findings"] = high_confidence;
  return snapshot(std::move(header), std::move(findings), std::move(hypotheses), std::move(challenges),
                  std::move(edges), std::move(statistics));
}

}  // namespace

Json export_investigation_to_vlmr(neo4j::Driver* driver, const std::string& inv_id) {
  if (driver == nullptr) {
    return snapshot(Json{{"id", inv_id}}, Json::array(), Json::array(), Json::array(), Json::array(),
                    Json{{"findings_count", 0}, {"hypotheses_count", 0}, {"challenges_count", 0}});
  }
  auto session = driver->session();
  Json out = read_snapshot(session, inv_id);
  session.close();
  return out;
}

Json export_investigation_in(neo4j::Transaction& tx, const std::string& inv_id) { return read_snapshot(tx, inv_id); }

}  // namespace velmora::commands::knowledge
