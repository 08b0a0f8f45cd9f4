#include "graphd/executor/operators.h"

namespace velmora::graphd::exec {

namespace {

class RowsSource : public Operator {
 public:
  RowsSource(Rows rows, ExecContext& ctx) : rows_(std::move(rows)), ctx_(ctx) {}
  bool next(Row& row) override {
    if (pos_ >= rows_.size()) return false;
    row = std::move(rows_[pos_++]);
    ctx_.memory.release(row_bytes(row));
    return true;
  }

 private:
  Rows rows_;
  size_t pos_ = 0;
  ExecContext& ctx_;
};

using Writer = Rows (*)(const ast::Clause&, Rows, ExecContext&);

// A writing clause: takes every row before it, writes, then hands its rows on.
class EagerClause : public Operator {
 public:
  EagerClause(const ast::Clause& c, Writer run, OperatorPtr input, ExecContext& ctx)
      : c_(c), run_(run), input_(std::move(input)), ctx_(ctx) {}
  bool next(Row& row) override {
    if (!out_) {
      Rows in = drain(*input_, ctx_);
      size_t held = 0;
      for (const auto& r : in) held += row_bytes(r);
      Rows done = run_(c_, std::move(in), ctx_);
      ctx_.memory.release(held);
      for (const auto& r : done) ctx_.memory.allocate(row_bytes(r));
      out_ = rows_source(std::move(done), ctx_);
    }
    return out_->next(row);
  }

 private:
  const ast::Clause& c_;
  Writer run_;
  OperatorPtr input_, out_;
  ExecContext& ctx_;
};

Writer writer_for(ast::ClauseKind kind) {
  switch (kind) {
    case ast::ClauseKind::Create: return run_create;
    case ast::ClauseKind::Merge: return run_merge;
    case ast::ClauseKind::Set: return run_set;
    case ast::ClauseKind::Remove: return run_remove;
    case ast::ClauseKind::Delete: return run_delete;
    case ast::ClauseKind::Foreach: return run_foreach;
    case ast::ClauseKind::Subquery: return run_subquery;
    case ast::ClauseKind::Procedure: return run_procedure;
    default: return nullptr;
  }
}

}  // namespace

bool clause_writes(const ast::Clause& c) {
  switch (c.kind) {
    case ast::ClauseKind::Match:
    case ast::ClauseKind::Unwind:
    case ast::ClauseKind::With:
    case ast::ClauseKind::Return: return false;
    case ast::ClauseKind::Subquery:
      for (const auto& inner : c.body)
        if (clause_writes(*inner)) return true;
      return false;
    default: return true;  // procedures included: some of them write
  }
}

OperatorPtr rows_source(Rows rows, ExecContext& ctx) { return std::make_unique<RowsSource>(std::move(rows), ctx); }

OperatorPtr build_pipeline(const std::vector<ast::ClausePtr>& clauses, OperatorPtr input, ExecContext& ctx) {
  OperatorPtr op = std::move(input);
  for (const auto& cp : clauses) {
    const ast::Clause& c = *cp;
    switch (c.kind) {
      case ast::ClauseKind::Match: op = make_match(c, std::move(op), ctx); break;
      case ast::ClauseKind::Unwind: op = make_unwind(c, std::move(op), ctx); break;
      case ast::ClauseKind::With:
      case ast::ClauseKind::Return: op = make_projection(c, std::move(op), ctx); break;
      case ast::ClauseKind::Subquery:
        if (!clause_writes(c)) {
          op = make_subquery(c, std::move(op), ctx);
          break;
        }
        [[fallthrough]];
      default: op = std::make_unique<EagerClause>(c, writer_for(c.kind), std::move(op), ctx); break;
    }
  }
  return op;
}

Rows drain(Operator& op, ExecContext& ctx) {
  Rows rows;
  Row row;
  while (op.next(row)) {
    ctx.memory.allocate(row_bytes(row));
    rows.push_back(std::move(row));
  }
  return rows;
}

Rows run_clauses(const std::vector<ast::ClausePtr>& clauses, Rows rows, ExecContext& ctx) {
  for (const auto& r : rows) ctx.memory.allocate(row_bytes(r));
  OperatorPtr op = build_pipeline(clauses, rows_source(std::move(rows), ctx), ctx);
  Rows out = drain(*op, ctx);
  for (const auto& r : out) ctx.memory.release(row_bytes(r));
  return out;
}

}  // namespace velmora::graphd::exec
