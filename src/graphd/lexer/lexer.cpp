#include "graphd/lexer/lexer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "graphd/common/value_ops.h"
#include "graphd/cypher_error.h"

namespace velmora::graphd {

std::string describe_position(std::string_view text, size_t offset) {
  if (offset > text.size()) offset = text.size();
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  size_t line_end = text.find('\n', line_start);
  if (line_end == std::string_view::npos) line_end = text.size();
  size_t column = offset - line_start + 1;
  std::string out =
      "(line " + std::to_string(line) + ", column " + std::to_string(column) + " (offset: " + std::to_string(offset) +
      "))\n\"" + std::string(text.substr(line_start, line_end - line_start)) + "\"\n" + std::string(column, ' ') + "^";
  return out;
}

void throw_syntax_error(std::string_view text, size_t offset, const std::string& what) {
  throw CypherError(codes::kSyntaxError, what + " " + describe_position(text, offset));
}

namespace {

bool is_ident_start(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool is_ident_char(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  std::vector<Token> run() {
    std::vector<Token> out;
    while (true) {
      out.push_back(next_token());
      visit_elements(1);
      if (out.back().kind == TokenKind::End) return out;
    }
  }

  StatementExtent extent() {
    try {
      while (true) {
        const Token t = next_token();
        if (t.kind == TokenKind::End) return {StatementExtent::End::Text, s_.size()};
        if (t.kind == TokenKind::Symbol && t.text == ";") return {StatementExtent::End::Semicolon, t.end_offset};
      }
    } catch (const CypherError&) {
      if (ran_out_) return {StatementExtent::End::InsideToken, s_.size()};
      throw;
    }
  }

 private:
  Token next_token() {
    skip_blank();
    Token t;
    t.offset = i_;
    if (i_ >= s_.size()) {
      t.kind = TokenKind::End;
      t.end_offset = i_;
      return t;
    }
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (is_ident_start(c)) {
      size_t b = i_;
      while (i_ < s_.size() && is_ident_char(static_cast<unsigned char>(s_[i_]))) ++i_;
      t.kind = TokenKind::Word;
      t.text = std::string(s_.substr(b, i_ - b));
    } else if (c == '`') {
      t.kind = TokenKind::QuotedName;
      t.text = quoted_name();
    } else if (std::isdigit(c) ||
               (c == '.' && i_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_ + 1])))) {
      number(t);
    } else if (c == '\'' || c == '"') {
      t.kind = TokenKind::String;
      t.text = string_literal();
    } else if (c == '$') {
      ++i_;
      t.kind = TokenKind::Parameter;
      if (i_ < s_.size() && s_[i_] == '`') {
        t.text = quoted_name();
      } else {
        size_t b = i_;
        while (i_ < s_.size() && is_ident_char(static_cast<unsigned char>(s_[i_]))) ++i_;
        if (b == i_) throw_syntax_error(s_, b, "Invalid input '$': expected a parameter name");
        t.text = std::string(s_.substr(b, i_ - b));
      }
    } else {
      symbol(t);
    }
    t.end_offset = i_;
    return t;
  }

  // Marks an error as caused by the text ending, before it is thrown.
  void ran_out() { ran_out_ = true; }

  void skip_blank() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++i_;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
        size_t close = s_.find("*/", i_ + 2);
        if (close == std::string_view::npos) {
          ran_out();
          throw_syntax_error(s_, i_, "Failed to parse comment: missing '*/'");
        }
        i_ = close + 2;
      } else {
        return;
      }
    }
  }

  std::string quoted_name() {
    size_t start = i_++;
    std::string out;
    while (true) {
      if (i_ >= s_.size()) {
        ran_out();
        throw_syntax_error(s_, start, "Invalid input '`': missing closing back-quote");
      }
      if (s_[i_] == '`') {
        if (i_ + 1 < s_.size() && s_[i_ + 1] == '`') {
          out += '`';
          i_ += 2;
          continue;
        }
        ++i_;
        break;
      }
      out += s_[i_++];
    }
    if (out.empty()) throw_syntax_error(s_, start, "Invalid input '``': a name cannot be empty");
    return out;
  }

  std::string string_literal() {
    size_t start = i_;
    char quote = s_[i_++];
    std::string out;
    while (true) {
      if (i_ >= s_.size()) {
        ran_out();
        throw_syntax_error(
            s_, start, "Failed to parse string literal. The query must contain an even number of non-escaped quotes.");
      }
      // A run of plain characters is copied at once, and a long one ticks the statement's clock.
      const size_t plain_end = std::min(s_.find_first_of(quote == '\'' ? "'\\" : "\"\\", i_), s_.size());
      if (plain_end > i_) {
        out.append(s_.substr(i_, plain_end - i_));
        visit_elements((plain_end - i_) / 64);
        i_ = plain_end;
        continue;
      }
      char c = s_[i_++];
      if (c == quote) break;
      if (i_ >= s_.size()) {
        ran_out();
        throw_syntax_error(s_, i_, "Invalid input: unterminated escape");
      }
      char e = s_[i_++];
      switch (e) {
        case '\\': out += '\\'; break;
        case '\'': out += '\''; break;
        case '"': out += '"'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u':
        case 'U': {
          int len = e == 'u' ? 4 : 8;
          if (i_ + len > s_.size()) {
            ran_out();
            throw_syntax_error(s_, i_ - 2, "Invalid input: bad unicode escape");
          }
          uint32_t cp = 0;
          for (int k = 0; k < len; ++k) {
            char h = s_[i_ + k];
            int v = std::isdigit(static_cast<unsigned char>(h)) ? h - '0'
                    : (h >= 'a' && h <= 'f')                    ? h - 'a' + 10
                    : (h >= 'A' && h <= 'F')                    ? h - 'A' + 10
                                                                : -1;
            if (v < 0) throw_syntax_error(s_, i_ - 2, "Invalid input: bad unicode escape");
            cp = cp * 16 + static_cast<uint32_t>(v);
          }
          i_ += len;
          append_utf8(out, cp);
          break;
        }
        default: throw_syntax_error(s_, i_ - 2, std::string("Invalid input '\\") + e + "': unknown escape sequence");
      }
    }
    return out;
  }

  void number(Token& t) {
    size_t b = i_;
    if (s_[i_] == '0' && i_ + 1 < s_.size() &&
        (s_[i_ + 1] == 'x' || s_[i_ + 1] == 'X' || s_[i_ + 1] == 'o' || s_[i_ + 1] == 'O')) {
      int base = (s_[i_ + 1] == 'x' || s_[i_ + 1] == 'X') ? 16 : 8;
      i_ += 2;
      size_t db = i_;
      while (i_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
      std::string digits(s_.substr(db, i_ - db));
      errno = 0;
      char* endp = nullptr;
      unsigned long long v = std::strtoull(digits.c_str(), &endp, base);
      // 2^63 itself is let through (as INT64_MIN) for the parser: only `-` before it is valid.
      if (digits.empty() || *endp != '\0' || errno == ERANGE || v > 9223372036854775808ULL)
        throw_syntax_error(
            s_, b, "Invalid input '" + std::string(s_.substr(b, i_ - b)) + "': integer is too large or malformed");
      t.kind = TokenKind::Integer;
      t.int_value = static_cast<int64_t>(v);
      t.text = std::string(s_.substr(b, i_ - b));
      return;
    }
    bool is_float = false;
    while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    if (i_ + 1 < s_.size() && s_[i_] == '.' && std::isdigit(static_cast<unsigned char>(s_[i_ + 1]))) {
      is_float = true;
      ++i_;
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      size_t save = i_++;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) {
        is_float = true;
        while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
      } else {
        i_ = save;
      }
    }
    if (i_ < s_.size() && is_ident_start(static_cast<unsigned char>(s_[i_])))
      throw_syntax_error(s_, b, "Invalid input '" + std::string(s_.substr(b, i_ - b + 1)) + "': expected a number");
    t.text = std::string(s_.substr(b, i_ - b));
    errno = 0;
    if (is_float) {
      t.kind = TokenKind::Float;
      t.float_value = std::strtod(t.text.c_str(), nullptr);
    } else {
      t.kind = TokenKind::Integer;
      char* endp = nullptr;
      unsigned long long v = std::strtoull(t.text.c_str(), &endp, 10);
      // 2^63 itself is let through (as INT64_MIN) for the parser: only `-` before it is valid.
      if (errno == ERANGE || v > 9223372036854775808ULL) throw_syntax_error(s_, b, "integer is too large: " + t.text);
      t.int_value = static_cast<int64_t>(v);
    }
  }

  void symbol(Token& t) {
    static const char* kTwo[] = {"<>", "<=", ">=", "!=", "=~", "..", "+=", "||"};
    t.kind = TokenKind::Symbol;
    if (i_ + 1 < s_.size()) {
      for (const char* two : kTwo) {
        if (s_[i_] == two[0] && s_[i_ + 1] == two[1]) {
          t.text = two;
          i_ += 2;
          return;
        }
      }
    }
    char c = s_[i_];
    static const std::string kOne = "()[]{},.:|;+-*/%^=<>!";
    if (kOne.find(c) == std::string::npos) throw_syntax_error(s_, i_, std::string("Invalid input '") + c + "'");
    t.text = std::string(1, c);
    ++i_;
  }

  std::string_view s_;
  size_t i_ = 0;
  bool ran_out_ = false;
};

}  // namespace

std::vector<Token> tokenize(std::string_view text) { return Lexer(text).run(); }

StatementExtent statement_extent(std::string_view text) { return Lexer(text).extent(); }

}  // namespace velmora::graphd
