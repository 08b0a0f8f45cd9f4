#include "velmora/mergers/dump_nodes.h"

#include <cctype>
#include <cstddef>
#include <optional>

#include "platform/json.h"
#include "platform/text.h"

namespace velmora::mergers {

namespace {

struct Token {
  enum class Kind { Name, String, Number, Punct, End };
  Kind kind = Kind::End;
  std::string text;  // a name unquoted, a string decoded, a number or a punctuation mark as written
};

// Cypher's tokens as far as literals need them; the statement parsed already, so nothing here
// has to refuse.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  std::vector<Token> all() {
    std::vector<Token> out;
    for (Token t = next(); t.kind != Token::Kind::End; t = next()) out.push_back(std::move(t));
    return out;
  }

 private:
  Token next() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
    if (i_ >= s_.size()) return {};
    const char c = s_[i_];
    if (c == '\'' || c == '"') return {Token::Kind::String, string(c)};
    if (c == '`') return {Token::Kind::Name, quoted_name()};
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      const std::size_t b = i_;
      while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) ++i_;
      return {Token::Kind::Name, std::string(s_.substr(b, i_ - b))};
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      const std::size_t b = i_;
      while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.' ||
                                ((s_[i_] == '-' || s_[i_] == '+') && (s_[i_ - 1] == 'e' || s_[i_ - 1] == 'E'))))
        ++i_;
      return {Token::Kind::Number, std::string(s_.substr(b, i_ - b))};
    }
    ++i_;
    return {Token::Kind::Punct, std::string(1, c)};
  }

  std::string quoted_name() {
    std::string out;
    for (++i_; i_ < s_.size(); ++i_) {
      if (s_[i_] == '`') {
        if (i_ + 1 < s_.size() && s_[i_ + 1] == '`') {
          out += '`';
          ++i_;
          continue;
        }
        ++i_;
        break;
      }
      out += s_[i_];
    }
    return out;
  }

  char32_t hex(std::size_t digits) {
    char32_t v = 0;
    for (std::size_t k = 0; k < digits && i_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[i_]));
         ++k, ++i_)
      v = v * 16 + static_cast<char32_t>(std::isdigit(static_cast<unsigned char>(s_[i_]))
                                             ? s_[i_] - '0'
                                             : std::tolower(static_cast<unsigned char>(s_[i_])) - 'a' + 10);
    return v;
  }

  std::string string(char quote) {
    std::string out;
    for (++i_; i_ < s_.size() && s_[i_] != quote;) {
      if (s_[i_] != '\\' || i_ + 1 >= s_.size()) {
        out += s_[i_++];
        continue;
      }
      const char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': platform::text::append_utf8(out, hex(4)); break;
        case 'U': platform::text::append_utf8(out, hex(8)); break;
        default: out += e;
      }
    }
    ++i_;
    return out;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

bool word(const Token& t, std::string_view w) {
  if (t.kind != Token::Kind::Name || t.text.size() != w.size()) return false;
  for (std::size_t i = 0; i < w.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(t.text[i])) != w[i]) return false;
  return true;
}

bool punct(const Token& t, char c) { return t.kind == Token::Kind::Punct && t.text[0] == c; }

// Literal values over the tokens: maps, lists, strings, numbers, booleans and null. What is no
// literal (a temporal function's call, row.x) reads as null, its tokens passed over.
class Literals {
 public:
  explicit Literals(const std::vector<Token>& t) : t_(t) {}
  std::size_t at = 0;

  const Token& peek(std::size_t ahead = 0) const {
    static const Token end;
    return at + ahead < t_.size() ? t_[at + ahead] : end;
  }

  Json value(std::size_t depth = 0) {
    if (depth > platform::json::kMaxDepth) return nullptr;  // deeper than any document is read
    const Token& t = peek();
    if (t.kind == Token::Kind::End) return nullptr;
    ++at;
    if (punct(t, '{')) return map(depth);
    if (punct(t, '[')) return list(depth);
    if (t.kind == Token::Kind::String) return t.text;
    if (t.kind == Token::Kind::Number) return number(t.text);
    if (punct(t, '-') && peek().kind == Token::Kind::Number) return number("-" + t_[at++].text);
    if (word(t, "TRUE")) return true;
    if (word(t, "FALSE")) return false;
    if (t.kind == Token::Kind::Name) {
      if (punct(peek(), '(')) skip_balanced();
      while (punct(peek(), '.') && peek(1).kind == Token::Kind::Name) at += 2;
    }
    return nullptr;
  }

 private:
  static Json number(const std::string& text) {
    auto v = platform::json::try_parse(text);
    return v ? *v : Json(text);
  }

  Json map(std::size_t depth) {
    Json out = Json::object();
    while (peek().kind != Token::Kind::End && !punct(peek(), '}')) {
      const Token& key = t_[at++];
      if (!punct(peek(), ':')) continue;
      ++at;
      Json v = value(depth + 1);
      if (key.kind == Token::Kind::Name || key.kind == Token::Kind::String) out[key.text] = std::move(v);
      if (punct(peek(), ',')) ++at;
    }
    if (punct(peek(), '}')) ++at;
    return out;
  }

  Json list(std::size_t depth) {
    Json out = Json::array();
    while (peek().kind != Token::Kind::End && !punct(peek(), ']')) {
      out.push_back(value(depth + 1));
      if (punct(peek(), ',')) ++at;
    }
    if (punct(peek(), ']')) ++at;
    return out;
  }

  void skip_balanced() {
    int open = 0;
    do {
      if (punct(peek(), '(')) ++open;
      if (punct(peek(), ')')) --open;
      ++at;
    } while (open > 0 && peek().kind != Token::Kind::End);
  }

  const std::vector<Token>& t_;
};

// Whether `label` is among the labels the statement names (every name after a ":" that is no
// map key's value: labels in patterns and in SET n:`Label`).
bool names_label(const std::vector<Token>& t, std::string_view label) {
  for (std::size_t i = 0; i + 1 < t.size(); ++i)
    if (punct(t[i], ':') && t[i + 1].kind == Token::Kind::Name && t[i + 1].text == label &&
        (i + 2 >= t.size() || !punct(t[i + 2], '.')))
      return true;
  return false;
}

void add_id(std::vector<std::string>& out, const Json& props) {
  if (!props.is_object()) return;
  auto it = props.find("id");
  if (it == props.end()) return;
  if (it->is_string())
    out.push_back(it->get<std::string>());
  else if (it->is_number())
    out.push_back(it->dump());
}

// The property map of the one node pattern at `at` ("(" var? (":" label)* map? ")"), when no
// relationship follows it.
std::optional<Json> node_pattern(Literals& l) {
  if (!punct(l.peek(), '(')) return std::nullopt;
  ++l.at;
  Json props = Json::object();
  while (l.peek().kind != Token::Kind::End && !punct(l.peek(), ')')) {
    if (punct(l.peek(), '{')) {
      props = l.value();
      continue;
    }
    ++l.at;
  }
  ++l.at;
  if (punct(l.peek(), '-') || punct(l.peek(), '<') || punct(l.peek(), ',')) return std::nullopt;
  return props;
}

}  // namespace

std::vector<std::string> ids_of_nodes_made(std::string_view statement, std::string_view label) {
  const std::vector<Token> tokens = Lexer(statement).all();
  std::vector<std::string> out;
  if (tokens.empty() || !names_label(tokens, label)) return out;
  Literals l(tokens);
  if (word(tokens[0], "UNWIND")) {
    ++l.at;
    const Json rows = l.value();
    // AS row, then the clause that makes the node; a MATCH makes relationships.
    if (!word(l.peek(), "AS") || !(word(l.peek(2), "CREATE") || word(l.peek(2), "MERGE")) || !rows.is_array())
      return out;
    for (const Json& row : rows)
      if (row.is_object() && row.contains("properties")) add_id(out, row["properties"]);
    return out;
  }
  if (word(tokens[0], "CREATE") || word(tokens[0], "MERGE")) {
    ++l.at;
    if (auto props = node_pattern(l)) add_id(out, *props);
  }
  return out;
}

}  // namespace velmora::mergers
