/*
 * Turns the text of one statement into a syntax tree. The text is tokenized up front, and a single
 * Parser then walks the token array with the cursor i_, which the grammar code saves and resets
 * when it has to back up. The accept helpers move the cursor only on a match, and the expect
 * helpers throw instead of returning false. statement() sets the parameter list before parsing
 * starts, since expressions and patterns append to it, and at the end requires that no tokens
 * remain.
 */
#include "graphd/parser/parser.h"

#include <algorithm>
#include <cctype>

#include "graphd/common/value_ops.h"
#include "graphd/cypher_error.h"
#include "graphd/lexer/lexer.h"
#include "graphd/parser/parser_state.h"

namespace velmora::graphd {

void throw_not_supported(const std::string& what) {
  throw CypherError(codes::kNotSupported, what + " is not supported by velmora-graphd");
}

std::unique_ptr<ast::Statement> parse_statement(std::string_view text) {
  parsing::Parser p(text, tokenize(text));
  return p.statement();
}

namespace parsing {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Lookahead past the end yields the last token, so callers can test several tokens ahead without a
// bounds check. The array must not be empty, or size() - 1 would wrap around.
const Token& Parser::peek(size_t k) const {
  size_t j = std::min(i_ + k, toks_.size() - 1);
  return toks_[j];
}

// Returns the token that was current before the move. On the last token the cursor stays put.
const Token& Parser::next() {
  const Token& t = toks_[i_];
  if (i_ + 1 < toks_.size())
    ++i_;
  else
    i_ = toks_.size() - 1;
  return t;
}

// Quoted names have another kind, so they never match a keyword.
bool Parser::is_word(const char* kw, size_t k) const {
  const Token& t = peek(k);
  return t.kind == TokenKind::Word && iequals(t.text, kw);
}

bool Parser::accept_word(const char* kw) {
  if (!is_word(kw)) return false;
  next();
  return true;
}

void Parser::expect_word(const char* kw) {
  if (!accept_word(kw)) fail(std::string("'") + kw + "'");
}

bool Parser::is_sym(const char* s, size_t k) const {
  const Token& t = peek(k);
  return t.kind == TokenKind::Symbol && t.text == s;
}

bool Parser::accept_sym(const char* s) {
  if (!is_sym(s)) return false;
  next();
  return true;
}

void Parser::expect_sym(const char* s) {
  if (!accept_sym(s)) fail(std::string("'") + s + "'");
}

// Keywords are Words too, which is why n.order works as a property access.
bool Parser::is_name(size_t k) const {
  auto kind = peek(k).kind;
  return kind == TokenKind::Word || kind == TokenKind::QuotedName;
}

std::string Parser::name(const char* what) {
  if (!is_name()) fail(what);
  return next().text;
}

void Parser::fail(const std::string& expected) const {
  const Token& t = peek();
  std::string shown = t.kind == TokenKind::End ? "" : std::string(text_.substr(t.offset, t.end_offset - t.offset));
  throw_syntax_error(text_, t.offset, "Invalid input '" + shown + "': expected " + expected);
}

void Parser::fail_at(size_t offset, const std::string& message) const { throw_syntax_error(text_, offset, message); }

ast::ExprPtr Parser::make(ast::ExprKind kind, size_t begin) const {
  // Each node of the tree ticks the statement's clock: a long text is read within its time-out.
  visit_elements(1);
  auto e = std::make_unique<ast::Expr>();
  e->kind = kind;
  e->begin = begin;
  return e;
}

std::unique_ptr<ast::Statement> Parser::statement() {
  auto st = std::make_unique<ast::Statement>();
  parameters_ = &st->parameters;
  if (is_word("EXPLAIN") || is_word("PROFILE")) throw_not_supported(peek().text);
  if (is_word("USE")) throw_not_supported("USE");
  if (at_schema_command()) {
    schema_command(st->schema);
  } else {
    st->clauses = clauses(false);
    while (accept_word("UNION")) {
      ast::UnionPart part;
      part.all = accept_word("ALL");
      part.clauses = clauses(false);
      st->unions.push_back(std::move(part));
    }
  }
  accept_sym(";");
  if (peek().kind != TokenKind::End) {
    if (!st->clauses.empty() || st->schema.kind != ast::SchemaKind::None) {
      // Something was consumed before this point, so i_ - 1 is valid. RETURN 1; RETURN 2 gets this
      // message, RETURN 1 2 the general one.
      if (toks_[i_ - 1].kind == TokenKind::Symbol && toks_[i_ - 1].text == ";")
        throw CypherError(codes::kSyntaxError, "Expected exactly one statement per query but got more");
    }
    fail("a clause or the end of the statement");
  }
  // unique() drops only neighbouring duplicates, so the names are sorted first. Repeats come from
  // reuse in the query and from tokens parsed twice.
  std::sort(st->parameters.begin(), st->parameters.end());
  st->parameters.erase(std::unique(st->parameters.begin(), st->parameters.end()), st->parameters.end());
  return st;
}

}  // namespace parsing
}  // namespace velmora::graphd
