// Evaluation of bound expressions against a row.
#pragma once

#include <optional>

#include "graphd/executor/context.h"

namespace velmora::graphd::exec {

Value evaluate(const ast::Expr& e, Row& row, ExecContext& ctx);

// A parameter's value by its name, for one not among those looked up when the statement began.
const Value& parameter_by_name(const ast::Expr& e, ExecContext& ctx);
// A parameter's value: by its place among the statement's parameters, looked up when the
// statement began, or by its name. Inline, as statements of a batch read several each.
inline const Value& parameter_value(const ast::Expr& e, ExecContext& ctx) {
  if (e.parameter >= 0 && static_cast<size_t>(e.parameter) < ctx.scratch.param_values.size()) [[likely]]
    return *ctx.scratch.param_values[e.parameter];
  return parameter_by_name(e, ctx);
}

// The value of `e` where it already is when it is a literal, a variable or a parameter (the
// row's variables stay put while later expressions are evaluated: only slots of their own
// change), or evaluated into `held`: read without a copy, or copied once into where it goes.
inline const Value* value_in_place(const ast::Expr& e, Row& row, ExecContext& ctx, Value& held) {
  switch (e.kind) {
    case ast::ExprKind::Literal: return &e.literal;
    case ast::ExprKind::Variable: return &row[e.slot];
    case ast::ExprKind::Parameter: return &parameter_value(e, ctx);
    default: break;
  }
  held = evaluate(e, row, ctx);
  return &held;
}
// WHERE semantics: only true passes (false and null drop the row).
bool is_true(const ast::Expr& e, Row& row, ExecContext& ctx);
// Ternary truth of a value; TypeError when it is not a boolean or null.
std::optional<bool> truth(const Value& v, const char* where);

// The values of a call's arguments, each read where it is when it is a parameter, a variable or
// a literal (a batch's `datetime($created_at)` copies no text), evaluated otherwise.
class Arguments {
 public:
  Arguments(const Value* const* items, size_t size) : items_(items), size_(size) {}
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Value& operator[](size_t i) const { return *items_[i]; }

  struct Iterator {
    const Value* const* at;
    const Value& operator*() const { return **at; }
    Iterator& operator++() {
      ++at;
      return *this;
    }
    bool operator!=(const Iterator& o) const { return at != o.at; }
  };
  Iterator begin() const { return {items_}; }
  Iterator end() const { return {items_ + size_}; }

 private:
  const Value* const* items_;
  size_t size_;
};

Value call_scalar(int id, const ast::Expr& call, const Arguments& args, ExecContext& ctx);

// The slots an expression reads (added to `slots`), when its value depends on nothing else
// that changes from row to row: false for rand() and randomUUID(). While a clause streams the
// graph stands still (writing clauses take all their rows first), so such an expression gives
// the same value again for the same values in those slots.
bool reads_only_slots(const ast::Expr* e, std::vector<int>& slots);
void unique_slots(std::vector<int>& slots);
// Whether `row` holds the values of `last` in `slots` (as grouping tells them apart), and the
// copy of them for the next such question.
void keep_inputs(const Row& row, const std::vector<int>& slots, std::vector<Value>& last);
// The same value to every expression: same type and contents (1 and 1.0 differ, and so do
// 0.0 and -0.0, or one instant at two offsets), quick for the entities and integers that rows
// mostly repeat. Stricter than grouping's `equivalent`, which it may stand in front of.
bool same_value(const Value& a, const Value& b);

// Asked once per row, so kept where the compiler can fold it into the operator.
inline bool same_inputs(const Row& row, const std::vector<int>& slots, const std::vector<Value>& last) {
  if (last.size() != slots.size()) return false;
  for (size_t i = 0; i < slots.size(); ++i)
    if (!same_instance(row[slots[i]], last[i]) && !same_value(row[slots[i]], last[i])) return false;
  return true;
}

// Does the pattern (all its variables bound in the row) occur?
bool pattern_exists(const ast::PatternPart& part, Row& row, ExecContext& ctx);

}  // namespace velmora::graphd::exec
