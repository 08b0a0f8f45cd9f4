#include "graphd/executor/evaluate.h"
#include "graphd/executor/operators.h"

namespace velmora::graphd::exec {

namespace {

// When a plain projection with LIMIT (and no ORDER BY, DISTINCT or aggregation) follows a
// MATCH, the MATCH can stop once it has SKIP + LIMIT rows: the projection keeps those first.
int64_t row_cap(const std::vector<ast::ClausePtr>& clauses, size_t i, ExecContext& ctx) {
  if (i + 1 >= clauses.size()) return -1;
  const ast::Clause& next = *clauses[i + 1];
  if (next.kind != ast::ClauseKind::Return && next.kind != ast::ClauseKind::With) return -1;
  const ast::Projection& p = next.projection;
  if (!p.limit || !p.order.empty() || p.distinct || p.aggregating) return -1;
  Row empty(static_cast<size_t>(ctx.slot_count));
  Value limit = evaluate(*p.limit, empty, ctx);
  Value skip = p.skip ? evaluate(*p.skip, empty, ctx) : Value(int64_t{0});
  if (!limit.is_int() || !skip.is_int() || limit.as_int() < 0 || skip.as_int() < 0) return -1;  // the projection reports it
  return limit.as_int() + skip.as_int();
}

}  // namespace

Rows run_clauses(const std::vector<ast::ClausePtr>& clauses, Rows rows, ExecContext& ctx) {
  for (size_t i = 0; i < clauses.size(); ++i) {
    const ast::Clause& c = *clauses[i];
    switch (c.kind) {
      case ast::ClauseKind::Match: rows = run_match(c, std::move(rows), ctx, row_cap(clauses, i, ctx)); break;
      case ast::ClauseKind::Unwind: rows = run_unwind(c, std::move(rows), ctx); break;
      case ast::ClauseKind::With:
      case ast::ClauseKind::Return: rows = run_projection(c, std::move(rows), ctx); break;
      case ast::ClauseKind::Create: rows = run_create(c, std::move(rows), ctx); break;
      case ast::ClauseKind::Merge: rows = run_merge(c, std::move(rows), ctx); break;
      case ast::ClauseKind::Set: rows = run_set(c, std::move(rows), ctx); break;
      case ast::ClauseKind::Remove: rows = run_remove(c, std::move(rows), ctx); break;
      case ast::ClauseKind::Delete: rows = run_delete(c, std::move(rows), ctx); break;
      case ast::ClauseKind::Foreach: rows = run_foreach(c, std::move(rows), ctx); break;
      case ast::ClauseKind::Subquery: rows = run_subquery(c, std::move(rows), ctx); break;
      case ast::ClauseKind::Procedure: rows = run_procedure(c, std::move(rows), ctx); break;
    }
  }
  return rows;
}

}  // namespace velmora::graphd::exec
