// Carrying out a merge decision in the target investigation: its items are records of the
// workspace graph named by id, merged, refreshed and linked from the target, and its edges are
// written by the snapshot writer's rule, between members of the target only.
#include "platform/neo4j/driver.h"
#include "velmora/commands/knowledge.h"
#include "velmora/commands/knowledge_internal.h"
#include "velmora/core/knowledge_writes.h"
#include "platform/neo4j/value_json.h"

namespace velmora::commands::knowledge {

namespace neo4j = platform::neo4j;
namespace writes = core::knowledge_writes;
using platform::neo4j::to_value;

namespace {

neo4j::List item_rows(const std::vector<mergers::MergeItem>& items) {
  neo4j::List rows;
  for (const mergers::MergeItem& item : items)
    rows.push_back(neo4j::Map{{"id", item.id}, {"props", to_value(clean_props(item.data))}});
  return rows;
}

// The edges a writer can take: a mapping with both ends and a textual type, or no type at all.
// Any other edge is left out on its own, as a foreign snapshot may hold anything.
Json writable_edges(const std::vector<Json>& edges) {
  Json out = Json::array();
  for (const Json& edge : edges) {
    if (!edge.is_object() || !edge.contains("source") || !edge.contains("target")) continue;
    if (edge.contains("type") && !edge["type"].is_string()) continue;
    out.push_back(edge);
  }
  return out;
}

}  // namespace

bool apply_merge_decision(neo4j::Driver& driver, const std::string& inv_id, const mergers::MergeDecision& decision,
                          const std::function<void(neo4j::Transaction&)>& before_commit) {
  auto session = driver.session();
  auto tx = session.begin_transaction();
  writes::touch_investigation(tx, inv_id);
  writes::write_member_records(tx, inv_id, writes::Member::finding, item_rows(decision.findings_to_add));
  writes::write_member_records(tx, inv_id, writes::Member::hypothesis, item_rows(decision.hypotheses_to_add));
  writes::write_member_records(tx, inv_id, writes::Member::challenge, item_rows(decision.challenges_to_add));
  const std::int64_t edges_created = writes::write_member_edges(tx, inv_id, writable_edges(decision.edges_to_add));
  // Edges the target holds already (a combiner offers them again on every merge of a snapshot
  // it has seen) are nothing new: the graph and updated_at stay as they were.
  if (decision.total_to_add() == 0 && edges_created == 0) {
    tx.rollback();
    session.close();
    return false;
  }
  if (before_commit) before_commit(tx);
  tx.commit();
  session.close();
  return true;
}

}  // namespace velmora::commands::knowledge
