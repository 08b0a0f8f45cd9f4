/*
 * Computes the value of an expression tree for one row. evaluate switches on the node's kind and
 * hands larger cases to helpers, which call back into it for their operands. Null stands for an
 * unknown result and passes through most operators, while wrong types and integer overflow throw.
 * Comprehensions, quantifiers and reduce bind their variable by writing it into a slot of the
 * shared row and put the old value back after the loop. Some further functions find which slots an
 * expression reads and keep those inputs, so that they can be compared with a later row's.
 */
#include "graphd/executor/evaluate.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>

#include "graphd/common/value_ops.h"
#include "graphd/cypher_error.h"
#include "graphd/executor/entities.h"

namespace velmora::graphd::exec {

using ast::ExprKind;
using ast::Op;

// An empty optional is the unknown of three-valued logic, which callers must keep apart from
// false. The text in where is added to the end of the error message.
std::optional<bool> truth(const Value& v, const char* where) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_bool()) type_error(std::string("Type mismatch: expected Boolean but was ") + type_name(v.type()) + where);
  return v.as_bool();
}

namespace {

Value tri(std::optional<bool> b) { return b ? Value(*b) : Value(); }

[[noreturn]] void overflow() { throw CypherError(codes::kArithmeticError, "long overflow"); }

// A concatenation is put to the transaction's limit before it is built, beside its operands,
// which are held while it is (a reduce() that doubles a string or list each step reaches any
// size in a few dozen steps, its last two steps alive at once), and ticks the
// statement's cancellation by what it copies (one that copies a long string each step may make
// few steps and still run for minutes).
Value concatenation(const Value& a, const Value& b, ExecContext& ctx) {
  if (a.is_list() || b.is_list()) {
    // An operand that is not a list counts as one item: [1, 2] + 3 makes three. Two lists are
    // joined, not nested.
    const size_t items = (a.is_list() ? a.as_list().size() : 1) + (b.is_list() ? b.as_list().size() : 1);
    ctx.cancel.tick(items);
    ctx.memory.admit(2 * items * sizeof(Value));
    List out;
    out.reserve(items);
    if (a.is_list())
      out = a.as_list();
    else
      out.push_back(a);
    if (b.is_list())
      out.insert(out.end(), b.as_list().begin(), b.as_list().end());
    else
      out.push_back(b);
    return Value(std::move(out));
  }
  // Booleans, maps and entities end here. Two numbers do not arrive from arithmetic, which calls
  // this only when a list or string takes part.
  if (!(a.is_string() || a.is_number()) || !(b.is_string() || b.is_number()))
    type_error(std::string("Cannot add ") + type_name(a.type()) + " and " + type_name(b.type()));
  // A number's text is made; a string is read where it is.
  const std::string number_a = a.is_string() ? std::string() : *scalar_to_string(a);
  const std::string number_b = b.is_string() ? std::string() : *scalar_to_string(b);
  // These refer to the operand itself or to the local text above, both of which outlive the
  // copying below.
  const std::string& sa = a.is_string() ? a.as_string() : number_a;
  const std::string& sb = b.is_string() ? b.as_string() : number_b;
  // One tick for 64 bytes copied: 640 bytes make 10 ticks, and fewer than 64 make none.
  ctx.cancel.tick((sa.size() + sb.size()) / 64);
  ctx.memory.admit(2 * (sa.size() + sb.size()));
  std::string out;
  out.reserve(sa.size() + sb.size());
  out += sa;
  out += sb;
  return Value(std::move(out));
}

// Null is tested before concatenation, so null + 'a' and null + [1] are null, not a text or a
// longer list.
Value arithmetic(Op op, const Value& a, const Value& b, ExecContext& ctx) {
  if (a.is_null() || b.is_null()) return Value();
  if (op == Op::Add && (a.is_list() || b.is_list() || a.is_string() || b.is_string())) return concatenation(a, b, ctx);
  if (!a.is_number() || !b.is_number()) {
    // Indexed by the numeric value of Op, with "add" at 11 and "raise" at 16. Reordering the enum
    // would put the wrong verb into the message without a compile error.
    const char* names[] = {"", "", "",    "",         "",         "",       "",       "",     "",
                           "", "", "add", "subtract", "multiply", "divide", "modulo", "raise"};
    int idx = static_cast<int>(op);
    type_error(std::string("Cannot ") + (idx < 17 ? names[idx] : "combine") + " " + type_name(a.type()) + " and " +
               type_name(b.type()));
  }
  // Two integers stay integers, except for powers, which are computed as doubles: 2 ^ 3 gives 8.0.
  if (a.is_int() && b.is_int() && op != Op::Pow) {
    int64_t x = a.as_int(), y = b.as_int(), r = 0;
    switch (op) {
      case Op::Add:
        // Signed overflow is undefined in C++, so the builtin does the sum and reports whether it
        // fitted.
        if (__builtin_add_overflow(x, y, &r)) overflow();
        return Value(r);
      case Op::Sub:
        if (__builtin_sub_overflow(x, y, &r)) overflow();
        return Value(r);
      case Op::Mul:
        if (__builtin_mul_overflow(x, y, &r)) overflow();
        return Value(r);
      case Op::Div:
        if (y == 0) throw CypherError(codes::kArithmeticError, "/ by zero");
        // The quotient would be 2^63, one more than int64_t can hold. Otherwise division drops the
        // fraction towards zero: -7 / 2 is -3.
        if (x == INT64_MIN && y == -1) overflow();
        return Value(x / y);
      case Op::Mod:
        if (y == 0) throw CypherError(codes::kArithmeticError, "/ by zero");
        // The remainder by -1 is 0 for integers; answering here avoids INT64_MIN % -1, which is
        // undefined. Otherwise the sign follows the left operand: -7 % 2 is -1.
        if (y == -1) return Value(int64_t{0});
        return Value(x % y);
      default: break;
    }
  }
  // Reached when at least one operand is a float, or for a power. Dividing by zero does not throw
  // here: 1 / 0.0 is infinity and 0 / 0.0 is NaN.
  double x = a.as_number(), y = b.as_number();
  switch (op) {
    case Op::Add: return Value(x + y);
    case Op::Sub: return Value(x - y);
    case Op::Mul: return Value(x * y);
    case Op::Div: return Value(x / y);
    case Op::Mod: return Value(std::fmod(x, y));
    case Op::Pow: return Value(std::pow(x, y));
    default: return Value();
  }
}

// An operand that is not a string gives null rather than a type error, unlike in arithmetic.
Value string_predicate(Op op, const Value& a, const Value& b) {
  if (!a.is_string() || !b.is_string()) return Value();
  const std::string &s = a.as_string(), &t = b.as_string();
  switch (op) {
    case Op::Contains: return Value(s.find(t) != std::string::npos);
    // compare cuts the range to the length of s, so it may run before the size test.
    case Op::StartsWith: return Value(s.compare(0, t.size(), t) == 0 && s.size() >= t.size());
    // Here the size test has to come first: with a shorter s the subtraction would wrap round and
    // compare would throw for a position past the end.
    case Op::EndsWith: return Value(s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0);
    default: return Value();
  }
}

// A match wins over unknown comparisons, so 1 IN [null, 1] is true, while 1 IN [2, null] is null
// because the null might be 1. An empty list gives false, even for a null x.
Value in_list(const Value& x, const Value& list) {
  if (list.is_null()) return Value();
  if (!list.is_list()) type_error(std::string("Type mismatch: expected List but was ") + type_name(list.type()));
  bool unknown = false;
  visit_elements(list.as_list().size());
  for (const auto& e : list.as_list()) {
    auto eq = cypher_equals(x, e);
    if (!eq)
      unknown = true;
    else if (*eq)
      return Value(true);
  }
  return unknown ? Value() : Value(false);
}

Value compare(Op op, const Value& a, const Value& b) {
  if (op == Op::Eq) return tri(cypher_equals(a, b));
  if (op == Op::Neq) {
    auto e = cypher_equals(a, b);
    return e ? Value(!*e) : Value();
  }
  // Values that cannot be ordered against each other give null, not false, so a negated comparison
  // of them is null too.
  auto c = cypher_compare(a, b);
  if (!c) return Value();
  switch (op) {
    case Op::Lt: return Value(*c < 0);
    case Op::Le: return Value(*c <= 0);
    case Op::Gt: return Value(*c > 0);
    case Op::Ge: return Value(*c >= 0);
    default: return Value();
  }
}

Value logical(const ast::Expr& e, Row& row, ExecContext& ctx) {
  auto left = truth(evaluate(*e.args[0], row, ctx), "");
  // When the left side settles the result, the right side is not evaluated, and an error it would
  // raise does not occur. An unknown left side settles nothing: null AND false is false, but null
  // AND true is null.
  if (e.op == Op::And && left && !*left) return Value(false);
  if (e.op == Op::Or && left && *left) return Value(true);
  auto right = truth(evaluate(*e.args[1], row, ctx), "");
  switch (e.op) {
    case Op::And:
      if (right && !*right) return Value(false);
      if (!left || !right) return Value();
      return Value(true);
    case Op::Or:
      if (right && *right) return Value(true);
      if (!left || !right) return Value();
      return Value(false);
    default:  // Xor
      if (!left || !right) return Value();
      return Value(*left != *right);
  }
}

Value subscript(ExecContext& ctx, const Value& obj, const Value& idx) {
  if (obj.is_null() || idx.is_null()) return Value();
  if (obj.is_list()) {
    if (!idx.is_int()) type_error(std::string("Type mismatch: expected Integer but was ") + type_name(idx.type()));
    const List& l = obj.as_list();
    int64_t i = idx.as_int();
    int64_t n = static_cast<int64_t>(l.size());
    // Negative indexes count from the end: with three items, -1 becomes 2, the last one. -4
    // becomes -1, which is still outside and gives null.
    if (i < 0) i += n;
    if (i < 0 || i >= n) return Value();
    return l[static_cast<size_t>(i)];
  }
  if (obj.is_map() || obj.is_node() || obj.is_relationship()) {
    if (!idx.is_string()) type_error(std::string("Type mismatch: expected String but was ") + type_name(idx.type()));
    return property_of(ctx, obj, idx.as_string());
  }
  type_error(std::string("Type mismatch: expected a list or a map but was ") + type_name(obj.type()));
}

Value comprehension(const ast::Expr& e, Row& row, ExecContext& ctx) {
  Value list = evaluate(*e.args[0], row, ctx);
  if (list.is_null()) return Value();
  if (!list.is_list()) type_error(std::string("Type mismatch: expected List but was ") + type_name(list.type()));
  // Saved after the list is evaluated, so the list expression still sees the slot's outer value.
  // The loop iterates over its own Value, not over the row.
  Value saved = row[e.slot];
  ListBuilder out(ctx.memory);
  for (const auto& x : list.as_list()) {
    ctx.cancel.tick();
    row[e.slot] = x;
    // An element whose condition is null is dropped, just like a false one.
    if (e.where && !is_true(*e.where, row, ctx)) continue;
    out.push_back(e.projection ? evaluate(*e.projection, row, ctx) : x);
  }
  row[e.slot] = saved;
  return out.finish();
}

// For a start of 0, the list [1, 2, 3] and the body acc + x, acc goes 0, 1, 3, 6. An empty list
// returns the start value, a null list returns null.
Value reduce(const ast::Expr& e, Row& row, ExecContext& ctx) {
  Value acc = evaluate(*e.args[0], row, ctx);
  Value list = evaluate(*e.args[1], row, ctx);
  if (list.is_null()) return Value();
  if (!list.is_list()) type_error(std::string("Type mismatch: expected List but was ") + type_name(list.type()));
  // Both slots are saved only after the start value and the list are evaluated; the null return
  // above has touched neither.
  Value saved_acc = row[e.accumulator_slot], saved_var = row[e.slot];
  for (const auto& x : list.as_list()) {
    ctx.cancel.tick();
    // Moved, not copied: a string or list grown step by step is held once while the next is made.
    row[e.accumulator_slot] = std::move(acc);
    row[e.slot] = x;
    acc = evaluate(*e.projection, row, ctx);
  }
  row[e.accumulator_slot] = saved_acc;
  row[e.slot] = saved_var;
  return acc;
}

Value slice(ExecContext& ctx, Row& row, const ast::Expr& e) {
  Value list = evaluate(*e.args[0], row, ctx);
  // A bound that is left out is a null pointer and takes its default, 0 here and the list's length
  // below. A bound that evaluates to null makes the whole result null.
  Value from = e.args[1] ? evaluate(*e.args[1], row, ctx) : Value(int64_t{0});
  if (list.is_null() || from.is_null()) return Value();
  if (!list.is_list()) type_error(std::string("Type mismatch: expected List but was ") + type_name(list.type()));
  const List& l = list.as_list();
  int64_t n = static_cast<int64_t>(l.size());
  Value to = e.args[2] ? evaluate(*e.args[2], row, ctx) : Value(n);
  if (to.is_null()) return Value();
  if (!from.is_int() || !to.is_int()) type_error("Type mismatch: list bounds must be integers");
  int64_t a = from.as_int(), b = to.as_int();
  // Negative bounds count from the end, then both are clamped to 0..n, so bounds outside the list
  // are no error. For [10, 20, 30, 40][-3..-1], a = 1 and b = 3, which gives [20, 30]; [2..9] ends
  // at 4.
  if (a < 0) a += n;
  if (b < 0) b += n;
  a = std::clamp<int64_t>(a, 0, n);
  b = std::clamp<int64_t>(b, 0, n);
  // Crossed bounds give an empty list; without this the iterator range below would be invalid.
  if (b <= a) return Value(List{});
  ctx.cancel.tick(static_cast<size_t>(b - a));
  return Value(List(l.begin() + a, l.begin() + b));
}

Value map_projection(const ast::Expr& e, Row& row, ExecContext& ctx) {
  Value subject = evaluate(*e.args[0], row, ctx);
  if (subject.is_null()) return Value();
  if (!subject.is_map() && !subject.is_node() && !subject.is_relationship())
    type_error(std::string("Type mismatch: expected a map but was ") + type_name(subject.type()));
  Map out;
  for (size_t i = 0; i < e.keys.size(); ++i) {
    const std::string& key = e.keys[i];
    // args[0] is the subject, so the value for keys[i] is at i + 1. A null pointer there means
    // that the entry is copied from the subject.
    const ast::ExprPtr& value = e.args[i + 1];
    if (value) {
      out[key] = evaluate(*value, row, ctx);
    } else if (key == "*") {
      Map all = subject.is_map()    ? subject.as_map()
                : subject.is_node() ? properties_map(ctx, live_node(ctx, subject).props)
                                    : properties_map(ctx, live_rel(ctx, subject).props);
      // Entries are applied in order and later ones overwrite earlier ones: in n {.*, name: 'x'}
      // the name is 'x', while the reverse order keeps the node's own name if it has one.
      for (auto& [k, v] : all) out[k] = std::move(v);
    } else {
      out[key] = property_of(ctx, subject, key);
    }
  }
  return Value(std::move(out));
}

Value quantifier(const ast::Expr& e, Row& row, ExecContext& ctx) {
  Value list = evaluate(*e.args[0], row, ctx);
  if (list.is_null()) return Value();
  if (!list.is_list()) type_error(std::string("Type mismatch: expected List but was ") + type_name(list.type()));
  Value saved = row[e.slot];
  // The whole list is counted without stopping early, so a condition that throws for a late
  // element throws even when earlier ones have settled the answer.
  size_t trues = 0, nulls = 0, total = list.as_list().size();
  for (const auto& x : list.as_list()) {
    ctx.cancel.tick();
    row[e.slot] = x;
    auto t = truth(evaluate(*e.where, row, ctx), "");
    if (!t)
      ++nulls;
    else if (*t)
      ++trues;
  }
  row[e.slot] = saved;
  size_t falses = total - trues - nulls;
  std::string q = e.name;
  for (auto& c : q) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A decisive element outweighs nulls, and nulls outweigh the default: for "all", [false, null]
  // is false and [true, null] is null. An empty list gives true for all and none, false for any
  // and single.
  if (q == "all") return falses ? Value(false) : nulls ? Value() : Value(true);
  if (q == "any") return trues ? Value(true) : nulls ? Value() : Value(false);
  if (q == "none") return trues ? Value(false) : nulls ? Value() : Value(true);
  // single
  if (trues > 1) return Value(false);
  // With one true and one null the null might be a second match, so the answer is unknown.
  if (nulls) return Value();
  return Value(trues == 1);
}

}  // namespace

// Returns a reference into ctx.params, not a copy; it holds only as long as that entry stays.
const Value& parameter_by_name(const ast::Expr& e, ExecContext& ctx) {
  auto it = ctx.params.find(e.name);
  if (it == ctx.params.end()) throw CypherError(codes::kParameterMissing, "Expected parameter(s): " + e.name);
  return it->second;
}

// Stricter than equality in a query: null is the same as null, and 1 differs from 1.0. Floats go
// by their bits, so a NaN matches an identical NaN and 0.0 differs from -0.0, as 1 / x would.
// Entities go by id alone.
bool same_value(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case ValueType::Null: return true;
    case ValueType::Integer: return a.as_int() == b.as_int();
    case ValueType::Float: return std::bit_cast<uint64_t>(a.as_float()) == std::bit_cast<uint64_t>(b.as_float());
    case ValueType::Node: return a.as_node().id == b.as_node().id;
    case ValueType::Relationship: return a.as_relationship().id == b.as_relationship().id;
    default: return a == b;
  }
}

// The slots an expression reads, when its value depends on nothing else that changes from row
// to row (false for rand() and randomUUID()).
bool reads_only_slots(const ast::Expr* e, std::vector<int>& slots) {
  // Optional parts such as where and projection may be absent, and they read nothing.
  if (!e) return true;
  if (e->kind == ast::ExprKind::Variable && e->slot >= 0) slots.push_back(e->slot);
  if (e->kind == ast::ExprKind::Function) {
    std::string name = e->name;
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // On false, slots may already hold part of the list, so its content counts only when the
    // result is true.
    if (name == "rand" || name == "randomuuid") return false;
  }
  // The same slot can be added more than once, for a variable even by this one node; unique_slots
  // removes the repeats.
  if (e->slot >= 0) slots.push_back(e->slot);
  if (e->accumulator_slot >= 0) slots.push_back(e->accumulator_slot);
  for (const auto& a : e->args)
    if (!reads_only_slots(a.get(), slots)) return false;
  if (!reads_only_slots(e->where.get(), slots) || !reads_only_slots(e->projection.get(), slots)) return false;
  // Patterns keep their slots in their own nodes and relationships, outside args, and their
  // property expressions may read further ones.
  if (e->pattern) {
    for (const auto& n : e->pattern->nodes) {
      if (n.slot >= 0) slots.push_back(n.slot);
      if (!reads_only_slots(n.props.get(), slots)) return false;
    }
    for (const auto& r : e->pattern->rels) {
      if (r.slot >= 0) slots.push_back(r.slot);
      if (!reads_only_slots(r.props.get(), slots)) return false;
    }
  }
  return true;
}

void unique_slots(std::vector<int>& slots) {
  // std::unique drops only neighbouring repeats, so the sort must come first: 3, 1, 3 becomes 1,
  // 3, 3 and then 1, 3.
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
}

// last[i] belongs to slots[i], so the same slot list in the same order has to be passed each time.
// Values that are still the same instance are not copied again.
void keep_inputs(const Row& row, const std::vector<int>& slots, std::vector<Value>& last) {
  last.resize(slots.size());
  for (size_t i = 0; i < slots.size(); ++i)
    if (!same_instance(last[i], row[slots[i]])) last[i] = row[slots[i]];
}

// Collapses unknown to false, as a filter needs; truth() is for callers that must tell the two
// apart.
bool is_true(const ast::Expr& e, Row& row, ExecContext& ctx) {
  Value v = evaluate(e, row, ctx);
  if (v.is_null()) return false;
  if (!v.is_bool()) type_error(std::string("Type mismatch: expected Boolean but was ") + type_name(v.type()));
  return v.as_bool();
}

Value evaluate(const ast::Expr& e, Row& row, ExecContext& ctx) {
  switch (e.kind) {
    case ExprKind::Literal: return e.literal;
    case ExprKind::Parameter: return parameter_value(e, ctx);
    case ExprKind::Variable: return row[e.slot];
    case ExprKind::Property:
      // `n.key` reads the variable where it is, without a copy of its value.
      if (e.args[0]->kind == ExprKind::Variable) return property_of(ctx, row[e.args[0]->slot], e);
      return property_of(ctx, evaluate(*e.args[0], row, ctx), e);
    case ExprKind::Subscript: return subscript(ctx, evaluate(*e.args[0], row, ctx), evaluate(*e.args[1], row, ctx));
    case ExprKind::Unary: {
      Value v = evaluate(*e.args[0], row, ctx);
      if (e.op == Op::Not) {
        auto t = truth(v, "");
        return t ? Value(!*t) : Value();
      }
      if (v.is_null()) return Value();
      if (!v.is_number()) type_error(std::string("Type mismatch: expected a number but was ") + type_name(v.type()));
      if (e.op == Op::Plus) return v;
      if (v.is_int()) {
        // -INT64_MIN does not fit into int64_t, and negating it would be undefined.
        if (v.as_int() == INT64_MIN) overflow();
        return Value(-v.as_int());
      }
      return Value(-v.as_float());
    }
    case ExprKind::Binary: {
      if (e.op == Op::And || e.op == Op::Or || e.op == Op::Xor) return logical(e, row, ctx);
      // Operands are read where they are: a variable's long string or list is not copied to be
      // compared or added (copies the memory limit would not see).
      Value held_a, held_b;
      // held_a and held_b are room for operands that have to be computed, so they must live until
      // the result is made.
      const Value& a = *value_in_place(*e.args[0], row, ctx, held_a);
      const Value& b = *value_in_place(*e.args[1], row, ctx, held_b);
      switch (e.op) {
        case Op::Eq:
        case Op::Neq:
        case Op::Lt:
        case Op::Le:
        case Op::Gt:
        case Op::Ge: return compare(e.op, a, b);
        case Op::In: return in_list(a, b);
        case Op::Contains:
        case Op::StartsWith:
        case Op::EndsWith: return string_predicate(e.op, a, b);
        default: return arithmetic(e.op, a, b, ctx);
      }
    }
    case ExprKind::IsNull: {
      bool null = evaluate(*e.args[0], row, ctx).is_null();
      return Value(e.negated ? !null : null);
    }
    case ExprKind::Function:
    case ExprKind::CountStar: {
      if (e.aggregate >= 0) {
        // Aggregates are read, not computed, here: slot is an index into ctx.aggregates, which is
        // null where no aggregation applies.
        if (!ctx.aggregates)
          throw CypherError(codes::kSyntaxError, "Invalid use of aggregating function in this context");
        return ctx.aggregates[e.slot];
      }
      // exists(n.prop) and coalesce need their arguments evaluated; pattern arguments evaluate to booleans.
      const size_t n = e.args.size();
      if (n == 1) {  // the most common call (datetime($at)): no room made for more arguments
        Value held;
        const Value* item = value_in_place(*e.args[0], row, ctx, held);
        return call_scalar(e.function, e, Arguments(&item, 1), ctx);
      }
      constexpr size_t kInPlace = 4;  // most functions take fewer
      const Value* items_in_place[kInPlace];
      Value held_in_place[kInPlace];
      std::vector<const Value*> items_on_heap;
      std::vector<Value> held_on_heap;
      const Value** items = items_in_place;
      Value* held = held_in_place;
      // The vectors get their full size before pointers into them are taken; growing them in the
      // loop would move the held values and leave earlier pointers dangling.
      if (n > kInPlace) {
        items_on_heap.resize(n);
        held_on_heap.resize(n);
        items = items_on_heap.data();
        held = held_on_heap.data();
      }
      for (size_t i = 0; i < n; ++i) items[i] = value_in_place(*e.args[i], row, ctx, held[i]);
      return call_scalar(e.function, e, Arguments(items, n), ctx);
    }
    case ExprKind::Case: {
      size_t i = 0;
      Value subject;
      if (e.has_subject) subject = evaluate(*e.args[i++], row, ctx);
      // For CASE x WHEN 1 THEN 'a' ELSE 'b', args has 4 entries and stop is 3: the pair at 1 and 2
      // is tried, then i = 3 ends the loop. Only the chosen branch is evaluated.
      size_t stop = e.args.size() - (e.has_else ? 1 : 0);  // WHEN/THEN pairs end here
      for (; i + 1 < stop; i += 2) {
        if (e.has_subject) {
          auto eq = cypher_equals(subject, evaluate(*e.args[i], row, ctx));
          // An unknown comparison is no match, so the next pair is tried.
          if (eq && *eq) return evaluate(*e.args[i + 1], row, ctx);
        } else if (is_true(*e.args[i], row, ctx)) {
          return evaluate(*e.args[i + 1], row, ctx);
        }
      }
      return e.has_else ? evaluate(*e.args.back(), row, ctx) : Value();
    }
    case ExprKind::ListLiteral: {
      List out;
      out.reserve(e.args.size());
      for (const auto& a : e.args) out.push_back(evaluate(*a, row, ctx));
      return Value(std::move(out));
    }
    case ExprKind::MapLiteral: {
      Map out;
      // A key written twice keeps its last value.
      for (size_t i = 0; i < e.args.size(); ++i) out[e.keys[i]] = evaluate(*e.args[i], row, ctx);
      return Value(std::move(out));
    }
    case ExprKind::ListComprehension: return comprehension(e, row, ctx);
    case ExprKind::Quantifier: return quantifier(e, row, ctx);
    case ExprKind::Reduce: return reduce(e, row, ctx);
    case ExprKind::Slice: return slice(ctx, row, e);
    case ExprKind::MapProjection: return map_projection(e, row, ctx);
    case ExprKind::PatternPredicate: {
      for (const auto& n : e.pattern->nodes)
        if (n.slot >= 0 && row[n.slot].is_null()) return Value();
      return Value(pattern_exists(*e.pattern, row, ctx));
    }
    case ExprKind::LabelCheck: {
      Value v = evaluate(*e.args[0], row, ctx);
      if (v.is_null()) return Value();
      if (!v.is_node()) type_error(std::string("Type mismatch: expected Node but was ") + type_name(v.type()));
      storage::NodeRecord& n = live_node(ctx, v);
      for (const auto& l : e.keys) {
        auto id = ctx.names.find(ctx.g.labels, l);
        // The node must carry all the labels listed. A name without an id in the graph gives false
        // rather than an error.
        if (!id || !n.has_label(*id)) return Value(false);
      }
      return Value(true);
    }
  }
  return Value();
}

}  // namespace velmora::graphd::exec
