#include <algorithm>

#include "graphd/binder/scope.h"
#include "graphd/common/value_ops.h"
#include "graphd/cypher_error.h"
#include "graphd/function/catalog.h"

namespace velmora::graphd::binding {

using ast::ExprKind;

bool Binder::contains_aggregate(const ast::Expr& e) const {
  if (e.aggregate >= 0) return true;
  for (const auto& a : e.args)
    if (a && contains_aggregate(*a)) return true;
  if (e.where && contains_aggregate(*e.where)) return true;
  if (e.projection && contains_aggregate(*e.projection)) return true;
  return false;
}

void Binder::bind_expr(ast::Expr& e, const Scope& scope, ExprContext ctx) {
  visit_elements(1);
  switch (e.kind) {
    case ExprKind::Variable: {
      auto it = scope.find(e.name);
      if (it == scope.end()) error(e.begin, "Variable `" + e.name + "` not defined");
      e.slot = it->second.slot;
      return;
    }
    case ExprKind::Parameter: {
      // Its place among the statement's (sorted) parameter names: the run looks the value up once.
      const auto& names = st_.parameters;
      e.parameter = static_cast<int>(std::lower_bound(names.begin(), names.end(), e.name) - names.begin());
      return;
    }
    case ExprKind::CountStar:
      if (!ctx.allow_aggregate) error(e.begin, "Invalid use of aggregating function count(...) in this context");
      if (ctx.in_aggregate) error(e.begin, "Can't use aggregate functions inside of aggregate functions.");
      e.aggregate = static_cast<int>(catalog::Aggregate::Count);
      return;
    case ExprKind::Function: {
      const catalog::FunctionInfo* f = catalog::find_function(e.name);
      if (!f && catalog::is_known_unsupported_function(e.name))
        throw CypherError(codes::kNotSupported, "The function " + e.name + "() is not supported by velmora-graphd");
      if (!f) error(e.begin, "Unknown function '" + e.name + "'");
      int n = static_cast<int>(e.args.size());
      if (n < f->min_args) error(e.begin, "Insufficient parameters for function '" + e.name + "'");
      if (f->max_args >= 0 && n > f->max_args) error(e.begin, "Too many parameters for function '" + e.name + "'");
      if (f->aggregate) {
        if (!ctx.allow_aggregate)
          error(e.begin, "Invalid use of aggregating function " + e.name + "(...) in this context");
        if (ctx.in_aggregate) error(e.begin, "Can't use aggregate functions inside of aggregate functions.");
        e.aggregate = f->id;
        ExprContext inner{false, true};
        inner.allow_aggregate = true;  // so that nesting is reported as nesting
        for (auto& a : e.args) bind_expr(*a, scope, inner);
        return;
      }
      if (e.distinct) error(e.begin, "Invalid use of DISTINCT with function '" + e.name + "'");
      e.function = f->id;
      if (f->id == static_cast<int>(catalog::Scalar::Exists) && e.args[0]->kind != ExprKind::Property &&
          e.args[0]->kind != ExprKind::PatternPredicate)
        error(e.args[0]->begin, "Argument to exists(...) is not a property or pattern");
      break;
    }
    case ExprKind::ListComprehension:
    case ExprKind::Quantifier: {
      bind_expr(*e.args[0], scope, ctx);
      Scope inner = scope;
      const std::string& var = e.kind == ExprKind::ListComprehension ? e.name : e.keys[0];
      e.slot = new_slot();
      inner[var] = Variable{e.slot, VarKind::Any};
      ExprContext plain{false, ctx.in_aggregate};
      if (e.where) bind_expr(*e.where, inner, plain);
      if (e.projection) bind_expr(*e.projection, inner, plain);
      return;
    }
    case ExprKind::Reduce: {
      bind_expr(*e.args[0], scope, ctx);
      bind_expr(*e.args[1], scope, ctx);
      Scope inner = scope;
      e.accumulator_slot = new_slot();
      e.slot = new_slot();
      inner[e.keys[0]] = Variable{e.accumulator_slot, VarKind::Any};
      inner[e.keys[1]] = Variable{e.slot, VarKind::Any};
      bind_expr(*e.projection, inner, ExprContext{false, ctx.in_aggregate});
      return;
    }
    case ExprKind::PatternPredicate: {
      auto& part = *e.pattern;
      if (!part.path_var.empty()) error(e.begin, "A pattern expression cannot name a path");
      auto bind_var = [&](std::string& var, int& slot, bool& bound, size_t pos, VarKind want) {
        if (var.empty()) return;
        auto it = scope.find(var);
        if (it == scope.end())
          error(pos, "PatternExpressions are not allowed to introduce new variables: '" + var + "'.");
        if (it->second.kind != VarKind::Any && it->second.kind != want)
          error(pos, "Type mismatch: `" + var + "` is not a " + (want == VarKind::Node ? "node" : "relationship"));
        slot = it->second.slot;
        bound = true;
      };
      for (auto& n : part.nodes) {
        bind_var(n.var, n.slot, n.bound_before, n.pos, VarKind::Node);
        if (n.props) bind_expr(*n.props, scope, ExprContext{});
      }
      for (auto& r : part.rels) {
        bind_var(r.var, r.slot, r.bound_before, r.pos, VarKind::Relationship);
        if (r.props) bind_expr(*r.props, scope, ExprContext{});
      }
      reads_ = true;
      return;
    }
    case ExprKind::MapLiteral: {
      // The keys in order, a key written twice by its last item: sorted once, so that a map of
      // many keys costs no more than sorting them.
      std::vector<size_t> order(e.keys.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      visit_elements(order.size());
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return e.keys[a] < e.keys[b]; });
      e.key_order.clear();
      for (size_t k = 0; k < order.size(); ++k)
        if (k + 1 == order.size() || e.keys[order[k + 1]] != e.keys[order[k]]) e.key_order.push_back(order[k]);
      break;
    }
    default: break;
  }
  for (auto& a : e.args)
    if (a) bind_expr(*a, scope, ctx);
}

}  // namespace velmora::graphd::binding
