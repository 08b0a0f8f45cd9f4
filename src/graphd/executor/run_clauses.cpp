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

// A writing clause over the rows held (counted against the memory limit at `held` bytes), which
// its rows then replace; returns the bytes they are counted at, for the next clause to release.
size_t run_writer(const ast::Clause& c, Rows& rows, ExecContext& ctx, size_t held) {
  rows = writer_for(c.kind)(c, std::move(rows), ctx);
  ctx.memory.release(held);
  held = 0;
  for (const auto& r : rows) {
    const size_t bytes = row_bytes(r);
    ctx.memory.allocate(bytes);
    held += bytes;
  }
  return held;
}

// Writing clauses one after another: takes every row before them, runs each clause over all
// the rows the one before it gave (a writing clause ahead of the next, as if each took its
// rows from the last), then hands the rows on.
class EagerClauses : public Operator {
 public:
  EagerClauses(const ast::Clause& c, OperatorPtr input, ExecContext& ctx)
      : steps_{&c}, input_(std::move(input)), ctx_(ctx) {}
  void add(const ast::Clause& c) { steps_.push_back(&c); }
  bool next(Row& row) override {
    if (!out_) {
      Rows rows = drain(*input_, ctx_);
      size_t held = 0;
      for (const auto& r : rows) held += row_bytes(r);
      for (const ast::Clause* c : steps_) held = run_writer(*c, rows, ctx_, held);
      out_ = rows_source(std::move(rows), ctx_);
    }
    return out_->next(row);
  }

 private:
  std::vector<const ast::Clause*> steps_;
  OperatorPtr input_, out_;
  ExecContext& ctx_;
};

// Not a subquery that only reads (which streams like MATCH).
bool writing_clause(const ast::Clause& c) {
  return writer_for(c.kind) && (c.kind != ast::ClauseKind::Subquery || clause_writes(c));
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
  EagerClauses* writing = nullptr;  // `op`, while it ends in a writing clause
  for (const auto& cp : clauses) {
    const ast::Clause& c = *cp;
    EagerClauses* last_writing = writing;
    writing = nullptr;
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
      default: {
        if (last_writing) {
          last_writing->add(c);
          writing = last_writing;
          break;
        }
        auto eager = std::make_unique<EagerClauses>(c, std::move(op), ctx);
        writing = eager.get();
        op = std::move(eager);
        break;
      }
    }
  }
  return op;
}

bool run_writing_clauses(const std::vector<ast::ClausePtr>& clauses, Rows& rows, ExecContext& ctx, size_t& held) {
  for (const auto& c : clauses)
    if (!writing_clause(*c)) return false;
  for (const auto& c : clauses) held = run_writer(*c, rows, ctx, held);
  return true;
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
