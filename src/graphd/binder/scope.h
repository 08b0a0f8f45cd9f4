// The binder's state, shared by the files of this stage.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "graphd/parser/ast.h"

namespace velmora::graphd::binding {

enum class VarKind { Any, Node, Relationship, Path };

struct Variable {
  int slot = -1;
  VarKind kind = VarKind::Any;
};

using Scope = std::map<std::string, Variable>;

struct ExprContext {
  bool allow_aggregate = false;
  bool in_aggregate = false;
};

class Binder {
 public:
  Binder(ast::Statement& st, std::string_view text) : st_(st), text_(text) {}

  void bind();

  // bind_clauses.cpp
  void bind_clauses(std::vector<ast::ClausePtr>& clauses, Scope& scope, bool subquery, bool in_foreach);
  void bind_match(ast::Clause& c, Scope& scope);
  void bind_create(ast::Clause& c, Scope& scope);
  void bind_merge(ast::Clause& c, Scope& scope);
  void bind_set_items(std::vector<ast::SetItem>& items, Scope& scope);
  void bind_foreach(ast::Clause& c, Scope& scope);
  void bind_subquery(ast::Clause& c, Scope& scope);
  void bind_procedure(ast::Clause& c, Scope& scope, bool last);
  void declare_pattern(ast::PatternPart& part, Scope& scope, bool for_create, const Scope* before = nullptr);

  // bind_projection.cpp
  void bind_projection(ast::Clause& c, Scope& scope);

  // bind_expression.cpp
  void bind_expr(ast::Expr& e, const Scope& scope, ExprContext ctx);
  bool contains_aggregate(const ast::Expr& e) const;

  [[noreturn]] void error(size_t pos, const std::string& message) const;
  int new_slot() { return st_.slot_count++; }
  std::string source(const ast::Expr& e) const { return std::string(text_.substr(e.begin, e.end - e.begin)); }

  ast::Statement& st_;
  std::string_view text_;
  bool writes_ = false, reads_ = false;
};

}  // namespace velmora::graphd::binding
