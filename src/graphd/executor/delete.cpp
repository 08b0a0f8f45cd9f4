// DELETE and DETACH DELETE. Relationships named by any row go first, then nodes, so that
// `MATCH (n)-[r]-() DELETE n, r` works whatever the order of the rows.
#include <algorithm>
#include <functional>
#include <unordered_set>

#include "graphd/cypher_error.h"
#include "graphd/executor/entities.h"
#include "graphd/executor/evaluate.h"
#include "graphd/executor/operators.h"

namespace velmora::graphd::exec {

Rows run_delete(const ast::Clause& c, Rows rows, ExecContext& ctx) {
  std::vector<int64_t> nodes, rels;
  std::unordered_set<int64_t> seen_nodes, seen_rels;
  std::function<void(const Value&)> collect = [&](const Value& v) {
    switch (v.type()) {
      case ValueType::Null: return;
      case ValueType::Node:
        if (seen_nodes.insert(v.as_node().id).second) nodes.push_back(v.as_node().id);
        return;
      case ValueType::Relationship:
        if (seen_rels.insert(v.as_relationship().id).second) rels.push_back(v.as_relationship().id);
        return;
      case ValueType::Path:
        for (const auto& r : v.as_path().relationships) collect(Value(r));
        for (const auto& n : v.as_path().nodes) collect(Value(n));
        return;
      case ValueType::List:
        for (const auto& e : v.as_list()) collect(e);
        return;
      default:
        type_error(std::string("Type mismatch: expected Node, Relationship or Path but was ") + type_name(v.type()));
    }
  };
  for (auto& row : rows) {
    ctx.cancel.tick();
    for (const auto& e : c.exprs) collect(evaluate(*e, row, ctx));
  }
  // The relationships go all at once, named or attached to a node a DETACH deletes: a node's
  // lists are then put right once, however many of its relationships go.
  if (c.detach) {
    for (int64_t id : nodes)
      if (const storage::NodeRecord* n = ctx.g.node(id); n && n->has_relationships())
        for (int64_t rid : n->all_relationships())
          if (seen_rels.insert(rid).second) rels.push_back(rid);
  }
  ctx.counters.relationships_deleted += static_cast<int64_t>(ctx.tx.delete_rels(rels));
  for (int64_t id : nodes)
    if (const storage::NodeRecord* n = ctx.g.node(id); n && n->has_relationships())
      throw CypherError(
          codes::kConstraintValidation,
          "Cannot delete node<" + std::to_string(id) +
              ">, because it still has relationships. To delete this node, you must first delete its relationships.");
  // Nodes go from the highest id down: the nodes of one indexed value are listed as they came,
  // nearly always ascending, so that each then goes from the end of the list instead of moving
  // the rest of it, and a rollback puts them back in the order they stood.
  std::sort(nodes.begin(), nodes.end(), std::greater<>());
  for (int64_t id : nodes) {
    if (!ctx.g.node(id)) continue;
    ctx.tx.delete_node(id);
    ctx.counters.nodes_deleted++;
  }
  return rows;
}

Rows run_foreach(const ast::Clause& c, Rows rows, ExecContext& ctx) {
  for (auto& row : rows) {
    ctx.cancel.tick();
    Value list = evaluate(*c.expr, row, ctx);
    if (list.is_null()) continue;
    if (!list.is_list()) type_error(std::string("Type mismatch: expected List but was ") + type_name(list.type()));
    for (const auto& x : list.as_list()) {
      Row inner = row;
      inner[c.slot] = x;
      Rows one;
      one.push_back(std::move(inner));
      run_clauses(c.body, std::move(one), ctx);
    }
  }
  return rows;
}

}  // namespace velmora::graphd::exec
