// Reading, projecting and updating clauses.
#include "graphd/cypher_error.h"
#include "graphd/parser/parser.h"
#include "graphd/parser/parser_state.h"

namespace velmora::graphd::parsing {

using ast::Clause;
using ast::ClauseKind;
using ast::ClausePtr;

namespace {
ClausePtr new_clause(ClauseKind kind, size_t pos) {
  auto c = std::make_unique<Clause>();
  c->kind = kind;
  c->pos = pos;
  return c;
}
}  // namespace

std::vector<ClausePtr> Parser::clauses(bool in_subquery) {
  std::vector<ClausePtr> out;
  while (true) {
    if (peek().kind == TokenKind::End || is_sym(";")) break;
    if (in_subquery && is_sym("}")) break;
    if (is_word("UNION")) {
      if (in_subquery) throw_not_supported("UNION inside CALL { }");
      break;
    }
    out.push_back(clause());
  }
  if (out.empty()) fail("a clause");
  return out;
}

ClausePtr Parser::clause() {
  Depth guard(*this);
  if (is_word("MATCH")) return match_clause(false);
  if (is_word("OPTIONAL")) {
    next();
    if (!is_word("MATCH")) fail("'MATCH'");
    return match_clause(true);
  }
  if (is_word("UNWIND")) return unwind_clause();
  if (is_word("WITH")) return with_or_return(false);
  if (is_word("RETURN")) return with_or_return(true);
  if (is_word("CREATE")) {
    if (at_schema_command()) fail_at(peek().offset, "Schema commands must be the only clause of a statement");
    return create_clause();
  }
  if (is_word("MERGE")) return merge_clause();
  if (is_word("SET")) return set_clause();
  if (is_word("REMOVE")) return remove_clause();
  if (is_word("DELETE")) return delete_clause(false);
  if (is_word("DETACH")) {
    next();
    if (!is_word("DELETE")) fail("'DELETE'");
    return delete_clause(true);
  }
  if (is_word("NODETACH")) throw_not_supported("NODETACH DELETE");
  if (is_word("FOREACH")) return foreach_clause();
  if (is_word("CALL")) return call_clause();
  if (is_word("LOAD")) throw_not_supported("LOAD CSV");
  if (is_word("FINISH")) throw_not_supported("FINISH");
  if (is_word("USE")) throw_not_supported("USE");
  fail("a clause (MATCH, OPTIONAL MATCH, UNWIND, WITH, RETURN, CREATE, MERGE, SET, REMOVE, DELETE, FOREACH or CALL)");
}

ClausePtr Parser::match_clause(bool optional) {
  auto c = new_clause(ClauseKind::Match, peek().offset);
  next();
  c->optional = optional;
  c->patterns = pattern();
  if (accept_word("WHERE")) c->where = expression();
  return c;
}

ClausePtr Parser::unwind_clause() {
  auto c = new_clause(ClauseKind::Unwind, next().offset);
  c->expr = expression();
  expect_word("AS");
  c->var = name("a variable name");
  return c;
}

ClausePtr Parser::with_or_return(bool is_return) {
  auto c = new_clause(is_return ? ClauseKind::Return : ClauseKind::With, next().offset);
  auto& p = c->projection;
  p.distinct = accept_word("DISTINCT");
  bool first = true;
  do {
    if (first && accept_sym("*")) {
      p.star = true;
    } else {
      ast::ProjectionItem item;
      item.expr = expression();
      if (accept_word("AS")) {
        item.alias = name("a variable name");
      } else {
        item.alias = std::string(text_.substr(item.expr->begin, item.expr->end - item.expr->begin));
        if (!is_return && item.expr->kind != ast::ExprKind::Variable)
          fail_at(item.expr->begin, "Expression in WITH must be aliased (use AS)");
      }
      p.items.push_back(std::move(item));
    }
    first = false;
  } while (accept_sym(","));
  if (is_word("ORDER")) {
    next();
    expect_word("BY");
    do {
      ast::OrderItem o;
      o.expr = expression();
      if (accept_word("DESC") || accept_word("DESCENDING"))
        o.descending = true;
      else if (accept_word("ASC") || accept_word("ASCENDING"))
        o.descending = false;
      p.order.push_back(std::move(o));
    } while (accept_sym(","));
  }
  if (accept_word("SKIP") || accept_word("OFFSET")) p.skip = expression();
  if (accept_word("LIMIT")) p.limit = expression();
  if (!is_return && accept_word("WHERE")) p.where = expression();
  return c;
}

ClausePtr Parser::create_clause() {
  auto c = new_clause(ClauseKind::Create, next().offset);
  c->patterns = pattern();
  return c;
}

ClausePtr Parser::merge_clause() {
  auto c = new_clause(ClauseKind::Merge, next().offset);
  c->patterns.push_back(pattern_part());
  if (is_sym(",")) fail_at(peek().offset, "MERGE takes a single pattern");
  while (is_word("ON")) {
    next();
    bool on_create = false;
    if (accept_word("CREATE"))
      on_create = true;
    else if (!accept_word("MATCH"))
      fail("'CREATE' or 'MATCH'");
    expect_word("SET");
    auto items = set_items();
    auto& dst = on_create ? c->on_create : c->on_match;
    for (auto& it : items) dst.push_back(std::move(it));
  }
  return c;
}

std::vector<ast::SetItem> Parser::set_items() {
  std::vector<ast::SetItem> items;
  do {
    ast::SetItem item;
    item.pos = peek().offset;
    size_t b = peek().offset;
    ast::ExprPtr target;
    if (accept_sym("(")) {
      target = expression();
      expect_sym(")");
    } else {
      target = make(ast::ExprKind::Variable, b);
      target->name = name("a variable name");
      finish(*target);
    }
    if (accept_sym(".")) {
      std::string key = name("a property key name");
      while (is_sym(".")) {
        // n.a.b = x: the entity is n.a
        auto p = make(ast::ExprKind::Property, b);
        p->name = key;
        p->args.push_back(std::move(target));
        finish(*p);
        target = std::move(p);
        next();
        key = name("a property key name");
      }
      item.kind = ast::SetKind::Property;
      item.key = key;
      expect_sym("=");
      item.value = expression();
    } else if (accept_sym("+=")) {
      item.kind = ast::SetKind::MergeMap;
      item.value = expression();
    } else if (accept_sym("=")) {
      item.kind = ast::SetKind::Replace;
      item.value = expression();
    } else if (is_sym(":")) {
      item.kind = ast::SetKind::Labels;
      while (accept_sym(":")) item.labels.push_back(name("a label name"));
    } else {
      fail("'.', '=', '+=' or ':'");
    }
    item.target = std::move(target);
    items.push_back(std::move(item));
  } while (accept_sym(","));
  return items;
}

ClausePtr Parser::set_clause() {
  auto c = new_clause(ClauseKind::Set, next().offset);
  c->set_items = set_items();
  return c;
}

ClausePtr Parser::remove_clause() {
  auto c = new_clause(ClauseKind::Remove, next().offset);
  do {
    ast::SetItem item;
    item.pos = peek().offset;
    auto target = make(ast::ExprKind::Variable, peek().offset);
    target->name = name("a variable name");
    finish(*target);
    if (accept_sym(".")) {
      item.kind = ast::SetKind::Property;
      item.key = name("a property key name");
    } else if (is_sym(":")) {
      item.kind = ast::SetKind::Labels;
      while (accept_sym(":")) item.labels.push_back(name("a label name"));
    } else {
      fail("'.' or ':'");
    }
    item.target = std::move(target);
    c->set_items.push_back(std::move(item));
  } while (accept_sym(","));
  return c;
}

ClausePtr Parser::delete_clause(bool detach) {
  auto c = new_clause(ClauseKind::Delete, next().offset);
  c->detach = detach;
  do {
    c->exprs.push_back(expression());
  } while (accept_sym(","));
  return c;
}

ClausePtr Parser::foreach_clause() {
  auto c = new_clause(ClauseKind::Foreach, next().offset);
  expect_sym("(");
  c->var = name("a variable name");
  expect_word("IN");
  c->expr = expression();
  expect_sym("|");
  while (!is_sym(")")) {
    if (peek().kind == TokenKind::End) fail("')'");
    c->body.push_back(clause());
  }
  next();
  if (c->body.empty()) fail_at(c->pos, "FOREACH needs at least one updating clause");
  return c;
}

ClausePtr Parser::call_clause() {
  size_t pos = next().offset;
  if (accept_sym("{")) {
    auto c = new_clause(ClauseKind::Subquery, pos);
    c->body = clauses(true);
    expect_sym("}");
    if (is_word("IN") && is_word("TRANSACTIONS", 1)) throw_not_supported("CALL { } IN TRANSACTIONS");
    return c;
  }
  if (is_sym("(")) throw_not_supported("CALL subqueries with a variable scope clause");
  auto c = new_clause(ClauseKind::Procedure, pos);
  c->procedure = name("a procedure name");
  while (accept_sym(".")) c->procedure += "." + name("a procedure name");
  if (accept_sym("(")) {
    if (!accept_sym(")")) {
      do {
        c->exprs.push_back(expression());
      } while (accept_sym(","));
      expect_sym(")");
    }
  }
  if (accept_word("YIELD")) {
    c->has_yield = true;
    if (accept_sym("*")) {
      c->yield_star = true;
    } else {
      do {
        ast::YieldItem y;
        y.column = name("a procedure output name");
        y.alias = accept_word("AS") ? name("a variable name") : y.column;
        c->yields.push_back(std::move(y));
      } while (accept_sym(","));
    }
    if (accept_word("WHERE")) c->where = expression();
  }
  return c;
}

}  // namespace velmora::graphd::parsing
