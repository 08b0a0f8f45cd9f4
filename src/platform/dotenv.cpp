#include "platform/dotenv.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velmora::platform::dotenv {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }
bool is_newline(char c) { return c == '\n' || c == '\r'; }
bool is_space(char c) { return is_blank(c) || is_newline(c); }

// Raised inside one statement: the statement is dropped and reading goes on at the next line.
struct BadLine {};

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[pos_]; }

  void skip_whitespace_and_newlines() {
    while (!at_end() && is_space(s_[pos_])) ++pos_;
  }
  void skip_blanks() {
    while (!at_end() && is_blank(s_[pos_])) ++pos_;
  }

  // "export" followed by blanks (not a line break) is dropped; "export=1" is a name.
  void skip_export() {
    if (s_.substr(pos_, 6) != "export") return;
    std::size_t p = pos_ + 6;
    if (p >= s_.size() || !is_blank(s_[p])) return;
    while (p < s_.size() && is_blank(s_[p])) ++p;
    pos_ = p;
  }

  std::string key() {
    if (peek() == '\'') {
      std::size_t end = s_.find('\'', pos_ + 1);
      if (end == std::string_view::npos || end == pos_ + 1) throw BadLine{};
      std::string k(s_.substr(pos_ + 1, end - pos_ - 1));
      pos_ = end + 1;
      return k;
    }
    std::size_t start = pos_;
    while (!at_end() && s_[pos_] != '=' && s_[pos_] != '#' && !is_space(s_[pos_])) ++pos_;
    if (pos_ == start) throw BadLine{};
    return std::string(s_.substr(start, pos_ - start));
  }

  std::string value() {
    char c = peek();
    if (c == '\'' || c == '"') return quoted(c);
    if (c == '\0' || is_newline(c)) return "";
    std::size_t start = pos_;
    while (!at_end() && !is_newline(s_[pos_])) ++pos_;
    std::string v(s_.substr(start, pos_ - start));
    // An inline comment needs blank space before its "#": "a#b" is a value of its own.
    for (std::size_t i = 1; i < v.size(); ++i) {
      if (v[i] == '#' && is_blank(v[i - 1])) {
        std::size_t cut = i - 1;
        while (cut > 0 && is_blank(v[cut - 1])) --cut;
        v.resize(cut);
        break;
      }
    }
    while (!v.empty() && is_blank(v.back())) v.pop_back();
    return v;
  }

  // After the value: blanks, an optional comment, then the end of the line.
  void end_of_statement() {
    skip_blanks();
    if (peek() == '#')
      while (!at_end() && !is_newline(s_[pos_])) ++pos_;
    skip_blanks();
    if (at_end()) return;
    if (!is_newline(s_[pos_])) throw BadLine{};
    skip_one_newline();
  }

  void skip_rest_of_line() {
    while (!at_end() && !is_newline(s_[pos_])) ++pos_;
    skip_one_newline();
  }

  void skip_equal_sign() {
    ++pos_;
    skip_blanks();
  }

 private:
  void skip_one_newline() {
    if (peek() == '\r') ++pos_;
    if (peek() == '\n') ++pos_;
  }

  // A quoted value may span lines; a backslash before the quote character does not end it.
  // When no plain quote closes the value, the last escaped one does (the backslash then stays).
  std::string quoted(char q) {
    std::size_t i = pos_ + 1;
    std::size_t last_escaped = std::string_view::npos;
    for (;;) {
      if (i >= s_.size()) {
        if (last_escaped == std::string_view::npos) throw BadLine{};
        i = last_escaped + 1;
        break;
      }
      if (s_[i] == '\\' && i + 1 < s_.size() && s_[i + 1] == q) {
        last_escaped = i;
        i += 2;
        continue;
      }
      if (s_[i] == q) break;
      ++i;
    }
    std::string raw(s_.substr(pos_ + 1, i - pos_ - 1));
    pos_ = i + 1;
    return unescape(raw, q == '"');
  }

  static std::string unescape(const std::string& raw, bool double_quoted) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c != '\\' || i + 1 >= raw.size()) {
        out += c;
        continue;
      }
      char n = raw[i + 1];
      char mapped = 0;
      if (n == '\\' || n == '\'')
        mapped = n;
      else if (double_quoted) {
        switch (n) {
          case '"': mapped = '"'; break;
          case 'a': mapped = '\a'; break;
          case 'b': mapped = '\b'; break;
          case 'f': mapped = '\f'; break;
          case 'n': mapped = '\n'; break;
          case 'r': mapped = '\r'; break;
          case 't': mapped = '\t'; break;
          case 'v': mapped = '\v'; break;
          default: break;
        }
      }
      if (mapped) {
        out += mapped;
        ++i;
      } else {
        out += c;
      }
    }
    return out;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

void put(Entries& entries, std::string key, std::string value) {
  for (auto& e : entries) {
    if (e.first == key) {
      e.second = std::move(value);
      return;
    }
  }
  entries.emplace_back(std::move(key), std::move(value));
}

}  // namespace

Entries parse(std::string_view text) {
  Entries entries;
  Reader r(text);
  while (!r.at_end()) {
    try {
      r.skip_whitespace_and_newlines();
      if (r.at_end()) break;
      r.skip_export();
      if (r.peek() == '#') {  // a comment line
        r.skip_rest_of_line();
        continue;
      }
      std::string key = r.key();
      r.skip_blanks();
      if (r.peek() != '=') {  // a bare name sets nothing
        r.end_of_statement();
        continue;
      }
      r.skip_equal_sign();
      std::string value = r.value();
      r.end_of_statement();
      put(entries, std::move(key), std::move(value));
    } catch (const BadLine&) {
      r.skip_rest_of_line();
    }
  }
  return entries;
}

Entries read(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return {};
  if (status.type() == std::filesystem::file_type::directory)
    throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(EISDIR));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return parse(ss.str());
}

}  // namespace velmora::platform::dotenv
