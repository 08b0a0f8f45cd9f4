// WITH and RETURN: projection, grouping and aggregation, DISTINCT, ORDER BY, SKIP, LIMIT.
#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "graphd/common/value_ops.h"
#include "graphd/cypher_error.h"
#include "graphd/executor/entities.h"
#include "graphd/executor/evaluate.h"
#include "graphd/executor/operators.h"
#include "graphd/function/catalog.h"

namespace velmora::graphd::exec {

namespace {

using catalog::Aggregate;

// Builds the operator chain for one WITH or RETURN clause, in which each operator owns its input
// and pulls rows from it through next(). make_projection() stacks projection or aggregation first,
// then whichever of DISTINCT, sorting, SKIP/LIMIT and WHERE the clause has. Aggregation and
// sorting drain their input on the first next() and then hand out results one by one, while the
// others pass rows on as they come. Operators that hold data charge it to the context's memory
// tracker and count it in held_, which their destructors give back. Grouping and DISTINCT share
// the key hash and equality defined first.
struct KeyHash {
  size_t operator()(const std::vector<Value>& k) const {
    size_t h = 0x811c9dc5;
    for (const auto& v : k) h = h * 31 + equivalence_hash(v);
    return h;
  }
};
// Has to agree with KeyHash: keys that are equal here must hash alike, or a hash table would hold
// the same group twice.
struct KeyEq {
  bool operator()(const std::vector<Value>& a, const std::vector<Value>& b) const {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!equivalent(a[i], b[i])) return false;
    return true;
  }
};

// A set of entity keys by open addressing: a DISTINCT call over entities asks it once per row,
// and a probe of a flat table costs less than a node-based set's bucket walk.
class EntitySet {
 public:
  // True when the key was not in the set before.
  bool insert(uint64_t key) {
    // Grows before probing, so at least half the slots stay empty and the loop below must end at
    // the key or at an empty slot. This also covers the first insert, when there are no slots: 2 >
    // 0. With 16 slots, the insert that finds 8 keys held grows the table, as 18 > 16.
    if ((size_ + 1) * 2 > slots_.size()) grow();
    // The mask stands in for a modulo and needs a power of two, which grow() keeps by starting at
    // 16 and doubling.
    const size_t mask = slots_.size() - 1;
    for (size_t i = mix(key) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == key) return false;
      if (slots_[i] == kEmpty) {
        slots_[i] = key;
        ++size_;
        return true;
      }
    }
  }

 private:
  static constexpr uint64_t kEmpty = UINT64_MAX;  // no entity's key
  static size_t mix(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    return static_cast<size_t>(k ^ (k >> 33));
  }
  // Keys are inserted anew because their place depends on the table's size. size_ restarts at 0
  // since insert() counts them again; 8 keys in 32 slots cannot set off another growth.
  void grow() {
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, kEmpty);
    size_ = 0;
    for (uint64_t k : old)
      if (k != kEmpty) insert(k);
  }
  std::vector<uint64_t> slots_;
  size_t size_ = 0;
};

// The running state of one aggregate call within one group. add() folds in a value and result()
// reads the outcome without changing it; which fields are in use depends on the call's kind.
struct Accumulator {
  const ast::Expr* call = nullptr;
  int64_t count = 0;
  bool sum_is_float = false;
  int64_t isum = 0;
  double fsum = 0;
  List collected;
  Value best;
  std::unordered_set<Value, ValueHash, ValueEquivalent> seen;
  // For a DISTINCT call whose argument reads one node or relationship (`DISTINCT f.id`,
  // `DISTINCT f`): the entities already handed to it. The graph stands still while a clause
  // aggregates, so an entity seen before gives a value seen before, and neither the argument
  // nor the set of values need be asked again.
  EntitySet seen_entities;
  // The key handed over most recently, compared before seen_entities is probed. The initial value
  // is the set's empty mark, so it matches no entity.
  uint64_t last_entity = UINT64_MAX;

  // Tells whether the last value handed to a DISTINCT call was the same: rows often repeat
  // it, and then the set need not be asked.
  Value last;
  bool has_last = false;

  void add(const Value& v, MemoryTracker& memory) {
    auto kind = static_cast<Aggregate>(call->aggregate);
    // Tested before the null check: count(*) is fed a null for each row and must count it, where
    // the other aggregates skip nulls.
    if (call->kind == ast::ExprKind::CountStar) {
      ++count;
      return;
    }
    if (v.is_null()) return;
    if (call->distinct) {
      if (has_last && same_value(v, last)) return;
      // Kept even if the set turns out to hold the value already: either way it is in the set
      // afterwards, so a repeat of it can be dropped at once.
      last = v;
      has_last = true;
      if (!seen.insert(v).second) return;
      memory.allocate(value_bytes(v) + 32);
    }
    switch (kind) {
      case Aggregate::Count: ++count; break;
      case Aggregate::Collect:
        memory.allocate(value_bytes(v));
        collected.push_back(v);
        break;
      case Aggregate::Sum:
      case Aggregate::Avg:
        if (!v.is_number())
          type_error(std::string(kind == Aggregate::Sum ? "sum" : "avg") +
                     "(...) can only handle numerical values. Got " + type_name(v.type()));
        ++count;
        // Integers add up exactly in isum until the first float arrives, then the total moves to
        // fsum for good. For 1, 2, 0.5 isum reaches 3, fsum starts at 3.0 and ends at 3.5; an
        // integer after that is added to fsum.
        if (v.is_float() || sum_is_float) {
          if (!sum_is_float) {
            fsum = static_cast<double>(isum);
            sum_is_float = true;
          }
          fsum += v.as_number();
        } else if (__builtin_add_overflow(isum, v.as_int(), &isum)) {
          // Reached only while all values so far were integers. avg uses the same integer total,
          // so it can raise this as well.
          throw CypherError(codes::kArithmeticError, "long overflow");
        }
        break;
      case Aggregate::Min:
        // Nulls never get this far, so a null best means no value yet. The strict comparison keeps
        // the earlier of two values that order the same.
        if (best.is_null() || order_compare(v, best) < 0) best = v;
        break;
      case Aggregate::Max:
        if (best.is_null() || order_compare(v, best) > 0) best = v;
        break;
    }
  }

  // Without any non-null value, count gives 0, collect an empty list, sum the integer 0, and avg,
  // min and max null.
  Value result() const {
    auto kind = static_cast<Aggregate>(call->aggregate);
    if (call->kind == ast::ExprKind::CountStar) return Value(count);
    switch (kind) {
      case Aggregate::Count: return Value(count);
      case Aggregate::Collect: return Value(collected);
      case Aggregate::Sum: return sum_is_float ? Value(fsum) : Value(isum);
      case Aggregate::Avg:
        if (count == 0) return Value();
        return Value((sum_is_float ? fsum : static_cast<double>(isum)) / static_cast<double>(count));
      default: return best;
    }
  }
};

// Evaluates a SKIP or LIMIT expression against a row of empty slots, so it cannot depend on the
// rows being processed. A float with a whole value is taken as an integer: 3.0 becomes 3, while
// 2.5, -1 and null raise the error.
int64_t row_count(const ast::ExprPtr& e, ExecContext& ctx, const char* what) {
  Row empty(static_cast<size_t>(ctx.slot_count));
  Value v = evaluate(*e, empty, ctx);
  if (v.is_float() && v.as_float() == static_cast<double>(static_cast<int64_t>(v.as_float())))
    v = Value(static_cast<int64_t>(v.as_float()));
  if (!v.is_int() || v.as_int() < 0)
    throw CypherError(codes::kArgumentError, "Invalid input. '" + v.debug_string() + "' is not a valid value for " +
                                                 what + ". Must be a non-negative integer.");
  return v.as_int();
}

// Grouping and aggregation: holds one entry per group, never the rows.
class AggregateOp : public Operator {
 public:
  AggregateOp(const ast::Projection& p, OperatorPtr input, ExecContext& ctx)
      : p_(p), input_(std::move(input)), ctx_(ctx) {
    for (size_t i = 0; i < p.items.size(); ++i)
      if (!p.items[i].aggregating) key_items_.push_back(i);
    // One key that reads more than slots turns reuse off for all of them, since the group can be
    // reused only if every key is known to be unchanged.
    for (size_t i : key_items_) cacheable_ = cacheable_ && reads_only_slots(p.items[i].expr.get(), key_slots_);
    unique_slots(key_slots_);
    args_.resize(p.aggregates.size());
    for (size_t i = 0; i < p.aggregates.size(); ++i) {
      const ast::Expr* call = p.aggregates[i];
      if (call->kind == ast::ExprKind::CountStar) continue;
      args_[i].cacheable = reads_only_slots(call->args[0].get(), args_[i].slots);
      unique_slots(args_[i].slots);
      // An entity can stand for the argument's value only if nothing else feeds the argument,
      // hence exactly one slot.
      if (call->distinct && args_[i].cacheable && args_[i].slots.size() == 1) args_[i].entity_slot = args_[i].slots[0];
    }
  }

  ~AggregateOp() override { ctx_.memory.release(held_); }

  // The first call consumes the whole input; each call then emits one group, in the order the
  // groups were first met.
  bool next(Row& row) override {
    if (!done_) consume();
    if (out_ >= groups_.size()) return false;
    Group& g = groups_[out_++];
    std::vector<Value> results;
    results.reserve(g.acc.size());
    for (const auto& a : g.acc) results.push_back(a.result());
    row = std::move(g.first);
    const Value* saved = ctx_.aggregates;
    // Aggregating items find their calls' results through this pointer. It points into a local
    // vector, so the old pointer must be put back on both ways out, the exception included.
    ctx_.aggregates = results.data();
    try {
      // Only aggregating items are left to evaluate: group_of() wrote the grouping keys into the
      // group's row when it made the group.
      for (const auto& item : p_.items)
        if (item.aggregating) row[item.slot] = evaluate(*item.expr, row, ctx_);
    } catch (...) {
      ctx_.aggregates = saved;
      throw;
    }
    ctx_.aggregates = saved;
    // Frees the collected values and sets once the group is emitted; their charge stays in held_
    // until the destructor.
    g.acc.clear();
    return true;
  }

 private:
  // `first` is a copy of the row that opened the group, with the key items in their slots. `acc`
  // runs parallel to the projection's aggregates.
  struct Group {
    Row first;
    std::vector<Accumulator> acc;
  };

  // Returns an index and not a reference, because groups_ may move its elements when it grows.
  size_t new_group(Row base) {
    Group g;
    g.first = std::move(base);
    g.acc.resize(p_.aggregates.size());
    for (size_t i = 0; i < p_.aggregates.size(); ++i) g.acc[i].call = p_.aggregates[i];
    size_t bytes = row_bytes(g.first) + 96 * (g.acc.size() + 1);
    ctx_.memory.allocate(bytes);
    held_ += bytes;
    groups_.push_back(std::move(g));
    return groups_.size() - 1;
  }

  // Whether the entity in the argument's one slot was handed to this DISTINCT call before.
  bool entity_seen_before(size_t i, const Row& row, Accumulator& a) {
    if (args_[i].entity_slot < 0) return false;
    const Value& v = row[args_[i].entity_slot];
    // The low bit keeps nodes and relationships with the same id apart: node 5 gives 10,
    // relationship 5 gives 11.
    uint64_t key;
    if (v.type() == ValueType::Node)
      key = static_cast<uint64_t>(v.as_node().id) << 1;
    else if (v.type() == ValueType::Relationship)
      key = static_cast<uint64_t>(v.as_relationship().id) << 1 | 1;
    else
      return false;
    if (key == a.last_entity) return true;
    a.last_entity = key;
    // A new key is recorded here, so on false the caller has to go on and add the argument; the
    // entity will not be offered again.
    if (!a.seen_entities.insert(key)) return true;
    ctx_.memory.allocate(24);
    return false;
  }

  // Rows with the same values in the slots the keys read are in the same group as the row
  // before them: the keys need not be evaluated again.
  bool same_key_inputs(const Row& row) const {
    // SIZE_MAX means no row has been grouped yet, so there are no inputs to compare with.
    return cacheable_ && last_group_ != SIZE_MAX && same_inputs(row, key_slots_, last_inputs_);
  }

  // The same for an aggregate's argument: nested OPTIONAL MATCHes repeat the outer variables
  // over many rows.
  const Value& argument(size_t i, Row& row) {
    // The kept value belongs to the call, not to a group, so it also serves when the next row
    // falls in another group. The reference returned holds until the next evaluation for the same
    // call.
    Arg& a = args_[i];
    if (a.cacheable && a.valid && same_inputs(row, a.slots, a.inputs)) return a.value;
    a.value = evaluate(*p_.aggregates[i]->args[0], row, ctx_);
    if (a.cacheable) {
      keep_inputs(row, a.slots, a.inputs);
      a.valid = true;
    }
    return a.value;
  }

  size_t group_of(Row& row) {
    if (same_key_inputs(row)) return last_group_;
    std::vector<Value> key;
    key.reserve(key_items_.size());
    for (size_t i : key_items_) key.push_back(evaluate(*p_.items[i].expr, row, ctx_));
    size_t gi;
    auto it = index_.find(key);
    if (it == index_.end()) {
      // The keys go into a copy because the aggregates' arguments are still to be evaluated on the
      // row as it came in.
      Row base = row;
      for (size_t k = 0; k < key_items_.size(); ++k) base[p_.items[key_items_[k]].slot] = key[k];
      gi = new_group(std::move(base));
      // Measured before the key is moved into the index.
      size_t bytes = row_bytes(key) + 32;
      ctx_.memory.allocate(bytes);
      held_ += bytes;
      index_.emplace(std::move(key), gi);
    } else {
      gi = it->second;
    }
    if (cacheable_) {
      keep_inputs(row, key_slots_, last_inputs_);
      last_group_ = gi;
    }
    return gi;
  }

  void consume() {
    done_ = true;
    Row row;
    while (input_->next(row)) {
      Group& g = groups_[group_of(row)];
      // Taken after group_of(), which adds its own charges to held_; an earlier reading would
      // count them twice. The difference covers what the accumulators and entity sets allocate for
      // this row.
      size_t before = ctx_.memory.used();
      for (size_t i = 0; i < g.acc.size(); ++i) {
        Accumulator& a = g.acc[i];
        if (a.call->kind == ast::ExprKind::CountStar)
          a.add(Value(), ctx_.memory);
        else if (!entity_seen_before(i, row, a))
          a.add(argument(i, row), ctx_.memory);
      }
      held_ += ctx_.memory.used() - before;
    }
    // Without grouping keys, an empty input still yields one row, so count(*) gives 0. With keys
    // it yields none.
    if (groups_.empty() && key_items_.empty()) new_group(Row(static_cast<size_t>(ctx_.slot_count)));
    index_.clear();
  }

  const ast::Projection& p_;
  OperatorPtr input_;
  ExecContext& ctx_;
  std::vector<size_t> key_items_;
  std::vector<int> key_slots_;
  bool cacheable_ = true;
  struct Arg {
    bool cacheable = false, valid = false;
    int entity_slot = -1;  // see Accumulator::seen_entities
    std::vector<int> slots;
    std::vector<Value> inputs;
    Value value;
  };
  std::vector<Arg> args_;
  std::vector<Value> last_inputs_;
  size_t last_group_ = SIZE_MAX;
  std::vector<Group> groups_;
  std::unordered_map<std::vector<Value>, size_t, KeyHash, KeyEq> index_;
  size_t out_ = 0, held_ = 0;
  bool done_ = false;
};

// Items read the previous scope; all are evaluated before any is written.
class ProjectOp : public Operator {
 public:
  ProjectOp(const ast::Projection& p, OperatorPtr input, ExecContext& ctx)
      : p_(p), input_(std::move(input)), ctx_(ctx) {}
  bool next(Row& row) override {
    if (!input_->next(row)) return false;
    vals_.clear();
    for (const auto& item : p_.items) vals_.push_back(evaluate(*item.expr, row, ctx_));
    // Writing only now matters when one item's slot is read by another: a swap of two variables
    // would otherwise give both the same value.
    for (size_t i = 0; i < p_.items.size(); ++i) row[p_.items[i].slot] = std::move(vals_[i]);
    return true;
  }

 private:
  const ast::Projection& p_;
  OperatorPtr input_;
  ExecContext& ctx_;
  std::vector<Value> vals_;
};

// DISTINCT: hands on the first row of each kind as it comes.
class DistinctOp : public Operator {
 public:
  DistinctOp(const ast::Projection& p, OperatorPtr input, ExecContext& ctx)
      : p_(p), input_(std::move(input)), ctx_(ctx) {}
  ~DistinctOp() override { ctx_.memory.release(held_); }
  bool next(Row& row) override {
    while (input_->next(row)) {
      std::vector<Value> key;
      key.reserve(p_.items.size());
      // The projection below has already written the items to their slots, so they are read and
      // not evaluated again.
      for (const auto& item : p_.items) key.push_back(row[item.slot]);
      size_t bytes = row_bytes(key) + 32;
      if (!seen_.insert(std::move(key)).second) continue;
      ctx_.memory.allocate(bytes);
      held_ += bytes;
      return true;
    }
    return false;
  }

 private:
  const ast::Projection& p_;
  OperatorPtr input_;
  ExecContext& ctx_;
  std::unordered_set<std::vector<Value>, KeyHash, KeyEq> seen_;
  size_t held_ = 0;
};

// ORDER BY (stable). With a LIMIT it keeps only the rows that can still make the cut.
class SortOp : public Operator {
 public:
  SortOp(const ast::Projection& p, OperatorPtr input, ExecContext& ctx) : p_(p), input_(std::move(input)), ctx_(ctx) {}
  ~SortOp() override { ctx_.memory.release(held_); }

  // Gives back each row's charge as the row is handed on; if the caller stops early, the
  // destructor releases the rest.
  bool next(Row& row) override {
    if (!done_) consume();
    if (pos_ >= entries_.size()) return false;
    row = std::move(entries_[pos_].row);
    ctx_.memory.release(entries_[pos_].bytes);
    held_ -= entries_[pos_].bytes;
    ++pos_;
    return true;
  }

 private:
  struct Entry {
    std::vector<Value> keys;
    size_t seq = 0;
    Row row;
    size_t bytes = 0;
  };

  // Ties fall to arrival order, also for descending keys. As no two entries share a seq, the order
  // is total, which makes the result stable though std::sort and std::nth_element are not.
  bool before(const Entry& a, const Entry& b) const {
    for (size_t j = 0; j < p_.order.size(); ++j) {
      int cmp = order_compare(a.keys[j], b.keys[j]);
      if (cmp != 0) return p_.order[j].descending ? cmp > 0 : cmp < 0;
    }
    return a.seq < b.seq;
  }

  // Leaves the `keep` entries that sort first, in no particular order among themselves, and
  // releases the others' memory. The final sort puts them in order.
  void cut(size_t keep) {
    if (entries_.size() <= keep) return;
    auto less = [this](const Entry& a, const Entry& b) { return before(a, b); };
    std::nth_element(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(keep), entries_.end(), less);
    for (size_t i = keep; i < entries_.size(); ++i) {
      ctx_.memory.release(entries_[i].bytes);
      held_ -= entries_[i].bytes;
    }
    entries_.resize(keep);
  }

  void consume() {
    done_ = true;
    // -1 means no LIMIT: every row is kept.
    int64_t keep = -1;
    if (p_.limit) {
      keep = row_count(p_.limit, ctx_, "LIMIT");
      // The skipped rows must survive the cut too, as SkipLimitOp drops them afterwards: SKIP 5
      // LIMIT 10 keeps 15.
      if (p_.skip) keep += row_count(p_.skip, ctx_, "SKIP");
    }
    Row row;
    size_t seq = 0;
    while (input_->next(row)) {
      Entry e;
      e.keys.reserve(p_.order.size());
      for (const auto& o : p_.order) e.keys.push_back(evaluate(*o.expr, row, ctx_));
      e.seq = seq++;
      // Nothing can be emitted, yet the input is still read to its end, so the clauses before this
      // one run in full.
      if (keep == 0) continue;
      e.bytes = row_bytes(row) + row_bytes(e.keys) + 16;
      ctx_.memory.allocate(e.bytes);
      held_ += e.bytes;
      e.row = std::move(row);
      entries_.push_back(std::move(e));
      // Lets the buffer overfill so that the cost of a cut is spread over many rows: with keep at
      // 10, it fills to 1044 entries and is cut back to 10.
      if (keep > 0 && entries_.size() >= 2 * static_cast<size_t>(keep) + 1024) cut(static_cast<size_t>(keep));
    }
    if (keep > 0) cut(static_cast<size_t>(keep));
    std::sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) { return before(a, b); });
  }

  const ast::Projection& p_;
  OperatorPtr input_;
  ExecContext& ctx_;
  std::vector<Entry> entries_;
  size_t pos_ = 0, held_ = 0;
  bool done_ = false;
};

class SkipLimitOp : public Operator {
 public:
  SkipLimitOp(const ast::Projection& p, OperatorPtr input, ExecContext& ctx)
      : p_(p), input_(std::move(input)), ctx_(ctx) {}
  bool next(Row& row) override {
    if (!started_) {
      started_ = true;
      // Both counts are evaluated once, on the first call, so an invalid one raises its error even
      // if there are no rows.
      if (p_.skip) skip_ = row_count(p_.skip, ctx_, "SKIP");
      if (p_.limit) left_ = row_count(p_.limit, ctx_, "LIMIT");
    }
    if (left_ == 0) {
      // Stops pulling: what comes before needs not run on. One pull still runs the writing
      // clauses before it, which do all their work on the first.
      if (!pulled_once_) input_->next(row);
      pulled_once_ = true;
      return false;
    }
    pulled_once_ = true;
    // Runs down on the first call that gets here; later calls find skip_ at 0 and go straight on.
    while (skip_ > 0) {
      if (!input_->next(row)) return false;
      --skip_;
    }
    if (!input_->next(row)) return false;
    // Without a LIMIT left_ stays at -1 and never reaches the 0 that ends the stream.
    if (left_ > 0) --left_;
    return true;
  }

 private:
  const ast::Projection& p_;
  OperatorPtr input_;
  ExecContext& ctx_;
  bool started_ = false, pulled_once_ = false;
  int64_t skip_ = 0, left_ = -1;
};

class FilterOp : public Operator {
 public:
  FilterOp(const ast::Expr& where, OperatorPtr input, ExecContext& ctx)
      : where_(where), input_(std::move(input)), ctx_(ctx) {}
  bool next(Row& row) override {
    while (input_->next(row))
      if (is_true(where_, row, ctx_)) return true;
    return false;
  }

 private:
  const ast::Expr& where_;
  OperatorPtr input_;
  ExecContext& ctx_;
};

}  // namespace

// The order of the layers carries the meaning: duplicates go before rows are counted, sorting
// comes before the cut, and WHERE sees only the rows that SKIP and LIMIT let through. The
// operators keep references to the clause's projection and to the context, so both must outlive
// the chain.
OperatorPtr make_projection(const ast::Clause& c, OperatorPtr input, ExecContext& ctx) {
  const ast::Projection& p = c.projection;
  OperatorPtr op;
  if (p.aggregating)
    op = std::make_unique<AggregateOp>(p, std::move(input), ctx);
  else
    op = std::make_unique<ProjectOp>(p, std::move(input), ctx);
  if (p.distinct) op = std::make_unique<DistinctOp>(p, std::move(op), ctx);
  if (!p.order.empty()) op = std::make_unique<SortOp>(p, std::move(op), ctx);
  if (p.skip || p.limit) op = std::make_unique<SkipLimitOp>(p, std::move(op), ctx);
  if (p.where) op = std::make_unique<FilterOp>(*p.where, std::move(op), ctx);
  return op;
}

}  // namespace velmora::graphd::exec
