// MATCH and OPTIONAL MATCH (whose WHERE belongs to the match: a row failing it becomes a row
// of nulls, not a dropped row), and UNWIND.
#include "graphd/cypher_error.h"
#include "graphd/executor/evaluate.h"
#include "graphd/executor/operators.h"
#include "graphd/executor/pattern_matcher.h"

namespace velmora::graphd::exec {

namespace {

// Holds the matches of one start node at a time; the row buffers are reused.
//
// The matches depend only on the slots the pattern and its WHERE read, and the graph stands
// still while the clause streams, so when an input row repeats those values (the nested
// OPTIONAL MATCHes off one node repeat them for every row of the clauses before), the matches
// found before are handed on again instead of being searched for. They are kept from the second
// input in a row with the same values on (a statement of one row pays nothing for it), and only
// when they come from one start node, as the search holds those anyway.
class MatchOp : public Operator {
 public:
  MatchOp(const ast::Clause& c, OperatorPtr input, ExecContext& ctx)
      : c_(c), input_(std::move(input)), ctx_(ctx), matcher_(ctx, c.patterns) {
    replayable_ = plan_replay();
    for (const auto& part : c.patterns) {
      rows_vary_ = rows_vary_ || part.path_slot >= 0;
      for (const auto& r : part.rels) rows_vary_ = rows_vary_ || (r.var_length && r.slot >= 0);
    }
  }

  ~MatchOp() override { ctx_.memory.release(replay_bytes_); }

  bool next(Row& row) override {
    for (;;) {
      if (pos_ < count_) {
        std::swap(row, buffer_[pos_++]);
        ctx_.memory.release(held_[pos_ - 1]);
        return true;
      }
      if (replaying_) {
        if (replay_pos_ < replay_.size()) {
          assign_row(row, in_);
          const Row& bound = replay_[replay_pos_++];
          for (size_t i = 0; i < pattern_slots_.size(); ++i) row[pattern_slots_[i]] = bound[i];
          return true;
        }
        replaying_ = false;
        if (c_.optional && replay_.empty()) {
          assign_row(row, in_);
          null_pattern_variables(row);
          return true;
        }
      }
      if (active_) {
        pos_ = count_ = 0;
        if (matcher_.run_next(in_, [this](Row& r) { return keep(r); })) {
          if (++starts_ > 1) drop_replay();
          continue;
        }
        active_ = false;
        replay_valid_ = recording_;
        if (c_.optional && !matched_) {
          assign_row(row, in_);
          null_pattern_variables(row);
          return true;
        }
      }
      if (!input_->next(in_)) return false;
      const bool repeat = has_inputs_ && same_inputs(in_, input_slots_, replay_inputs_);
      if (repeat && replay_valid_) {
        replaying_ = true;
        replay_pos_ = 0;
        continue;
      }
      drop_replay();
      recording_ = repeat;
      if (replayable_ && !repeat) {
        keep_inputs(in_, input_slots_, replay_inputs_);
        has_inputs_ = true;
      }
      matched_ = false;
      starts_ = 0;
      active_ = matcher_.start(in_);
      if (!active_) replay_valid_ = recording_;
      if (!active_ && c_.optional) {
        assign_row(row, in_);
        null_pattern_variables(row);
        return true;
      }
    }
  }

 private:
  // The slots the matches read and those they bind; false when the matches may differ for the
  // same values (rand() in the WHERE, say).
  bool plan_replay() {
    auto reads = [&](const ast::ExprPtr& e) { return reads_only_slots(e.get(), input_slots_); };
    for (const auto& part : c_.patterns) {
      for (const auto& n : part.nodes) {
        if (n.slot >= 0) (n.bound_before ? input_slots_ : pattern_slots_).push_back(n.slot);
        if (!reads(n.props)) return false;
      }
      for (const auto& r : part.rels) {
        if (r.slot >= 0) (r.bound_before ? input_slots_ : pattern_slots_).push_back(r.slot);
        if (!reads(r.props)) return false;
      }
      if (part.path_slot >= 0) pattern_slots_.push_back(part.path_slot);
    }
    if (!reads(c_.where)) return false;
    unique_slots(input_slots_);
    unique_slots(pattern_slots_);
    return true;
  }

  void drop_replay() {
    replay_valid_ = recording_ = false;
    replay_.clear();
    ctx_.memory.release(replay_bytes_);
    replay_bytes_ = 0;
  }

  void record(const Row& r) {
    Row bound;
    bound.reserve(pattern_slots_.size());
    for (int slot : pattern_slots_) bound.push_back(r[slot]);
    const size_t bytes = row_bytes(bound);
    ctx_.memory.allocate(bytes);
    replay_bytes_ += bytes;
    replay_.push_back(std::move(bound));
  }

  bool keep(Row& r) {
    if (c_.where && !is_true(*c_.where, r, ctx_)) return true;
    if (recording_) record(r);
    // The rows of one start node differ only in what the pattern binds: sized once, unless it
    // binds paths or relationship lists, which grow with each hop of the walk.
    if (count_ == 0 || rows_vary_) batch_row_bytes_ = row_bytes(r);
    size_t bytes = batch_row_bytes_;
    ctx_.memory.allocate(bytes);
    if (count_ < buffer_.size()) {
      assign_row(buffer_[count_], r);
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
  bool active_ = false, matched_ = false, rows_vary_ = false;
  // The replay of the last input's matches: what they read and bind, and each match's bound
  // values in the order of pattern_slots_.
  bool replayable_ = false, has_inputs_ = false, recording_ = false, replay_valid_ = false, replaying_ = false;
  std::vector<int> input_slots_, pattern_slots_;
  std::vector<Value> replay_inputs_;
  Rows replay_;
  size_t replay_pos_ = 0, replay_bytes_ = 0, starts_ = 0;
};

class UnwindOp : public Operator {
 public:
  UnwindOp(const ast::Clause& c, OperatorPtr input, ExecContext& ctx) : c_(c), input_(std::move(input)), ctx_(ctx) {}

  bool next(Row& row) override {
    for (;;) {
      ctx_.cancel.tick();
      if (list_.is_list() && pos_ < list_.as_list().size()) {
        assign_row(row, in_);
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
