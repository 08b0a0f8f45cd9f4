// The snapshot writer: a snapshot's records and edges into the workspace graph, as a new
// investigation (import) or back over an existing one (restore). Each write is one transaction,
// so a failure leaves the graph as it was.
#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "platform/digest.h"
#include "platform/json.h"
#include "platform/neo4j/driver.h"
#include "velmora/commands/knowledge.h"
#include "velmora/commands/knowledge_internal.h"
#include "velmora/core/graph_vocabulary.h"
#include "velmora/core/knowledge_writes.h"
#include "velmora/core/lifecycle.h"
#include "platform/neo4j/value_json.h"

namespace velmora::commands::knowledge {

namespace neo4j = platform::neo4j;

namespace {

namespace names = core::graph_vocabulary;
namespace writes = core::knowledge_writes;

struct Kind {
  names::Member member;
  const char* fallback_prefix;
  const char* list;
};
constexpr Kind kKinds[] = {{names::Member::finding, "fnd_", "findings"},
                           {names::Member::hypothesis, "hyp_", "hypotheses"},
                           {names::Member::challenge, "ch_", "challenges"}};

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

void write_records(neo4j::Transaction& tx, const std::string& inv_id, const Kind& kind, const Json& list, Mode mode) {
  neo4j::List rows;
  for (const Json& record : list) {
    Json id = record_id(record, kind);
    Json props = mode == Mode::restore ? restorable_props(record) : clean_props(record);
    rows.push_back(neo4j::Map{{"id", to_value(id)}, {"props", to_value(props)}});
  }
  writes::write_member_records(tx, inv_id, kind.member, std::move(rows));
}

void write_content(neo4j::Transaction& tx, const std::string& inv_id, const Json& findings, const Json& hypotheses,
                   const Json& challenges, const Json& edges, Mode mode) {
  write_records(tx, inv_id, kKinds[0], findings, mode);
  write_records(tx, inv_id, kKinds[1], hypotheses, mode);
  write_records(tx, inv_id, kKinds[2], challenges, mode);
  writes::write_member_edges(tx, inv_id, edges);
}

// A restored investigation starts again as the snapshot writer makes one: the committed
// question, phase "initial", iteration 0, created now and no name; every other property goes. The
// node itself stays, with the relationships it has besides its records (life-cycle transitions,
// its research tree), which no commit records and so no restore could give back.
void reset_investigation(neo4j::Transaction& tx, const std::string& inv_id, const Json& header) {
  writes::reset_investigation(tx, inv_id, text_or(header, "question", ""), initial_status());
}

}  // namespace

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
  if (replace) writes::remove_investigation(tx, inv_id);
  writes::write_new_investigation(tx, inv_id, question, initial_status(), inv_name);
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
  const std::int64_t deleted = writes::remove_member_records(tx, inv_id);
  if (keep_investigation)
    writes::touch_investigation(tx, inv_id);
  else
    reset_investigation(tx, inv_id, header);
  write_content(tx, inv_id, findings, hypotheses, challenges, edges, Mode::restore);
  tx.commit();
  session.close();
  return deleted;
}

}  // namespace velmora::commands::knowledge
