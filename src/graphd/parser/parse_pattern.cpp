// Patterns: (n:Label {k: v})-[r:A|B*1..3 {k: v}]->(m), named paths p = (...).
#include "graphd/parser/parser.h"
#include "graphd/parser/parser_state.h"

namespace velmora::graphd::parsing {

std::vector<ast::PatternPart> Parser::pattern() {
  std::vector<ast::PatternPart> parts;
  do {
    parts.push_back(pattern_part());
  } while (accept_sym(","));
  return parts;
}

// Reads one path and leaves nodes one longer than rels. The path variable is taken first, so p =
// shortestPath(...) reaches the check for unsupported functions as well.
ast::PatternPart Parser::pattern_part() {
  ast::PatternPart part;
  if (is_name() && is_sym("=", 1)) {
    part.path_var = next().text;
    next();
  }
  if ((is_word("shortestPath") || is_word("allShortestPaths")) && is_sym("(", 1))
    throw_not_supported("shortestPath and allShortestPaths");
  ast::NodePattern first;
  node_pattern(first, true);
  part.nodes.push_back(std::move(first));
  chain(part);
  return part;
}

// Expects the starting node to be in part.nodes already. rels[i] then joins nodes[i] and nodes[i +
// 1], and a pair is added only after both halves were parsed.
void Parser::chain(ast::PatternPart& part) {
  while (is_sym("-") || (is_sym("<") && is_sym("-", 1))) {
    ast::RelPattern rel;
    rel_pattern(rel, true);
    ast::NodePattern node;
    node_pattern(node, true);
    part.rels.push_back(std::move(rel));
    part.nodes.push_back(std::move(node));
  }
}

// With must set, a mismatch throws. Otherwise it returns false with the cursor restored, though
// out may be partly filled, and errors inside a label or property map still throw.
bool Parser::node_pattern(ast::NodePattern& out, bool must) {
  if (!is_sym("(")) {
    if (must) fail("'('");
    return false;
  }
  size_t save = i_;
  out.pos = next().offset;
  if (is_name() && !is_sym("(", 1)) {
    // A word directly followed by ':' '{' or ')' is the variable; `(n.x)` is no node pattern.
    if (is_sym(":", 1) || is_sym("{", 1) || is_sym(")", 1) || peek(1).kind == TokenKind::Parameter) {
      out.var = next().text;
    } else if (!must) {
      i_ = save;
      return false;
    } else {
      // Steps past the name because fail() reports the current token, which is the one that
      // doesn't fit.
      next();
      fail("':', '{' or ')'");
    }
  }
  while (is_sym(":")) {
    next();
    out.labels.push_back(name("a label name"));
    if (is_sym("|") || is_sym("&")) throw_not_supported("Label expressions");
  }
  if (is_sym("{")) {
    out.props = map_literal();
  } else if (peek().kind == TokenKind::Parameter) {
    // Properties may come as a whole from a parameter, so props holds either a MapLiteral or a
    // Parameter node.
    auto e = make(ast::ExprKind::Parameter, peek().offset);
    e->name = next().text;
    if (parameters_) parameters_->push_back(e->name);
    finish(*e);
    out.props = std::move(e);
  } else if (is_word("WHERE")) {
    throw_not_supported("WHERE inside a node pattern");
  }
  if (!is_sym(")")) {
    if (!must) {
      i_ = save;
      return false;
    }
    fail("')'");
  }
  next();
  return true;
}

bool Parser::rel_pattern(ast::RelPattern& out, bool must) {
  out.pos = peek().offset;
  bool left = accept_sym("<");
  expect_sym("-");
  if (accept_sym("[")) {
    if (is_name()) out.var = next().text;
    if (accept_sym(":")) {
      out.types.push_back(name("a relationship type name"));
      while (accept_sym("|")) {
        // The second colon is optional: :A|B and :A|:B give the same types.
        accept_sym(":");
        out.types.push_back(name("a relationship type name"));
      }
      if (is_sym("&") || is_sym("!")) throw_not_supported("Relationship type expressions");
    }
    if (accept_sym("*")) {
      out.var_length = true;
      // A maximum of -1 means no upper bound. So * is 1 to unbounded, *2 is exactly 2, *2.. is 2
      // to unbounded, and *..3 is 1 to 3.
      out.min_hops = 1;
      out.max_hops = -1;
      if (peek().kind == TokenKind::Integer) {
        out.min_hops = next().int_value;
        if (accept_sym("..")) {
          if (peek().kind == TokenKind::Integer) out.max_hops = next().int_value;
        } else {
          out.max_hops = out.min_hops;
        }
      } else if (accept_sym("..")) {
        if (peek().kind == TokenKind::Integer) out.max_hops = next().int_value;
      }
      // An open upper bound is exempt. *3..2 is rejected, and so is *..0, because the minimum
      // defaults to 1.
      if (out.max_hops >= 0 && out.max_hops < out.min_hops)
        fail_at(out.pos, "Invalid range: the upper bound is below the lower bound");
    }
    if (is_sym("{")) {
      out.props = map_literal();
    } else if (peek().kind == TokenKind::Parameter) {
      auto e = make(ast::ExprKind::Parameter, peek().offset);
      e->name = next().text;
      if (parameters_) parameters_->push_back(e->name);
      finish(*e);
      out.props = std::move(e);
    }
    if (is_word("WHERE")) throw_not_supported("WHERE inside a relationship pattern");
    expect_sym("]");
  }
  expect_sym("-");
  bool right = accept_sym(">");
  // Equal arrowheads mean no fixed direction: both -- and <--> give Both, while <-- gives Left and
  // --> gives Right.
  out.dir = (left == right) ? ast::Direction::Both : left ? ast::Direction::Left : ast::Direction::Right;
  (void)must;
  return true;
}

}  // namespace velmora::graphd::parsing
