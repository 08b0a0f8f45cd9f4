// MATCH and OPTIONAL MATCH (whose WHERE belongs to the match: a row failing it becomes a row
// of nulls, not a dropped row), and UNWIND.
#include "graphd/cypher_error.h"
#include "graphd/executor/evaluate.h"
#include "graphd/executor/operators.h"
#include "graphd/executor/pattern_matcher.h"

namespace velmora::graphd::exec {

namespace {

// Holds the matches of one start node at a time; the row buffers are reused.
class MatchOp : public Operator {
 public:
  MatchOp(const ast::Clause& c, OperatorPtr input, ExecContext& ctx)
      : c_(c), input_(std::move(input)), ctx_(ctx), matcher_(ctx, c.patterns) {}

  bool next(Row& row) override {
    for (;;) {
      if (pos_ < count_) {
        std::swap(row, buffer_[pos_++]);
        ctx_.memory.release(held_[pos_ - 1]);
        return true;
      }
      if (active_) {
        pos_ = count_ = 0;
        if (matcher_.run_next(in_, [this](Row& r) { return keep(r); })) continue;
        active_ = false;
        if (c_.optional && !matched_) {
          row = in_;
          null_pattern_variables(row);
          return true;
        }
      }
      if (!input_->next(in_)) return false;
      matched_ = false;
      active_ = matcher_.start(in_);
      if (!active_ && c_.optional) {
        row = in_;
        null_pattern_variables(row);
        return true;
      }
    }
  }

 private:
  bool keep(Row& r) {
    if (c_.where && !is_true(*c_.where, r, ctx_)) return true;
    // The rows of one start node differ only in what the pattern binds: sized once.
    if (count_ == 0) batch_row_bytes_ = row_bytes(r);
    size_t bytes = batch_row_bytes_;
    ctx_.memory.allocate(bytes);
    if (count_ < buffer_.size()) {
      buffer_[count_] = r;
      held_[count_] = bytes;
    } else {
      buffer_.push_back(r);
      held_.push_back(bytes);
    }
    ++count_;
    matched_ = true;
    return true;
  }

  void null_pattern_variables(Row& r) const {
    for (const auto& part : c_.patterns) {
      for (const auto& n : part.nodes)
        if (n.slot >= 0 && !n.bound_before) r[n.slot] = Value();
      for (const auto& rel : part.rels)
        if (rel.slot >= 0 && !rel.bound_before) r[rel.slot] = Value();
      if (part.path_slot >= 0) r[part.path_slot] = Value();
    }
  }

  const ast::Clause& c_;
  OperatorPtr input_;
  ExecContext& ctx_;
  PatternMatcher matcher_;
  Row in_;
  Rows buffer_;
  std::vector<size_t> held_;
  size_t pos_ = 0, count_ = 0, batch_row_bytes_ = 0;
  bool active_ = false, matched_ = false;
};

class UnwindOp : public Operator {
 public:
  UnwindOp(const ast::Clause& c, OperatorPtr input, ExecContext& ctx) : c_(c), input_(std::move(input)), ctx_(ctx) {}

  bool next(Row& row) override {
    for (;;) {
      if (list_.is_list() && pos_ < list_.as_list().size()) {
        row = in_;
        row[c_.slot] = list_.as_list()[pos_++];
        return true;
      }
      list_ = Value();
      if (!input_->next(in_)) return false;
      Value v = evaluate(*c_.expr, in_, ctx_);
      if (v.is_null()) continue;
      if (!v.is_list()) {
        row = in_;
        row[c_.slot] = std::move(v);
        return true;
      }
      list_ = std::move(v);
      pos_ = 0;
    }
  }

 private:
  const ast::Clause& c_;
  OperatorPtr input_;
  ExecContext& ctx_;
  Row in_;
  Value list_;
  size_t pos_ = 0;
};

}  // namespace

OperatorPtr make_match(const ast::Clause& c, OperatorPtr input, ExecContext& ctx) {
  return std::make_unique<MatchOp>(c, std::move(input), ctx);
}

OperatorPtr make_unwind(const ast::Clause& c, OperatorPtr input, ExecContext& ctx) {
  return std::make_unique<UnwindOp>(c, std::move(input), ctx);
}

}  // namespace velmora::graphd::exec
