// The parser's cursor over the tokens, shared by the files of this stage (one per clause kind).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "graphd/lexer/token.h"
#include "graphd/parser/ast.h"

namespace velmora::graphd::parsing {

class Parser {
 public:
  Parser(std::string_view text, std::vector<Token> tokens) : text_(text), toks_(std::move(tokens)) {}

  std::unique_ptr<ast::Statement> statement();

  // parse_clauses.cpp
  std::vector<ast::ClausePtr> clauses(bool in_subquery);
  ast::ClausePtr clause();
  ast::ClausePtr match_clause(bool optional);
  ast::ClausePtr unwind_clause();
  ast::ClausePtr with_or_return(bool is_return);
  ast::ClausePtr create_clause();
  ast::ClausePtr merge_clause();
  ast::ClausePtr set_clause();
  ast::ClausePtr remove_clause();
  ast::ClausePtr delete_clause(bool detach);
  ast::ClausePtr foreach_clause();
  ast::ClausePtr call_clause();
  std::vector<ast::SetItem> set_items();

  // parse_schema.cpp
  bool at_schema_command() const;
  void schema_command(ast::SchemaCommand& out);

  // parse_pattern.cpp
  std::vector<ast::PatternPart> pattern();
  ast::PatternPart pattern_part();
  bool node_pattern(ast::NodePattern& out, bool must);
  bool rel_pattern(ast::RelPattern& out, bool must);
  void chain(ast::PatternPart& part);

  // parse_expression.cpp
  ast::ExprPtr expression();
  ast::ExprPtr or_expr();
  ast::ExprPtr xor_expr();
  ast::ExprPtr and_expr();
  ast::ExprPtr not_expr();
  ast::ExprPtr comparison();
  ast::ExprPtr predicate_expr();
  ast::ExprPtr additive();
  ast::ExprPtr multiplicative();
  ast::ExprPtr power();
  ast::ExprPtr unary();
  ast::ExprPtr postfix();
  ast::ExprPtr atom();
  ast::ExprPtr case_expr(size_t begin);
  ast::ExprPtr list_or_comprehension(size_t begin);
  ast::ExprPtr map_literal();
  ast::ExprPtr function_call(size_t begin);
  ast::ExprPtr try_pattern_predicate();

  // Cursor helpers (parser.cpp).
  const Token& peek(size_t k = 0) const;
  const Token& next();
  bool is_word(const char* kw, size_t k = 0) const;
  bool accept_word(const char* kw);
  void expect_word(const char* kw);
  bool is_sym(const char* s, size_t k = 0) const;
  bool accept_sym(const char* s);
  void expect_sym(const char* s);
  bool is_name(size_t k = 0) const;
  std::string name(const char* what);  // a word or a back-quoted name
  [[noreturn]] void fail(const std::string& expected) const;
  [[noreturn]] void fail_at(size_t offset, const std::string& message) const;
  size_t last_end() const { return i_ == 0 ? 0 : toks_[i_ - 1].end_offset; }
  ast::ExprPtr make(ast::ExprKind kind, size_t begin) const;
  // Closes e's source span and measures its height.
  void finish(ast::Expr& e) const;
  ast::ExprPtr binary(ast::Op op, ast::ExprPtr a, ast::ExprPtr b) const;

  // Nesting guard: deeply nested text must give an error, not exhaust the stack.
  struct Depth {
    Parser& p;
    explicit Depth(Parser& parser) : p(parser) {
      if (++p.depth_ > kMaxDepth) p.fail_at(p.peek().offset, "Invalid input: the statement is nested too deeply");
    }
    ~Depth() { --p.depth_; }
  };
  static constexpr int kMaxDepth = 256;
  int depth_ = 0;
  // Operator chains (a + b + ...) and postfix chains (a.b.c, a[0][0]) are read in loops but
  // build trees as tall as they are long, which every later stage walks recursively; their
  // height is bounded here instead.
  static constexpr int kMaxHeight = 1000;
  void check_height(const ast::Expr& e) const;

  std::string_view text_;
  std::vector<Token> toks_;
  size_t i_ = 0;
  std::vector<std::string>* parameters_ = nullptr;
};

bool iequals(std::string_view a, std::string_view b);

}  // namespace velmora::graphd::parsing
