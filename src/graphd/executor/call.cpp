// CALL { ... } subqueries and CALL of procedures.
#include "graphd/cypher_error.h"
#include "graphd/executor/evaluate.h"
#include "graphd/executor/operators.h"
#include "graphd/function/catalog.h"
#include "graphd/procedures/procedures.h"

namespace velmora::graphd::exec {

Rows run_subquery(const ast::Clause& c, Rows rows, ExecContext& ctx) {
  Rows out;
  for (auto& row : rows) {
    Rows one;
    one.push_back(row);
    Rows results = run_clauses(c.body, std::move(one), ctx);
    if (!c.subquery_returns) {
      out.push_back(row);
      continue;
    }
    for (auto& res : results) {
      Row r = row;
      for (int slot : c.export_slots_inner) r[slot] = std::move(res[slot]);
      out.push_back(std::move(r));
    }
  }
  return out;
}

Rows run_procedure(const ast::Clause& c, Rows rows, ExecContext& ctx) {
  const catalog::ProcedureInfo* info = catalog::find_procedure(c.procedure);
  Rows out;
  for (auto& row : rows) {
    std::vector<Value> args;
    for (const auto& e : c.exprs) args.push_back(evaluate(*e, row, ctx));
    procedures::Records records = procedures::call(c.procedure, args, ctx);
    for (auto& rec : records) {
      Row r = row;
      for (const auto& y : c.yields) {
        for (size_t i = 0; i < info->outputs.size(); ++i)
          if (info->outputs[i] == y.column) r[y.slot] = i < rec.size() ? rec[i] : Value();
      }
      if (c.where && !is_true(*c.where, r, ctx)) continue;
      out.push_back(std::move(r));
    }
    if (c.yields.empty()) out.push_back(row);  // a procedure without outputs leaves the row as it was
  }
  return out;
}

}  // namespace velmora::graphd::exec
