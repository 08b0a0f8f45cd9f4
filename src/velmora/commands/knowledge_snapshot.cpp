// The investigation snapshot, format version 3: one investigation with its findings,
// hypotheses, challenges and the relationships between them, as one JSON document.
#include <optional>
#include <string>
#include <string_view>

#include "platform/neo4j/driver.h"
#include "platform/time.h"
#include "velmora/commands/knowledge.h"
#include "velmora/commands/knowledge_internal.h"
#include "velmora/config.h"
#include "velmora/core/finding_queries.h"
#include "platform/neo4j/value_json.h"

namespace velmora::commands::knowledge {

namespace neo4j = platform::neo4j;
namespace queries = core::finding_queries;
using core::graph_vocabulary::Member;

namespace {

// Written by snapshot() and compared by snapshot_fault(), like kSnapshotType below. Changing
// either value makes snapshots already stored in commits fail the check when committed_snapshot()
// reads them back.
constexpr const char* kFormatVersion = "3.0";
constexpr const char* kSnapshotType = "investigation_snapshot";

// A property stored as null counts as missing, so the header holds the fallback and never a null
// from the graph. A null status, for instance, is exported as "active".
Json header_field(const Json& props, const char* key, const char* fallback) {
  auto it = props.find(key);
  return it != props.end() && !it->is_null() ? *it : Json(fallback);
}

// The Json parameters are taken by value and moved in, so large lists are not copied again.
// generated_at is part of the document, so two exports of an unchanged graph at different times
// differ in their text.
Json snapshot(const std::string& schema_url, Json header, Json findings, Json hypotheses, Json challenges, Json edges,
              Json statistics) {
  Json s = Json::object();
  s["version"] = kFormatVersion;
  s["schema"] = schema_url + "/vlmr-v3.json";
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

// Returns the first fault as a clause that the caller appends to its own message, or nullopt when
// the list is usable. A missing or null list passes, because the restore code reads both as empty.
std::optional<std::string> list_fault(const Json& snapshot, const char* key) {
  auto it = snapshot.find(key);
  if (it == snapshot.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) return std::string("its ") + key + " is not a list";
  // The string_view makes this a comparison of text. Comparing key with the literal directly would
  // compare two pointers.
  const bool edges = std::string_view(key) == "edges";
  for (const Json& entry : *it) {
    if (!entry.is_object())
      return edges ? "an edge is not a mapping" : std::string("a record of ") + key + " is not a mapping";
    if (!edges) continue;
    if (!entry.contains("source") || !entry.contains("target")) return "an edge without source or target";
    // The type may be left out, but one that is present has to be text. The contains() test comes
    // first because indexing a const object needs an existing key.
    if (entry.contains("type") && !entry["type"].is_string()) return "an edge's type is not text";
  }
  return std::nullopt;
}

}  // namespace

// Checks the shape from the outside in: the document, its version and type, the header, then the
// lists. Each step relies on the one before, since value() needs an object to look in.
std::optional<std::string> snapshot_fault(const Json& snapshot) {
  if (!snapshot.is_object()) return "it holds no JSON object";
  // A missing key yields null, which equals neither constant, so it is refused without a separate
  // test. The version has to be the text "3.0"; the number 3.0 does not match.
  if (snapshot.value("version", Json()) != kFormatVersion || snapshot.value("type", Json()) != kSnapshotType)
    return "it is not an investigation snapshot (version 3.0)";
  // A missing header is accepted, but a null one is a fault, unlike the lists below, where null
  // passes.
  if (auto it = snapshot.find("investigation"); it != snapshot.end() && !it->is_object())
    return "its investigation is not a mapping";
  for (const char* key : {"findings", "hypotheses", "challenges", "edges"})
    if (auto fault = list_fault(snapshot, key)) return fault;
  return std::nullopt;
}

namespace {

// The snapshot as `session` (a session or an open transaction) reads the graph.
template <typename Runner>
Json read_snapshot(Runner& session, const std::string& inv_id, const std::string& schema_url) {
  // An investigation without properties does not stop the export: the empty object sends each
  // header field to its fallback, giving question "" and status "active".
  const Json props = queries::investigation_properties(session, inv_id).value_or(Json::object());
  Json header = Json::object();
  header["id"] = inv_id;
  header["question"] = header_field(props, core::graph_vocabulary::kResearchQuestion, "");
  header["status"] = header_field(props, core::graph_vocabulary::kStatus, "active");
  header["created_at"] = header_field(props, core::graph_vocabulary::kCreatedAt, "");

  Json findings = queries::member_records(session, inv_id, Member::finding);
  Json hypotheses = queries::member_records(session, inv_id, Member::hypothesis);
  Json challenges = queries::member_records(session, inv_id, Member::challenge);

  // Every relationship between two members, of any type: the membership types included, since a
  // challenge's own HAS_FINDING and HAS_HYPOTHESIS links are part of the investigation's shape.
  // The writers (import, restore, merge) give each back between the same two members by the one
  // type rule (edge_type), which keeps every type the system writes.
  Json edges = queries::member_edges(session, inv_id);

  std::int64_t high_confidence = 0;
  for (const Json& f : findings) {
    auto it = f.find("confidence");
    // The bound is exclusive and non-numbers are skipped. Confidences of 0.8, 0.81 and the text
    // "0.9" therefore count as one.
    if (it != f.end() && it->is_number() && it->get<double>() > 0.8) ++high_confidence;
  }
  Json statistics = Json::object();
  // The sizes have to be taken before the lists are moved into snapshot() below, after which they
  // can no longer be relied on.
  statistics["findings_count"] = findings.size();
  statistics["hypotheses_count"] = hypotheses.size();
  statistics["challenges_count"] = challenges.size();
  statistics["high_confidence_findings"] = high_confidence;
  return snapshot(schema_url, std::move(header), std::move(findings), std::move(hypotheses), std::move(challenges),
                  std::move(edges), std::move(statistics));
}

}  // namespace

// Without a driver the result is an empty snapshot that still passes snapshot_fault(). Its header
// holds the id alone and its statistics have no high_confidence_findings, so readers must not
// count on those keys.
Json export_investigation_to_vlmr(neo4j::Driver* driver, const std::string& inv_id, const std::string& schema_url) {
  if (driver == nullptr) {
    return snapshot(schema_url, Json{{"id", inv_id}}, Json::array(), Json::array(), Json::array(), Json::array(),
                    Json{{"findings_count", 0}, {"hypotheses_count", 0}, {"challenges_count", 0}});
  }
  auto session = driver->session();
  Json out = read_snapshot(session, inv_id, schema_url);
  session.close();
  return out;
}

// Reads through the caller's open transaction, so the snapshot includes what that transaction has
// written but not yet committed. Committing or rolling back stays with the caller.
Json export_investigation_in(neo4j::Transaction& tx, const std::string& inv_id, const std::string& schema_url) {
  return read_snapshot(tx, inv_id, schema_url);
}

}  // namespace velmora::commands::knowledge
