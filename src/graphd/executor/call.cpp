// CALL { ... } subqueries and CALL of procedures.
#include "graphd/cypher_error.h"
#include "graphd/executor/evaluate.h"
#include "graphd/executor/operators.h"
#include "graphd/function/catalog.h"
#include "graphd/procedures/procedures.h"

namespace velmora::graphd::exec {

namespace {

// A subquery that only reads: its rows stream, one outer row at a time.
class SubqueryOp : public Operator {
 public:
  SubqueryOp(const ast::Clause& c, OperatorPtr input, ExecContext& ctx) : c_(c), input_(std::move(input)), ctx_(ctx) {}

  bool next(Row& row) override {
    for (;;) {
      if (body_) {
        if (body_->next(inner_)) {
          row = outer_;
          for (int slot : c_.export_slots_inner) row[slot] = std::move(inner_[slot]);
          return true;
        }
        body_.reset();
      }
      if (!input_->next(outer_)) return false;
      Rows one;
      one.push_back(outer_);
      ctx_.memory.allocate(row_bytes(outer_));
      body_ = build_pipeline(c_.body, rows_source(std::move(one), ctx_), ctx_);
      if (!c_.subquery_returns) {
        while (body_->next(inner_)) {
        }
        body_.reset();
        row = outer_;
        return true;
      }
    }
  }

 private:
  const ast::Clause& c_;
  OperatorPtr input_, body_;
  ExecContext& ctx_;
  Row outer_, inner_;
};

}  // namespace

OperatorPtr make_subquery(const ast::Clause& c, OperatorPtr input, ExecContext& ctx) {
  return std::make_unique<SubqueryOp>(c, std::move(input), ctx);
}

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
