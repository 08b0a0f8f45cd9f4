#include "graphd/binder/binder.h"

#include "graphd/binder/scope.h"
#include "graphd/lexer/lexer.h"

namespace velmora::graphd {

void bind_statement(ast::Statement& st, std::string_view text) {
  binding::Binder b(st, text);
  b.bind();
}

namespace binding {

void Binder::error(size_t pos, const std::string& message) const { throw_syntax_error(text_, pos, message); }

void Binder::bind() {
  if (st_.schema.kind != ast::SchemaKind::None) {
    st_.type = (st_.schema.kind == ast::SchemaKind::ShowIndexes || st_.schema.kind == ast::SchemaKind::ShowConstraints)
                   ? ast::QueryType::Read
                   : ast::QueryType::Schema;
    if (st_.type == ast::QueryType::Read) {
      if (st_.schema.kind == ast::SchemaKind::ShowIndexes)
        st_.columns = {"id",         "name",          "state",      "populationPercent", "type",
                       "entityType", "labelsOrTypes", "properties", "indexProvider",     "owningConstraint"};
      else
        st_.columns = {"id", "name", "type", "entityType", "labelsOrTypes", "properties", "ownedIndex"};
    }
    return;
  }
  Scope scope;
  bind_clauses(st_.clauses, scope, false, false);
  const ast::Clause& last = *st_.clauses.back();
  for (auto& part : st_.unions) {
    if (part.all != st_.unions[0].all) error(part.clauses[0]->pos, "Invalid combination of UNION and UNION ALL");
    Scope own;
    bind_clauses(part.clauses, own, false, false);
    const ast::Clause& end = *part.clauses.back();
    if (last.kind != ast::ClauseKind::Return || end.kind != ast::ClauseKind::Return)
      error(end.pos, "All sub queries in an UNION must end with RETURN");
    std::vector<std::string> names, first;
    for (const auto& item : end.projection.items) {
      names.push_back(item.alias);
      part.column_slots.push_back(item.slot);
    }
    for (const auto& item : last.projection.items) first.push_back(item.alias);
    if (names != first) error(end.pos, "All sub queries in an UNION must have the same return column names");
  }
  if (last.kind == ast::ClauseKind::Return) {
    for (const auto& item : last.projection.items) {
      st_.columns.push_back(item.alias);
      st_.column_slots.push_back(item.slot);
    }
  } else if (last.kind == ast::ClauseKind::Procedure && last.standalone) {
    for (const auto& y : last.yields) {
      st_.columns.push_back(y.alias);
      st_.column_slots.push_back(y.slot);
    }
  }
  if (writes_)
    st_.type = (reads_ || last.kind == ast::ClauseKind::Return) ? ast::QueryType::ReadWrite : ast::QueryType::Write;
  else
    st_.type = ast::QueryType::Read;
}

}  // namespace binding
}  // namespace velmora::graphd
