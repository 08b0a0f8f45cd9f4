// CREATE/DROP INDEX and CONSTRAINT, SHOW INDEXES/CONSTRAINTS.
#include "graphd/parser/parser.h"
#include "graphd/parser/parser_state.h"

namespace velmora::graphd::parsing {

// Looks ahead without moving the cursor. CREATE also starts an ordinary clause, so the following
// word decides: CREATE (n) is not a schema command. Unsupported forms are claimed as well, so that
// schema_command() can name them in its error.
bool Parser::at_schema_command() const {
  if (is_word("CREATE")) {
    for (const char* w : {"INDEX", "CONSTRAINT", "RANGE", "TEXT", "POINT", "FULLTEXT", "LOOKUP", "VECTOR", "BTREE"})
      if (is_word(w, 1)) return true;
    return is_word("OR", 1) && is_word("REPLACE", 2);
  }
  return is_word("DROP") || is_word("SHOW");
}

// Fills out for one command and stops after it; statement() rejects leftover tokens.
void Parser::schema_command(ast::SchemaCommand& out) {
  if (accept_word("SHOW")) {
    // These words are optional, taken in this order and not stored, so SHOW UNIQUE CONSTRAINTS and
    // SHOW CONSTRAINTS give the same command.
    accept_word("ALL");
    accept_word("RANGE");
    accept_word("UNIQUE");
    accept_word("UNIQUENESS");
    if (accept_word("INDEX") || accept_word("INDEXES"))
      out.kind = ast::SchemaKind::ShowIndexes;
    else if (accept_word("CONSTRAINT") || accept_word("CONSTRAINTS"))
      out.kind = ast::SchemaKind::ShowConstraints;
    else if (is_word("DATABASES") || is_word("DATABASE") || is_word("USERS") || is_word("PROCEDURES") ||
             is_word("FUNCTIONS"))
      throw_not_supported("SHOW " + peek().text);
    else
      fail("'INDEXES' or 'CONSTRAINTS'");
    if (is_word("YIELD") || is_word("WHERE")) throw_not_supported("SHOW ... YIELD/WHERE");
    return;
  }
  if (accept_word("DROP")) {
    if (accept_word("INDEX"))
      out.kind = ast::SchemaKind::DropIndex;
    else if (accept_word("CONSTRAINT"))
      out.kind = ast::SchemaKind::DropConstraint;
    else if (is_word("DATABASE") || is_word("USER") || is_word("ROLE"))
      throw_not_supported("DROP " + peek().text);
    else
      fail("'INDEX' or 'CONSTRAINT'");
    // Must precede name(), which accepts any word and would take ON as the index name.
    if (is_word("ON")) throw_not_supported("DROP INDEX ON");
    out.name = name("an index or constraint name");
    if (accept_word("IF")) {
      expect_word("EXISTS");
      out.if_exists = true;
    }
    return;
  }
  expect_word("CREATE");
  if (is_word("OR")) throw_not_supported("CREATE OR REPLACE");
  for (const char* w : {"TEXT", "POINT", "FULLTEXT", "LOOKUP", "VECTOR", "BTREE"})
    if (is_word(w)) throw_not_supported(std::string(w) + " indexes");
  bool is_constraint = false;
  if (accept_word("RANGE")) {
    expect_word("INDEX");
  } else if (accept_word("CONSTRAINT")) {
    is_constraint = true;
  } else {
    expect_word("INDEX");
  }
  out.kind = is_constraint ? ast::SchemaKind::CreateConstraint : ast::SchemaKind::CreateIndex;
  if (is_word("ON")) fail("'FOR' (the ON :Label(property) form was removed in Neo4j 5)");
  // The name is optional. FOR or IF NOT at this point means there is none, while IF without NOT is
  // itself read as a name.
  if (!is_word("FOR") && !(is_word("IF") && is_word("NOT", 1))) out.name = name("a name");
  if (accept_word("IF")) {
    expect_word("NOT");
    expect_word("EXISTS");
    out.if_not_exists = true;
  }
  if (is_word("ON") || is_word("ASSERT")) fail("'FOR'");
  expect_word("FOR");
  expect_sym("(");
  // An empty node can only begin a relationship form such as ()-[r:T]-(), so it gets its own
  // message.
  if (is_sym(")")) throw_not_supported("Relationship indexes and constraints");
  std::string var = name("a variable name");
  expect_sym(":");
  out.label = name("a label name");
  expect_sym(")");
  if (is_sym("-") || is_sym("<")) throw_not_supported("Relationship indexes and constraints");
  // Reads the property of a constraint, with or without parentheses: n.x or (n.x). The variable
  // must match the one declared after FOR, including its case.
  auto property = [&] {
    bool paren = accept_sym("(");
    std::string v = name("a variable name");
    if (v != var) fail_at(peek().offset, "Variable `" + v + "` not defined");
    expect_sym(".");
    out.property = name("a property key name");
    if (is_sym(",")) throw_not_supported("Composite indexes and constraints");
    if (paren) expect_sym(")");
  };
  if (!is_constraint) {
    expect_word("ON");
    if (is_word("EACH")) throw_not_supported("Full-text indexes");
    // Unlike the constraint form, an index requires the parentheses around its property.
    expect_sym("(");
    std::string v = name("a variable name");
    if (v != var) fail_at(peek().offset, "Variable `" + v + "` not defined");
    expect_sym(".");
    out.property = name("a property key name");
    if (is_sym(",")) throw_not_supported("Composite indexes");
    expect_sym(")");
  } else {
    expect_word("REQUIRE");
    property();
    expect_word("IS");
    // Known constraint kinds are told apart from a typo: IS NOT NULL is reported as unsupported,
    // IS UNIQ as a syntax error.
    if (is_word("NOT") || is_word("NODE") || is_word("KEY") || is_sym("::") || is_sym(":") || is_word("TYPED"))
      throw_not_supported("Constraints other than uniqueness");
    if (!accept_word("UNIQUE")) fail("'UNIQUE'");
  }
  if (is_word("OPTIONS")) throw_not_supported("Index OPTIONS");
}

}  // namespace velmora::graphd::parsing
