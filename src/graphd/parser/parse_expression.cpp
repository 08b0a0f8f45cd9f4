// Expressions, by precedence: OR, XOR, AND, NOT, comparison, string/list/null predicates,
// + -, * / %, ^, unary sign, postfix (property, subscript, label check), atoms.
#include <algorithm>
#include <cstring>

#include "graphd/cypher_error.h"

#include "graphd/parser/parser.h"
#include "graphd/parser/parser_state.h"

namespace velmora::graphd::parsing {

using ast::Expr;
using ast::ExprKind;
using ast::ExprPtr;
using ast::Op;

namespace {

// Words that end an expression or start a clause; never read as a variable.
const char* const kReserved[] = {
    "MATCH",  "RETURN",   "WITH",  "WHERE",     "CREATE",     "MERGE",  "SET",  "DELETE",   "DETACH", "REMOVE",
    "UNWIND", "OPTIONAL", "ORDER", "SKIP",      "LIMIT",      "UNION",  "CALL", "YIELD",    "AND",    "OR",
    "XOR",    "IN",       "IS",    "AS",        "WHEN",       "THEN",   "ELSE", "DISTINCT", "ON",     "FOREACH",
    "BY",     "ASC",      "DESC",  "ASCENDING", "DESCENDING", "STARTS", "ENDS", "CONTAINS"};

// Atom asks this last, after literals, CASE and function calls have had their turn, so a listed
// word followed by '(' is still read as a call. Quoted names never reach it.
bool reserved(const std::string& w) {
  for (const char* r : kReserved)
    if (iequals(w, r)) return true;
  return false;
}

// A null pointer counts as 0, so optional parts such as a missing WHERE or an open slice bound
// need no test by the caller.
int height_of(const ExprPtr& e) { return e ? e->height : 0; }

// Property maps are the expressions a pattern holds here, so the tallest of them decides. The
// number of hops adds nothing, and a pattern without properties gives 0.
int pattern_height(const ast::PatternPart& part) {
  int h = 0;
  for (const ast::NodePattern& n : part.nodes) h = std::max(h, height_of(n.props));
  for (const ast::RelPattern& r : part.rels) h = std::max(h, height_of(r.props));
  return h;
}

}  // namespace

// Both operands must be non-null, and their positions and heights are read before they are moved
// away. Variables have height 1, so a + b has 2 and a + b + c has 3: a flat chain grows one level
// per operator although the parser loops over it. That is why the height is checked here too.
ExprPtr Parser::binary(Op op, ExprPtr a, ExprPtr b) const {
  auto e = std::make_unique<Expr>();
  e->kind = ExprKind::Binary;
  e->op = op;
  e->begin = a->begin;
  e->end = b->end;
  e->height = 1 + std::max(a->height, b->height);
  e->args.push_back(std::move(a));
  e->args.push_back(std::move(b));
  check_height(*e);
  return e;
}

// Call it once the closing token is consumed and the children are attached, since it takes the end
// from last_end() and the height from the children. It may run again after a node is widened, as
// atom does for EXISTS(...).
void Parser::finish(Expr& e) const {
  e.end = last_end();
  int h = std::max({height_of(e.where), height_of(e.projection), e.pattern ? pattern_height(*e.pattern) : 0});
  for (const ExprPtr& a : e.args) h = std::max(h, height_of(a));
  e.height = 1 + h;
  check_height(e);
}

// Limits the height of the finished tree, which the Depth guards on recursive calls don't measure:
// a.b.c.d is built in a loop yet nests one level per dot. A height equal to kMaxHeight still
// passes.
void Parser::check_height(const Expr& e) const {
  if (e.height > kMaxHeight)
    fail_at(e.begin, "Invalid input: the expression is nested too deeply (more than " + std::to_string(kMaxHeight) +
                         " levels of operators, properties or subscripts)");
}

// Entry point for a full expression. Parentheses, list items, subscripts and call arguments all
// come back here, so the guard is held for the whole nested descent.
ExprPtr Parser::expression() {
  Depth guard(*this);
  return or_expr();
}

// Each level reads its tighter-binding neighbour first and then folds to the left, so a OR b XOR c
// AND d becomes Or(a, Xor(b, And(c, d))).
ExprPtr Parser::or_expr() {
  auto e = xor_expr();
  while (accept_word("OR")) e = binary(Op::Or, std::move(e), xor_expr());
  return e;
}

ExprPtr Parser::xor_expr() {
  auto e = and_expr();
  while (accept_word("XOR")) e = binary(Op::Xor, std::move(e), and_expr());
  return e;
}

ExprPtr Parser::and_expr() {
  auto e = not_expr();
  while (accept_word("AND")) e = binary(Op::And, std::move(e), not_expr());
  return e;
}

// NOT takes the whole comparison to its right: NOT a = b is Not(a = b). It calls itself for NOT
// NOT a without passing through expression(), hence its own guard.
ExprPtr Parser::not_expr() {
  Depth guard(*this);
  if (is_word("NOT")) {
    size_t b = next().offset;
    auto inner = not_expr();
    auto e = make(ExprKind::Unary, b);
    e->op = Op::Not;
    e->args.push_back(std::move(inner));
    finish(*e);
    return e;
  }
  return comparison();
}

// Without an operator the bare operand is returned. For a < b < c the first pass stores a < b in
// result, b is then read a second time as the new left side, and the second pass gives And(a < b,
// b < c).
ExprPtr Parser::comparison() {
  // a < b < c means a < b AND b < c.
  ExprPtr result;
  ExprPtr left = predicate_expr();
  while (true) {
    Op op = Op::None;
    if (is_sym("="))
      op = Op::Eq;
    else if (is_sym("<>") || is_sym("!="))
      op = Op::Neq;
    else if (is_sym("<"))
      op = Op::Lt;
    else if (is_sym("<="))
      op = Op::Le;
    else if (is_sym(">"))
      op = Op::Gt;
    else if (is_sym(">="))
      op = Op::Ge;
    else if (is_sym("=~"))
      throw_not_supported("The regular expression operator =~");
    if (op == Op::None) break;
    next();
    // The right operand is about to be moved into its comparison, which becomes its sole owner.
    // Its start is kept so that a chain can parse the same tokens again instead of copying the
    // tree.
    size_t right_start = i_;
    auto right = predicate_expr();
    auto cmp = binary(op, std::move(left), std::move(right));
    result = result ? binary(Op::And, std::move(result), std::move(cmp)) : std::move(cmp);
    if (!(is_sym("=") || is_sym("<>") || is_sym("!=") || is_sym("<") || is_sym("<=") || is_sym(">") || is_sym(">=")))
      break;
    // A chain goes on: its middle operand is also the left side of the next comparison.
    size_t save = i_;
    // Going back and forth leaves the cursor on the operator that continues the chain. Parameters
    // inside the operand are recorded twice by this, which statement() evens out when it removes
    // duplicates.
    i_ = right_start;
    left = predicate_expr();
    i_ = save;
  }
  // Once a comparison was built, left has been moved from, so result must be preferred.
  return result ? std::move(result) : std::move(left);
}

// Predicates are applied left to right, so a IN b IS NULL means (a IN b) IS NULL. Right operands
// are read by additive(), so x IN xs + ys adds the lists first.
ExprPtr Parser::predicate_expr() {
  auto e = additive();
  while (true) {
    if (is_word("IS")) {
      // The start must be saved before e is moved into the new node.
      size_t b = e->begin;
      next();
      bool neg = accept_word("NOT");
      if (!accept_word("NULL")) fail("'NULL'");
      auto n = make(ExprKind::IsNull, b);
      n->negated = neg;
      n->args.push_back(std::move(e));
      finish(*n);
      e = std::move(n);
    } else if (is_word("IN")) {
      next();
      e = binary(Op::In, std::move(e), additive());
    } else if (is_word("CONTAINS")) {
      next();
      e = binary(Op::Contains, std::move(e), additive());
    } else if (is_word("STARTS") && is_word("WITH", 1)) {
      // Both words were matched by lookahead, so both are consumed. STARTS without WITH is left in
      // place for the caller.
      next();
      next();
      e = binary(Op::StartsWith, std::move(e), additive());
    } else if (is_word("ENDS") && is_word("WITH", 1)) {
      next();
      next();
      e = binary(Op::EndsWith, std::move(e), additive());
    } else {
      return e;
    }
  }
}

// Looping keeps subtraction left-associative: a - b - c is (a - b) - c. The sign is taken here
// before unary() can see it, so a -1 is a subtraction and not a followed by a negative literal.
ExprPtr Parser::additive() {
  auto e = multiplicative();
  while (true) {
    if (is_sym("+")) {
      next();
      e = binary(Op::Add, std::move(e), multiplicative());
    } else if (is_sym("-")) {
      next();
      e = binary(Op::Sub, std::move(e), multiplicative());
    } else {
      return e;
    }
  }
}

ExprPtr Parser::multiplicative() {
  auto e = power();
  while (true) {
    // One operator is handled per pass, so a / b * c becomes (a / b) * c.
    Op op = is_sym("*") ? Op::Mul : is_sym("/") ? Op::Div : is_sym("%") ? Op::Mod : Op::None;
    if (op == Op::None) return e;
    next();
    e = binary(op, std::move(e), power());
  }
}

// Powers group to the left, so 2 ^ 3 ^ 2 is (2 ^ 3) ^ 2 = 64, not 512. A sign binds tighter than
// ^, so -2 ^ 2 is (-2) ^ 2.
ExprPtr Parser::power() {
  auto e = unary();
  while (accept_sym("^")) e = binary(Op::Pow, std::move(e), unary());
  return e;
}

ExprPtr Parser::unary() {
  Depth guard(*this);
  if (is_sym("-") || is_sym("+")) {
    bool neg = is_sym("-");
    size_t b = next().offset;
    // Fold a negative number literal so that -9223372036854775808 stays an integer.
    if (neg && peek().kind == TokenKind::Integer && !is_sym(".", 1) && !is_sym("[", 1)) {
      const Token& t = next();
      auto e = make(ExprKind::Literal, b);
      // A token value of INT64_MIN marks the magnitude that fits only with a minus sign. Negating
      // it would overflow, so it is used as it stands, while 5 becomes -5.
      e->literal = Value(t.int_value == INT64_MIN ? INT64_MIN : -t.int_value);
      finish(*e);
      return e;
    }
    // The sign applies to what follows including its postfix parts, so -n.x is Neg(n.x). The
    // recursion allows - -x and is covered by the guard above.
    auto inner = unary();
    auto e = make(ExprKind::Unary, b);
    e->op = neg ? Op::Neg : Op::Plus;
    e->args.push_back(std::move(inner));
    finish(*e);
    return e;
  }
  return postfix();
}

// Wraps the atom once per suffix, so n.tags[0] is a Subscript around a Property. Label checks and
// map projections need e to be a bare Variable still; after a property access a ':' or '{' is left
// for the caller.
ExprPtr Parser::postfix() {
  auto e = atom();
  while (true) {
    if (is_sym(".")) {
      next();
      std::string key = name("a property key name");
      auto p = make(ExprKind::Property, e->begin);
      p->name = key;
      p->args.push_back(std::move(e));
      finish(*p);
      e = std::move(p);
    } else if (is_sym("[")) {
      next();
      ExprPtr from, to;
      // A missing bound stays null: [..3] has no from, [1..] has no to. Without '..' an index is
      // required, so a Subscript never gets a null argument.
      if (!is_sym("..")) from = expression();
      if (accept_sym("..")) {
        if (!is_sym("]")) to = expression();
        expect_sym("]");
        auto s = make(ExprKind::Slice, e->begin);
        s->args.push_back(std::move(e));
        // A Slice has three arguments in fixed order, value, from and to, with null for an open
        // bound.
        s->args.push_back(std::move(from));
        s->args.push_back(std::move(to));
        finish(*s);
        e = std::move(s);
        continue;
      }
      expect_sym("]");
      auto s = make(ExprKind::Subscript, e->begin);
      s->args.push_back(std::move(e));
      s->args.push_back(std::move(from));
      finish(*s);
      e = std::move(s);
    } else if (is_sym(":") && e->kind == ExprKind::Variable) {
      // n:A:B yields one node with the keys A and B, not two nested checks.
      auto l = make(ExprKind::LabelCheck, e->begin);
      while (accept_sym(":")) l->keys.push_back(name("a label name"));
      l->args.push_back(std::move(e));
      finish(*l);
      e = std::move(l);
    } else if (is_sym("{") && e->kind == ExprKind::Variable) {
      next();
      auto m = make(ExprKind::MapProjection, e->begin);
      // args[0] is the projected variable, so keys[i] belongs to args[i + 1]. The branches below
      // must push one key and one argument per entry to keep that pairing.
      m->args.push_back(std::move(e));
      if (!is_sym("}")) {
        do {
          if (accept_sym(".")) {
            if (accept_sym("*"))
              m->keys.push_back("*");
            else
              m->keys.push_back(name("a property key name"));
            // Entries like .name and .* have no expression of their own; the null holds their
            // place.
            m->args.push_back(nullptr);
          } else if (is_name() && is_sym(":", 1)) {
            m->keys.push_back(next().text);
            next();
            m->args.push_back(expression());
          } else {
            // A bare x is short for x: x. The key is copied from v before v is moved.
            auto v = make(ExprKind::Variable, peek().offset);
            v->name = name("a property selector");
            finish(*v);
            m->keys.push_back(v->name);
            m->args.push_back(std::move(v));
          }
        } while (accept_sym(","));
      }
      expect_sym("}");
      finish(*m);
      e = std::move(m);
    } else {
      return e;
    }
  }
}

// The reference t stays valid while the cursor moves, because the token array isn't changed. The
// saved offset b is passed to helpers that start after the first token was consumed.
ExprPtr Parser::atom() {
  const Token& t = peek();
  size_t b = t.offset;
  switch (t.kind) {
    case TokenKind::Integer: {
      // Such a number is valid only directly after a minus sign, where unary() folds it before
      // atom sees it.
      if (t.int_value == INT64_MIN) fail_at(b, "integer is too large: " + t.text);
      auto e = make(ExprKind::Literal, b);
      e->literal = Value(next().int_value);
      finish(*e);
      return e;
    }
    case TokenKind::Float: {
      auto e = make(ExprKind::Literal, b);
      e->literal = Value(next().float_value);
      finish(*e);
      return e;
    }
    case TokenKind::String: {
      auto e = make(ExprKind::Literal, b);
      e->literal = Value(next().text);
      finish(*e);
      return e;
    }
    case TokenKind::Parameter: {
      auto e = make(ExprKind::Parameter, b);
      e->name = next().text;
      if (parameters_) parameters_->push_back(e->name);
      finish(*e);
      return e;
    }
    case TokenKind::QuotedName: {
      auto e = make(ExprKind::Variable, b);
      // Quoted names skip the reserved-word test, so a quoted MATCH can be a variable.
      e->name = next().text;
      finish(*e);
      return e;
    }
    case TokenKind::Symbol:
      if (t.text == "(") {
        // A pattern and a parenthesised expression both begin with '(', so the pattern is tried
        // first. On null the cursor is back on '('.
        if (auto p = try_pattern_predicate()) return p;
        next();
        auto inner = expression();
        expect_sym(")");
        // Parentheses leave no node behind. Grouping survives because the inner tree is complete:
        // in (a < b) < c the inner comparison is one operand, not part of a chain.
        return inner;
      }
      if (t.text == "[") {
        next();
        return list_or_comprehension(b);
      }
      if (t.text == "{") return map_literal();
      fail("an expression");
    case TokenKind::Word: {
      if (is_word("TRUE") || is_word("FALSE") || is_word("NULL")) {
        // NULL assigns nothing and relies on the default value of the literal.
        auto e = make(ExprKind::Literal, b);
        if (is_word("TRUE"))
          e->literal = Value(true);
        else if (is_word("FALSE"))
          e->literal = Value(false);
        next();
        finish(*e);
        return e;
      }
      if (is_word("CASE")) {
        next();
        return case_expr(b);
      }
      if ((is_word("ALL") || is_word("ANY") || is_word("NONE") || is_word("SINGLE")) && is_sym("(", 1) && is_name(2) &&
          is_word("IN", 3)) {
        // The four-token lookahead keeps any(x) an ordinary call and any an ordinary variable.
        // Here WHERE is mandatory, unlike in a list comprehension.
        auto e = make(ExprKind::Quantifier, b);
        e->name = next().text;
        next();
        e->keys.push_back(next().text);
        next();  // IN
        e->args.push_back(expression());
        if (!accept_word("WHERE")) fail("'WHERE'");
        e->where = expression();
        expect_sym(")");
        finish(*e);
        return e;
      }
      if (is_word("REDUCE") && is_sym("(", 1) && is_name(2) && is_sym("=", 3)) {
        // For reduce(s = 0, x IN xs | s + x): keys are s and x, args are 0 and xs, and projection
        // is s + x.
        auto e = make(ExprKind::Reduce, b);
        next();
        next();
        e->keys.push_back(next().text);  // accumulator
        next();
        e->args.push_back(expression());
        expect_sym(",");
        e->keys.push_back(name("a variable name"));
        expect_word("IN");
        e->args.push_back(expression());
        expect_sym("|");
        e->projection = expression();
        expect_sym(")");
        finish(*e);
        return e;
      }
      if (is_word("EXISTS") && is_sym("{", 1)) throw_not_supported("EXISTS subqueries");
      if (is_word("COUNT") && is_sym("{", 1)) throw_not_supported("COUNT subqueries");
      if (is_word("EXISTS") && is_sym("(", 1)) {
        size_t save = i_;
        next();
        next();
        if (auto p = try_pattern_predicate()) {
          expect_sym(")");
          // EXISTS gets no node of its own. The predicate is widened to start at the word, and
          // finish() runs again to take in the closing parenthesis.
          p->begin = b;
          finish(*p);
          return p;
        }
        // The argument is no pattern, as in exists(n.x), so go back to the word itself and let the
        // call path read it.
        i_ = save;
      }
      // A function call: name or namespace.name followed by '('.
      size_t k = 0;
      while (is_name(k) && is_sym(".", k + 1)) k += 2;
      // k has skipped the name-and-dot pairs: a.b.c( stops at k = 4 with '(' at 5 and is a call.
      // n.name stops at 2 without '(', so n is a variable and postfix() takes the rest.
      if (is_name(k) && is_sym("(", k + 1)) return function_call(b);
      if (reserved(t.text)) fail("an expression");
      auto e = make(ExprKind::Variable, b);
      e->name = next().text;
      finish(*e);
      return e;
    }
    case TokenKind::End: fail("an expression");
  }
  fail("an expression");
}

// args holds the optional subject, then WHEN/THEN pairs, then the optional ELSE value; has_subject
// and has_else tell how to split them. CASE x WHEN 1 THEN 2 ELSE 3 END gives four arguments.
ExprPtr Parser::case_expr(size_t b) {
  auto e = make(ExprKind::Case, b);
  if (!is_word("WHEN")) {
    e->has_subject = true;
    e->args.push_back(expression());
  }
  if (!is_word("WHEN")) fail("'WHEN'");
  while (accept_word("WHEN")) {
    e->args.push_back(expression());
    expect_word("THEN");
    e->args.push_back(expression());
  }
  if (accept_word("ELSE")) {
    e->has_else = true;
    e->args.push_back(expression());
  }
  expect_word("END");
  finish(*e);
  return e;
}

// The '[' is already consumed. A name followed by IN always means a comprehension, even without
// WHERE or '|', so a list holding that test needs parentheses: [(x IN xs)].
ExprPtr Parser::list_or_comprehension(size_t b) {
  if (is_name() && is_word("IN", 1)) {
    auto e = make(ExprKind::ListComprehension, b);
    e->name = next().text;
    next();
    e->args.push_back(expression());
    if (accept_word("WHERE")) e->where = expression();
    if (accept_sym("|")) e->projection = expression();
    expect_sym("]");
    finish(*e);
    return e;
  }
  if (is_sym("(")) {
    size_t save = i_;
    if (auto p = try_pattern_predicate()) {
      if (is_sym("|") || is_word("WHERE")) throw_not_supported("Pattern comprehension");
      // The pattern was read only to look at the token after it. It is dropped and the list below
      // parses it again as an element.
      i_ = save;
    }
  }
  auto e = make(ExprKind::ListLiteral, b);
  if (!accept_sym("]")) {
    do {
      e->args.push_back(expression());
    } while (accept_sym(","));
    expect_sym("]");
  }
  finish(*e);
  return e;
}

// keys[i] belongs to args[i]. Repeated keys are kept in source order, not merged. Patterns use
// this for their property maps too.
ExprPtr Parser::map_literal() {
  size_t b = peek().offset;
  expect_sym("{");
  auto e = make(ExprKind::MapLiteral, b);
  if (!accept_sym("}")) {
    do {
      if (peek().kind == TokenKind::String) {
        e->keys.push_back(next().text);
      } else {
        e->keys.push_back(name("a map key"));
      }
      expect_sym(":");
      e->args.push_back(expression());
    } while (accept_sym(","));
    expect_sym("}");
  }
  finish(*e);
  return e;
}

ExprPtr Parser::function_call(size_t b) {
  std::string fname = next().text;
  while (accept_sym(".")) fname += "." + next().text;
  expect_sym("(");
  // '*' is no expression, so count(*) is recognised before arguments are read. Its name is stored
  // in lower case, while other function names keep the spelling of the query.
  if (iequals(fname, "count") && is_sym("*") && is_sym(")", 1)) {
    next();
    next();
    auto e = make(ExprKind::CountStar, b);
    e->name = "count";
    finish(*e);
    return e;
  }
  auto e = make(ExprKind::Function, b);
  e->name = fname;
  // Accepted for whatever function name precedes it; the parser doesn't check that the function
  // aggregates.
  if (accept_word("DISTINCT")) e->distinct = true;
  if (!accept_sym(")")) {
    do {
      e->args.push_back(expression());
    } while (accept_sym(","));
    expect_sym(")");
  }
  finish(*e);
  return e;
}

// `(a)-[:T]->(b)` standing as a boolean. Returns null (cursor unchanged) when the tokens are
// not a relationship pattern, so that `(expr)` is read as a parenthesised expression.
ExprPtr Parser::try_pattern_predicate() {
  size_t save = i_;
  size_t b = peek().offset;
  // Even in its optional mode node_pattern() can throw from inside labels or maps, and chain()
  // throws on a mismatch. Catching that lets the caller try its other reading and report errors
  // from there.
  try {
    ast::NodePattern first;
    if (!node_pattern(first, false)) {
      i_ = save;
      return nullptr;
    }
    // (a) alone is also a variable in parentheses, so a dash or '<-' must follow. (a) - 1 passes
    // this test, but chain() then misses the second '-' and throws, and the text is read as a
    // subtraction.
    if (!(is_sym("-") || (is_sym("<") && is_sym("-", 1)))) {
      i_ = save;
      return nullptr;
    }
    auto part = std::make_shared<ast::PatternPart>();
    part->nodes.push_back(std::move(first));
    chain(*part);
    if (part->rels.empty()) {
      i_ = save;
      return nullptr;
    }
    auto e = make(ExprKind::PatternPredicate, b);
    e->pattern = std::move(part);
    finish(*e);
    return e;
  } catch (const CypherError&) {
    i_ = save;
    return nullptr;
  }
}

}  // namespace velmora::graphd::parsing
