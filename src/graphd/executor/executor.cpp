#include "graphd/executor/executor.h"

#include "graphd/cypher_error.h"
#include "graphd/executor/entities.h"
#include "graphd/executor/operators.h"

namespace velmora::graphd::exec {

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
  if (!st.columns.empty()) {
    res.rows.reserve(rows.size());
    for (auto& r : rows) {
      std::vector<Value> out;
      out.reserve(st.column_slots.size());
      for (int slot : st.column_slots) out.push_back(materialize(ctx, r[slot]));
      res.rows.push_back(std::move(out));
    }
  }
  return res;
}

}  // namespace velmora::graphd::exec
