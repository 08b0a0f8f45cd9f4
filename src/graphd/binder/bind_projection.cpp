// WITH and RETURN: items, aggregation rules, the scope ORDER BY sees, SKIP/LIMIT.
#include <algorithm>
#include <set>

#include "graphd/binder/scope.h"
#include "graphd/cypher_error.h"

namespace velmora::graphd::binding {

namespace {

void collect_aggregates(ast::Expr& e, std::vector<ast::Expr*>& out) {
  if (e.aggregate >= 0) {
    out.push_back(&e);
    return;
  }
  for (auto& a : e.args)
    if (a) collect_aggregates(*a, out);
}

// Variables an aggregating item reads outside its aggregate calls (not counting the
// variables of its own list comprehensions and reduce()).
void grouping_reads(const ast::Expr& e, std::vector<const ast::Expr*>& out, std::vector<int>& local) {
  if (e.aggregate >= 0) return;
  if (e.kind == ast::ExprKind::Variable) {
    if (std::find(local.begin(), local.end(), e.slot) == local.end()) out.push_back(&e);
    return;
  }
  size_t marks = local.size();
  bool scoped = e.kind == ast::ExprKind::ListComprehension || e.kind == ast::ExprKind::Quantifier ||
                e.kind == ast::ExprKind::Reduce;
  for (const auto& a : e.args)
    if (a) grouping_reads(*a, out, local);
  if (scoped) {
    local.push_back(e.slot);
    if (e.accumulator_slot >= 0) local.push_back(e.accumulator_slot);
  }
  if (e.where) grouping_reads(*e.where, out, local);
  if (e.projection) grouping_reads(*e.projection, out, local);
  local.resize(marks);
}

void grouping_reads(const ast::Expr& e, std::vector<const ast::Expr*>& out) {
  std::vector<int> local;
  grouping_reads(e, out, local);
}

std::string squeeze(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') out += c;
  return out;
}

}  // namespace

void Binder::bind_projection(ast::Clause& c, Scope& scope) {
  auto& p = c.projection;
  bool is_return = c.kind == ast::ClauseKind::Return;
  if (is_return) reads_ = true;
  if (p.star) {
    std::vector<ast::ProjectionItem> star_items;
    for (const auto& [name, var] : scope) {
      if (name.empty()) continue;
      ast::ProjectionItem item;
      item.expr = std::make_unique<ast::Expr>();
      item.expr->kind = ast::ExprKind::Variable;
      item.expr->name = name;
      item.expr->begin = item.expr->end = c.pos;
      item.alias = name;
      star_items.push_back(std::move(item));
    }
    if (star_items.empty() && p.items.empty())
      error(c.pos, (is_return ? std::string("RETURN") : std::string("WITH")) +
                       " * is not allowed when there are no variables in scope");
    for (auto& it : p.items) star_items.push_back(std::move(it));
    p.items = std::move(star_items);
  }
  std::set<std::string> seen;
  for (auto& item : p.items) {
    bind_expr(*item.expr, scope, ExprContext{true, false});
    item.aggregating = contains_aggregate(*item.expr);
    p.aggregating |= item.aggregating;
    if (!seen.insert(item.alias).second)
      error(item.expr->begin, is_return ? "Multiple result columns with the same name are not supported"
                                        : "Multiple result columns with the same name are not supported");
  }
  // Grouping keys of aggregating items must be items of their own.
  if (p.aggregating) {
    std::set<int> key_slots;
    std::set<std::string> key_texts;
    for (auto& item : p.items)
      if (!item.aggregating) {
        if (item.expr->kind == ast::ExprKind::Variable) key_slots.insert(item.expr->slot);
        key_texts.insert(squeeze(source(*item.expr)));
      }
    for (auto& item : p.items) {
      if (!item.aggregating) continue;
      std::vector<const ast::Expr*> reads;
      grouping_reads(*item.expr, reads);
      for (const auto* v : reads)
        if (!key_slots.count(v->slot))
          error(v->begin, "Aggregation column contains implicit grouping expressions: `" + v->name +
                              "` must be projected as a grouping key of its own");
      collect_aggregates(*item.expr, p.aggregates);
    }
    for (size_t i = 0; i < p.aggregates.size(); ++i) p.aggregates[i]->slot = static_cast<int>(i);
  }
  // The new scope: plain variables keep their slot, everything else gets a new one.
  Scope next;
  for (auto& item : p.items) {
    if (item.expr->kind == ast::ExprKind::Variable && !item.aggregating) {
      item.slot = item.expr->slot;
      next[item.alias] = Variable{item.slot, scope.at(item.expr->name).kind};
    } else {
      item.slot = new_slot();
      next[item.alias] = Variable{item.slot, VarKind::Any};
    }
  }
  // ORDER BY: after DISTINCT or aggregation only the projected items are visible (an
  // expression written like an item stands for that item); otherwise both scopes are.
  Scope order_scope = next;
  bool narrow = p.aggregating || p.distinct;
  if (!narrow)
    for (const auto& [name, var] : scope)
      if (!order_scope.count(name)) order_scope[name] = var;
  for (auto& o : p.order) {
    std::string text = squeeze(source(*o.expr));
    const ast::ProjectionItem* same = nullptr;
    for (const auto& item : p.items)
      if (squeeze(source(*item.expr)) == text && item.expr->kind != ast::ExprKind::Variable) same = &item;
    if (same) {
      auto v = std::make_unique<ast::Expr>();
      v->kind = ast::ExprKind::Variable;
      v->name = same->alias;
      v->slot = same->slot;
      v->begin = o.expr->begin;
      v->end = o.expr->end;
      o.expr = std::move(v);
      continue;
    }
    if (narrow) {
      // Say why a variable of the previous scope is not visible.
      std::vector<const ast::Expr*> reads;
      grouping_reads(*o.expr, reads);
      for (const auto* v : reads)
        if (!order_scope.count(v->name) && scope.count(v->name))
          error(
              v->begin,
              "In a WITH/RETURN with DISTINCT or an aggregation, it is not possible to access variables declared before the WITH/RETURN: " +
                  v->name);
    }
    bind_expr(*o.expr, order_scope, ExprContext{false, false});
  }
  Scope empty;
  if (p.skip) bind_expr(*p.skip, empty, ExprContext{});
  if (p.limit) bind_expr(*p.limit, empty, ExprContext{});
  if (p.where) bind_expr(*p.where, next, ExprContext{});
  scope = std::move(next);
}

}  // namespace velmora::graphd::binding
