#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "graphd/cypher_error.h"
#include "graphd/binder/scope.h"
#include "graphd/function/catalog.h"
#include "graphd/parser/parser.h"

namespace velmora::graphd::binding {

using ast::ClauseKind;

namespace {

bool is_updating(ClauseKind k) {
  return k == ClauseKind::Create || k == ClauseKind::Merge || k == ClauseKind::Set || k == ClauseKind::Remove ||
         k == ClauseKind::Delete || k == ClauseKind::Foreach;
}

// Functions whose value depends on their arguments (and the statement's clock) alone, by the
// id the binder gave the call.
bool pure_function(int id) {
  using catalog::Scalar;
  switch (static_cast<Scalar>(id)) {
    case Scalar::DateTime:
    case Scalar::Date:
    case Scalar::LocalDateTime:
    case Scalar::ToString:
    case Scalar::ToInteger:
    case Scalar::ToFloat:
    case Scalar::ToBoolean: return true;
    default: return false;
  }
}

// Built of parameters, literals and pure functions: reads no variable and nothing of the graph.
bool reads_nothing(const ast::Expr& e) {
  using K = ast::ExprKind;
  switch (e.kind) {
    case K::Literal:
    case K::Parameter: break;
    case K::Function:
      if (e.function < 0 || !pure_function(e.function)) return false;
      break;
    case K::ListLiteral:
    case K::MapLiteral:
    case K::Unary:
    case K::Binary: break;
    default: return false;
  }
  if (e.where || e.projection || e.pattern) return false;
  for (const auto& a : e.args)
    if (a && !reads_nothing(*a)) return false;
  return true;
}

// The SET right after a MERGE of one new node that a creating MERGE may take in whole.
const ast::Clause* foldable_set(const ast::Clause& merge, const ast::Clause* next) {
  if (!next || next->kind != ClauseKind::Set || merge.patterns.size() != 1 || !merge.on_create.empty()) return nullptr;
  const ast::PatternPart& part = merge.patterns[0];
  if (part.nodes.size() != 1 || !part.rels.empty() || part.nodes[0].bound_before || part.nodes[0].slot < 0)
    return nullptr;
  for (const auto& item : next->set_items)
    if (item.kind != ast::SetKind::Property || item.target->kind != ast::ExprKind::Variable ||
        item.target->slot != part.nodes[0].slot || !reads_nothing(*item.value))
      return nullptr;
  return next;
}

// Marks the items of a folded SET whose key neither the MERGE's map literal nor an earlier
// item names.
void note_fresh_keys(const ast::Clause& merge, ast::Clause& set) {
  const ast::Expr* map = merge.patterns[0].nodes[0].props.get();
  // Another map than a literal may hold any key.
  if (map && map->kind != ast::ExprKind::MapLiteral) return;
  std::unordered_set<std::string_view> named;
  if (map)
    for (const auto& k : map->keys) named.insert(k);
  for (auto& item : set.set_items) item.folded_key_fresh = named.insert(item.key).second;
}

// Counts for each node a CREATE or MERGE makes the property items set on it next.
void note_later_properties(std::vector<ast::ClausePtr>& clauses) {
  auto count_for = [](const std::vector<ast::SetItem>& items, int slot) {
    size_t n = 0;
    for (const auto& item : items)
      n += item.kind == ast::SetKind::Property && item.target->kind == ast::ExprKind::Variable &&
           item.target->slot == slot;
    return n;
  };
  for (size_t i = 0; i < clauses.size(); ++i) {
    ast::Clause& c = *clauses[i];
    if (c.kind != ClauseKind::Create && c.kind != ClauseKind::Merge) continue;
    if (c.kind == ClauseKind::Merge) {
      c.folded_set = foldable_set(c, i + 1 < clauses.size() ? clauses[i + 1].get() : nullptr);
      if (c.folded_set) note_fresh_keys(c, *clauses[i + 1]);
    }
    for (auto& part : c.patterns)
      for (auto& np : part.nodes) {
        if (np.bound_before || np.slot < 0) continue;
        np.later_properties = count_for(c.on_create, np.slot);
        for (size_t j = i + 1; j < clauses.size() && clauses[j]->kind == ClauseKind::Set; ++j)
          np.later_properties += count_for(clauses[j]->set_items, np.slot);
      }
  }
}

}  // namespace

void Binder::bind_clauses(std::vector<ast::ClausePtr>& clauses, Scope& scope, bool subquery, bool in_foreach) {
  for (size_t i = 0; i < clauses.size(); ++i) {
    ast::Clause& c = *clauses[i];
    bool last = i + 1 == clauses.size();
    if (in_foreach && !is_updating(c.kind))
      error(c.pos, std::string("Invalid use of ") + clause_name(c.kind) + " inside FOREACH");
    if (c.kind == ClauseKind::Return && !last) error(c.pos, "RETURN can only be used at the end of the query");
    switch (c.kind) {
      case ClauseKind::Match:
        reads_ = true;
        bind_match(c, scope);
        break;
      case ClauseKind::Unwind: {
        bind_expr(*c.expr, scope, ExprContext{});
        if (scope.count(c.var)) error(c.pos, "Variable `" + c.var + "` already declared");
        c.slot = new_slot();
        scope[c.var] = Variable{c.slot, VarKind::Any};
        break;
      }
      case ClauseKind::With:
      case ClauseKind::Return: bind_projection(c, scope); break;
      case ClauseKind::Create:
        writes_ = true;
        bind_create(c, scope);
        break;
      case ClauseKind::Merge:
        writes_ = true;
        reads_ = true;
        bind_merge(c, scope);
        break;
      case ClauseKind::Set:
      case ClauseKind::Remove:
        writes_ = true;
        bind_set_items(c.set_items, scope);
        break;
      case ClauseKind::Delete:
        writes_ = true;
        for (auto& e : c.exprs) bind_expr(*e, scope, ExprContext{});
        break;
      case ClauseKind::Foreach:
        writes_ = true;
        bind_foreach(c, scope);
        break;
      case ClauseKind::Subquery: bind_subquery(c, scope); break;
      case ClauseKind::Procedure:
        bind_procedure(c, scope, last && !subquery && !in_foreach && i == 0 && clauses.size() == 1);
        break;
    }
  }
  note_later_properties(clauses);
  if (in_foreach) return;
  const ast::Clause& last = *clauses.back();
  bool ok = last.kind == ClauseKind::Return || is_updating(last.kind) ||
            (last.kind == ClauseKind::Procedure && (last.standalone || !last.has_yield || last.yields.empty())) ||
            (last.kind == ClauseKind::Subquery && !last.subquery_returns);
  if (subquery && last.kind != ClauseKind::Return && !ok)
    error(last.pos,
          "Query cannot conclude with " + std::string(clause_name(last.kind)) +
              " (must be a RETURN clause, an update clause, a unit subquery call, or a procedure call with no YIELD)");
  if (!subquery && !ok)
    error(last.pos,
          "Query cannot conclude with " + std::string(clause_name(last.kind)) +
              " (must be a RETURN clause, an update clause, a unit subquery call, or a procedure call with no YIELD)");
}

// Adds the pattern's new variables to the scope and marks those bound before. For MATCH and
// MERGE `before` is the scope at the start of the clause: a variable repeated inside the
// clause is bound by the matcher as it goes. CREATE makes its parts in order, so a repeat
// there refers to the node an earlier part made.
void Binder::declare_pattern(ast::PatternPart& part, Scope& scope, bool for_create, const Scope* before) {
  auto was_bound = [&](const std::string& var) { return before ? before->count(var) > 0 : true; };
  for (auto& n : part.nodes) {
    if (n.var.empty()) continue;
    auto it = scope.find(n.var);
    if (it != scope.end()) {
      if (it->second.kind != VarKind::Node && it->second.kind != VarKind::Any)
        error(n.pos, "Type mismatch: `" + n.var + "` defined with conflicting type (expected Node)");
      if (for_create && (!n.labels.empty() || n.props))
        error(n.pos, "Can't create node `" + n.var +
                         "` with labels or properties here. The variable is already declared in this context");
      n.slot = it->second.slot;
      n.bound_before = was_bound(n.var);
    } else {
      n.slot = new_slot();
      scope[n.var] = Variable{n.slot, VarKind::Node};
    }
  }
  for (auto& r : part.rels) {
    if (r.var.empty()) continue;
    auto it = scope.find(r.var);
    if (it != scope.end()) {
      if (for_create) error(r.pos, "Can't create relationship `" + r.var + "`: the variable is already declared");
      if (r.var_length) error(r.pos, "Variable-length relationship `" + r.var + "` cannot be bound before the pattern");
      if (it->second.kind != VarKind::Relationship && it->second.kind != VarKind::Any)
        error(r.pos, "Type mismatch: `" + r.var + "` defined with conflicting type (expected Relationship)");
      r.slot = it->second.slot;
      r.bound_before = was_bound(r.var);
    } else {
      r.slot = new_slot();
      scope[r.var] = Variable{r.slot, r.var_length ? VarKind::Any : VarKind::Relationship};
    }
  }
  if (!part.path_var.empty()) {
    if (scope.count(part.path_var)) error(part.nodes[0].pos, "Variable `" + part.path_var + "` already declared");
    part.path_slot = new_slot();
    scope[part.path_var] = Variable{part.path_slot, VarKind::Path};
  }
}

namespace {

bool reads_any(const ast::Expr& e, const std::vector<int>& slots) {
  if (e.kind == ast::ExprKind::Variable && std::find(slots.begin(), slots.end(), e.slot) != slots.end()) return true;
  if (e.kind == ast::ExprKind::PatternPredicate) return true;
  for (const auto& a : e.args)
    if (a && reads_any(*a, slots)) return true;
  if (e.where && reads_any(*e.where, slots)) return true;
  if (e.projection && reads_any(*e.projection, slots)) return true;
  return false;
}

void collect_conjuncts(const ast::Expr& e, std::vector<const ast::Expr*>& out) {
  if (e.kind == ast::ExprKind::Binary && e.op == ast::Op::And) {
    collect_conjuncts(*e.args[0], out);
    collect_conjuncts(*e.args[1], out);
  } else {
    out.push_back(&e);
  }
}

// Equality conjuncts on the clause's new nodes, usable to start the match from an index.
void hint_equalities(ast::Clause& c) {
  if (!c.where) return;
  std::vector<int> fresh;
  for (auto& part : c.patterns) {
    for (auto& n : part.nodes)
      if (n.slot >= 0 && !n.bound_before) fresh.push_back(n.slot);
    for (auto& r : part.rels)
      if (r.slot >= 0 && !r.bound_before) fresh.push_back(r.slot);
    if (part.path_slot >= 0) fresh.push_back(part.path_slot);
  }
  std::vector<const ast::Expr*> conjuncts;
  collect_conjuncts(*c.where, conjuncts);
  for (const ast::Expr* e : conjuncts) {
    if (e->kind != ast::ExprKind::Binary || e->op != ast::Op::Eq) continue;
    for (int side = 0; side < 2; ++side) {
      const ast::Expr& prop = *e->args[side];
      const ast::Expr& value = *e->args[1 - side];
      if (prop.kind != ast::ExprKind::Property || prop.args[0]->kind != ast::ExprKind::Variable) continue;
      if (reads_any(value, fresh)) continue;
      for (auto& part : c.patterns)
        for (auto& n : part.nodes)
          if (n.slot == prop.args[0]->slot && !n.bound_before && !n.labels.empty())
            n.where_keys.emplace_back(prop.name, &value);
    }
  }
}

}  // namespace

void Binder::bind_match(ast::Clause& c, Scope& scope) {
  Scope before = scope;
  for (auto& part : c.patterns) declare_pattern(part, scope, false, &before);
  for (auto& part : c.patterns) {
    for (auto& n : part.nodes)
      if (n.props) bind_expr(*n.props, scope, ExprContext{});
    for (auto& r : part.rels)
      if (r.props) bind_expr(*r.props, scope, ExprContext{});
  }
  if (c.where) bind_expr(*c.where, scope, ExprContext{});
  hint_equalities(c);
}

void Binder::bind_create(ast::Clause& c, Scope& scope) {
  Scope before = scope;
  for (auto& part : c.patterns) {
    for (auto& r : part.rels) {
      if (r.types.size() != 1) error(r.pos, "A single relationship type must be specified for CREATE");
      if (r.dir == ast::Direction::Both) error(r.pos, "Only directed relationships are supported in CREATE");
      if (r.var_length) error(r.pos, "Variable length relationships cannot be used in CREATE");
    }
    // Property maps see only what was bound before this pattern part.
    for (auto& n : part.nodes)
      if (n.props) bind_expr(*n.props, scope, ExprContext{});
    for (auto& r : part.rels)
      if (r.props) bind_expr(*r.props, scope, ExprContext{});
    declare_pattern(part, scope, true);
  }
  (void)before;
}

void Binder::bind_merge(ast::Clause& c, Scope& scope) {
  auto& part = c.patterns[0];
  for (auto& r : part.rels) {
    if (r.types.size() != 1) error(r.pos, "A single relationship type must be specified for MERGE");
    if (r.var_length) error(r.pos, "Variable length relationships cannot be used in MERGE");
  }
  for (auto& n : part.nodes)
    if (n.props) bind_expr(*n.props, scope, ExprContext{});
  for (auto& r : part.rels)
    if (r.props) bind_expr(*r.props, scope, ExprContext{});
  Scope before = scope;
  declare_pattern(part, scope, false, &before);
  if (part.nodes.size() == 1 && part.nodes[0].bound_before && part.rels.empty())
    error(part.nodes[0].pos, "Can't create node `" + part.nodes[0].var +
                                 "` with labels or properties here. The variable is already declared in this context");
  bind_set_items(c.on_create, scope);
  bind_set_items(c.on_match, scope);
}

void Binder::bind_set_items(std::vector<ast::SetItem>& items, Scope& scope) {
  for (auto& item : items) {
    bind_expr(*item.target, scope, ExprContext{});
    if (item.value) bind_expr(*item.value, scope, ExprContext{});
  }
}

void Binder::bind_foreach(ast::Clause& c, Scope& scope) {
  bind_expr(*c.expr, scope, ExprContext{});
  Scope inner = scope;
  c.slot = new_slot();
  inner[c.var] = Variable{c.slot, VarKind::Any};
  bind_clauses(c.body, inner, false, true);
}

void Binder::bind_subquery(ast::Clause& c, Scope& scope) {
  Scope inner;
  if (c.body[0]->kind == ClauseKind::With) {
    // The leading WITH imports variables from the outer query.
    inner = scope;
  }
  bind_clauses(c.body, inner, true, false);
  const ast::Clause& last = *c.body.back();
  if (last.kind == ClauseKind::Return) {
    c.subquery_returns = true;
    for (const auto& item : last.projection.items) {
      if (scope.count(item.alias)) error(last.pos, "Variable `" + item.alias + "` already declared in outer scope");
      scope[item.alias] = Variable{item.slot, inner.count(item.alias) ? inner[item.alias].kind : VarKind::Any};
      c.export_slots_inner.push_back(item.slot);
    }
  }
}

void Binder::bind_procedure(ast::Clause& c, Scope& scope, bool standalone) {
  const catalog::ProcedureInfo* p = catalog::find_procedure(c.procedure);
  if (!p) {
    throw CypherError(
        codes::kProcedureNotFound,
        "There is no procedure with the name `" + c.procedure +
            "` registered for this database instance. Please ensure you've spelled the procedure name correctly and that the procedure is properly deployed.");
  }
  int n = static_cast<int>(c.exprs.size());
  if (n < p->min_args || n > p->max_args)
    error(c.pos, "Procedure call does not provide the required number of arguments: got " + std::to_string(n) +
                     " expected " +
                     (p->min_args == p->max_args
                          ? std::to_string(p->min_args)
                          : "between " + std::to_string(p->min_args) + " and " + std::to_string(p->max_args)));
  for (auto& e : c.exprs) bind_expr(*e, scope, ExprContext{});
  if (p->writes) writes_ = true;
  reads_ = true;
  c.standalone = standalone;
  if (!c.has_yield || c.yield_star) {
    if (!standalone && !p->outputs.empty() && !c.yield_star)
      error(
          c.pos,
          "Procedure call inside a query does not support naming results implicitly (name explicitly using `YIELD` instead)");
    c.yields.clear();
    for (const auto& o : p->outputs) c.yields.push_back(ast::YieldItem{o, o, -1});
  }
  for (auto& y : c.yields) {
    bool known = false;
    for (const auto& o : p->outputs) known |= o == y.column;
    if (!known) error(c.pos, "Unknown procedure output: `" + y.column + "`");
    if (scope.count(y.alias)) error(c.pos, "Variable `" + y.alias + "` already declared");
    y.slot = new_slot();
    scope[y.alias] = Variable{y.slot, y.column == "rel" ? VarKind::Relationship : VarKind::Any};
  }
  if (c.where) bind_expr(*c.where, scope, ExprContext{});
}

}  // namespace velmora::graphd::binding
