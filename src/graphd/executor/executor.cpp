#include "graphd/executor/executor.h"

#include <unordered_set>

#include "graphd/common/value_ops.h"
#include "graphd/cypher_error.h"
#include "graphd/executor/entities.h"
#include "graphd/executor/operators.h"

namespace velmora::graphd::exec {

namespace {

struct RowHash {
  size_t operator()(const std::vector<Value>& r) const {
    size_t h = 0x811c9dc5;
    for (const auto& v : r) h = h * 31 + equivalence_hash(v);
    return h;
  }
};
struct RowEquivalent {
  bool operator()(const std::vector<Value>& a, const std::vector<Value>& b) const {
    for (size_t i = 0; i < a.size(); ++i)
      if (!equivalent(a[i], b[i])) return false;
    return a.size() == b.size();
  }
};

}  // namespace

Result execute(const ast::Statement& st, ExecContext& ctx) {
  for (const auto& p : st.parameters)
    if (!ctx.params.count(p)) throw CypherError(codes::kParameterMissing, "Expected parameter(s): " + p);
  ctx.tx.touched_nodes().clear();
  if (st.schema.kind != ast::SchemaKind::None) return run_schema(st, ctx);
  ctx.slot_count = st.slot_count;
  Rows rows;
  rows.emplace_back(static_cast<size_t>(st.slot_count));
  rows = run_clauses(st.clauses, std::move(rows), ctx);
  check_constraints(ctx);
  Result res;
  res.columns = st.columns;
  auto take = [&](Rows& from, const std::vector<int>& slots) {
    for (auto& r : from) {
      std::vector<Value> out;
      out.reserve(slots.size());
      for (int slot : slots) out.push_back(materialize(ctx, r[slot]));
      res.rows.push_back(std::move(out));
    }
  };
  if (!st.columns.empty()) take(rows, st.column_slots);
  for (const auto& part : st.unions) {
    Rows more;
    more.emplace_back(static_cast<size_t>(st.slot_count));
    more = run_clauses(part.clauses, std::move(more), ctx);
    check_constraints(ctx);
    take(more, part.column_slots);
  }
  if (!st.unions.empty() && !st.unions[0].all) {
    // UNION keeps each distinct row once, in the order first seen.
    std::unordered_set<std::vector<Value>, RowHash, RowEquivalent> seen;
    std::vector<std::vector<Value>> kept;
    for (auto& row : res.rows)
      if (seen.insert(row).second) kept.push_back(std::move(row));
    res.rows = std::move(kept);
  }
  return res;
}

}  // namespace velmora::graphd::exec
