// Carrying out a merge decision in the target investigation. The decision comes from foreign data,
// so the write is held to what the target owns: records that another investigation holds keep
// their properties, edges join only the target's own members, and membership relationships are
// never taken from the source.
#include <array>
#include <string_view>

#include "platform/neo4j/driver.h"
#include "velmora/commands/knowledge.h"
#include "velmora/commands/knowledge_internal.h"
#include "velmora/sdk/storage/value_json.h"

namespace velmora::commands::knowledge {

namespace neo4j = platform::neo4j;
using sdk::storage::to_value;

namespace {

constexpr const char* kMembers = "HAS_FINDING|HAS_HYPOTHESIS|HAS_CHALLENGE";

struct Kind {
  const char* label;
  const char* link;
};

bool membership_type(std::string_view type) {
  return type == "HAS_FINDING" || type == "HAS_HYPOTHESIS" || type == "HAS_CHALLENGE";
}

// Writes the items of one kind; gives how many were written. An item whose id names a node that
// another investigation holds and the target does not is left alone: the merge would otherwise
// rewrite a neighbour's record with foreign properties.
std::int64_t write_items(neo4j::Transaction& tx, const std::string& inv_id, const Kind& kind,
                         const std::vector<mergers::MergeItem>& items) {
  std::int64_t written = 0;
  const std::string statement = std::string("MATCH (i:Investigation {id: $inv_id})\n") +
                                "OPTIONAL MATCH (o:Investigation)-[:" + kMembers + "]->(:" + kind.label +
                                " {id: $id})\n"
                                "WHERE o.id <> $inv_id\n"
                                "WITH i, count(o) AS others\n"
                                "WHERE others = 0\n"
                                "MERGE (n:" +
                                kind.label +
                                " {id: $id})\n"
                                "SET n += $props\n"
                                "MERGE (i)-[:" +
                                kind.link +
                                "]->(n)\n"
                                "RETURN count(n) AS written";
  for (const mergers::MergeItem& item : items) {
    auto row =
        tx.run(statement, {{"inv_id", inv_id}, {"id", item.id}, {"props", to_value(clean_props(item.data))}}).single();
    if (row) written += (*row)["written"].as_int();
  }
  return written;
}

}  // namespace

mergers::MergeResult apply_merge_decision(neo4j::Driver& driver, const std::string& inv_id,
                                          const mergers::MergeDecision& decision) {
  mergers::MergeResult result(true);
  auto session = driver.session();
  auto tx = session.begin_transaction();
  tx.run("MATCH (i:Investigation {id: $inv_id})\nSET i.updated_at = datetime()", {{"inv_id", inv_id}}).consume();
  result.findings_added = write_items(tx, inv_id, {"Finding", "HAS_FINDING"}, decision.findings_to_add);
  result.hypotheses_added = write_items(tx, inv_id, {"Hypothesis", "HAS_HYPOTHESIS"}, decision.hypotheses_to_add);
  result.challenges_added = write_items(tx, inv_id, {"Challenge", "HAS_CHALLENGE"}, decision.challenges_to_add);
  result.items_skipped =
      decision.total_to_add() - result.findings_added - result.hypotheses_added - result.challenges_added;

  for (const Json& edge : decision.edges_to_add) {
    if (!edge.is_object() || !edge.contains("source") || !edge.contains("target")) continue;
    std::string type;
    try {
      type = import_edge_type(edge);
    } catch (const std::invalid_argument&) {
      continue;
    }
    if (membership_type(type)) continue;
    auto row = tx.run(std::string("MATCH (i:Investigation {id: $inv_id})-[:") + kMembers + "]->(a {id: $source})\n" +
                          "MATCH (i)-[:" + kMembers + "]->(b {id: $target})\n" +
                          "WITH DISTINCT a, b\n"
                          "MERGE (a)-[r:`" +
                          type +
                          "`]->(b)\n"
                          "RETURN count(r) AS written",
                      {{"inv_id", inv_id}, {"source", to_value(edge["source"])}, {"target", to_value(edge["target"])}})
                   .single();
    if (row) result.edges_added += (*row)["written"].as_int();
  }
  tx.commit();
  session.close();
  return result;
}

}  // namespace velmora::commands::knowledge
