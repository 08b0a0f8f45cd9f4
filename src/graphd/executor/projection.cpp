// WITH and RETURN: projection, grouping and aggregation, DISTINCT, ORDER BY, SKIP, LIMIT.
#include <algorithm>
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

struct KeyHash {
  size_t operator()(const std::vector<Value>& k) const {
    size_t h = 0x811c9dc5;
    for (const auto& v : k) h = h * 31 + equivalence_hash(v);
    return h;
  }
};
struct KeyEq {
  bool operator()(const std::vector<Value>& a, const std::vector<Value>& b) const {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!equivalent(a[i], b[i])) return false;
    return true;
  }
};

struct Accumulator {
  const ast::Expr* call = nullptr;
  int64_t count = 0;
  bool sum_is_float = false;
  int64_t isum = 0;
  double fsum = 0;
  List collected;
  Value best;
  std::unordered_set<Value, ValueHash, ValueEquivalent> seen;

  void add(const Value& v) {
    auto kind = static_cast<Aggregate>(call->aggregate);
    if (call->kind == ast::ExprKind::CountStar) {
      ++count;
      return;
    }
    if (v.is_null()) return;
    if (call->distinct && !seen.insert(v).second) return;
    switch (kind) {
      case Aggregate::Count: ++count; break;
      case Aggregate::Collect: collected.push_back(v); break;
      case Aggregate::Sum:
      case Aggregate::Avg:
        if (!v.is_number()) type_error(std::string(kind == Aggregate::Sum ? "sum" : "avg") + "(...) can only handle numerical values. Got " + type_name(v.type()));
        ++count;
        if (v.is_float() || sum_is_float) {
          if (!sum_is_float) {
            fsum = static_cast<double>(isum);
            sum_is_float = true;
          }
          fsum += v.as_number();
        } else if (__builtin_add_overflow(isum, v.as_int(), &isum)) {
          throw CypherError(codes::kArithmeticError, "long overflow");
        }
        break;
      case Aggregate::Min:
        if (best.is_null() || order_compare(v, best) < 0) best = v;
        break;
      case Aggregate::Max:
        if (best.is_null() || order_compare(v, best) > 0) best = v;
        break;
    }
  }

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

Rows aggregate(const ast::Projection& p, Rows& rows, ExecContext& ctx) {
  std::vector<size_t> key_items;
  for (size_t i = 0; i < p.items.size(); ++i)
    if (!p.items[i].aggregating) key_items.push_back(i);
  struct Group {
    Row first;
    std::vector<Accumulator> acc;
  };
  std::vector<Group> groups;
  std::unordered_map<std::vector<Value>, size_t, KeyHash, KeyEq> index;
  auto new_group = [&](Row base) {
    Group g;
    g.first = std::move(base);
    g.acc.resize(p.aggregates.size());
    for (size_t i = 0; i < p.aggregates.size(); ++i) g.acc[i].call = p.aggregates[i];
    groups.push_back(std::move(g));
    return groups.size() - 1;
  };
  for (auto& row : rows) {
    std::vector<Value> key;
    key.reserve(key_items.size());
    for (size_t i : key_items) key.push_back(evaluate(*p.items[i].expr, row, ctx));
    size_t gi;
    auto it = index.find(key);
    if (it == index.end()) {
      Row base = row;
      for (size_t k = 0; k < key_items.size(); ++k) base[p.items[key_items[k]].slot] = key[k];
      gi = new_group(std::move(base));
      index.emplace(std::move(key), gi);
    } else {
      gi = it->second;
    }
    Group& g = groups[gi];
    for (auto& a : g.acc) {
      if (a.call->kind == ast::ExprKind::CountStar) a.add(Value());
      else a.add(evaluate(*a.call->args[0], row, ctx));
    }
  }
  if (groups.empty() && key_items.empty()) new_group(Row(static_cast<size_t>(ctx.slot_count)));
  Rows out;
  out.reserve(groups.size());
  for (auto& g : groups) {
    std::vector<Value> results;
    for (const auto& a : g.acc) results.push_back(a.result());
    Row r = std::move(g.first);
    const Value* saved = ctx.aggregates;
    ctx.aggregates = results.data();
    for (const auto& item : p.items)
      if (item.aggregating) r[item.slot] = evaluate(*item.expr, r, ctx);
    ctx.aggregates = saved;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

Rows run_projection(const ast::Clause& c, Rows rows, ExecContext& ctx) {
  const ast::Projection& p = c.projection;
  Rows out;
  if (p.aggregating) {
    out = aggregate(p, rows, ctx);
  } else {
    out = std::move(rows);
    for (auto& r : out) {
      // Items read the previous scope; evaluate all before writing any.
      std::vector<Value> vals;
      vals.reserve(p.items.size());
      for (const auto& item : p.items) vals.push_back(evaluate(*item.expr, r, ctx));
      for (size_t i = 0; i < p.items.size(); ++i) r[p.items[i].slot] = std::move(vals[i]);
    }
  }
  if (p.distinct) {
    std::unordered_set<std::vector<Value>, KeyHash, KeyEq> seen;
    Rows kept;
    for (auto& r : out) {
      std::vector<Value> key;
      for (const auto& item : p.items) key.push_back(r[item.slot]);
      if (seen.insert(std::move(key)).second) kept.push_back(std::move(r));
    }
    out = std::move(kept);
  }
  if (!p.order.empty()) {
    std::vector<std::pair<std::vector<Value>, size_t>> keys;
    keys.reserve(out.size());
    for (size_t i = 0; i < out.size(); ++i) {
      std::vector<Value> k;
      for (const auto& o : p.order) k.push_back(evaluate(*o.expr, out[i], ctx));
      keys.emplace_back(std::move(k), i);
    }
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
      for (size_t j = 0; j < p.order.size(); ++j) {
        int cmp = order_compare(a.first[j], b.first[j]);
        if (cmp != 0) return p.order[j].descending ? cmp > 0 : cmp < 0;
      }
      return false;
    });
    Rows sorted;
    sorted.reserve(out.size());
    for (auto& k : keys) sorted.push_back(std::move(out[k.second]));
    out = std::move(sorted);
  }
  if (p.skip) {
    int64_t n = row_count(p.skip, ctx, "SKIP");
    if (static_cast<size_t>(n) >= out.size()) out.clear();
    else out.erase(out.begin(), out.begin() + n);
  }
  if (p.limit) {
    int64_t n = row_count(p.limit, ctx, "LIMIT");
    if (static_cast<size_t>(n) < out.size()) out.resize(static_cast<size_t>(n));
  }
  if (p.where) {
    Rows kept;
    for (auto& r : out)
      if (is_true(*p.where, r, ctx)) kept.push_back(std::move(r));
    out = std::move(kept);
  }
  return out;
}

}  // namespace velmora::graphd::exec
