// Tokens of the Cypher text. Keywords are words: the parser decides from context whether a word
// is a keyword or a name, which is how Neo4j lets `end`, `type` or `from` name variables.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::graphd {

enum class TokenKind {
  Word,        // plain identifier or keyword
  QuotedName,  // `back-quoted name`
  Integer,
  Float,
  String,
  Parameter,  // $name
  Symbol,     // punctuation and operators, in `text`
  End,
};

struct Token {
  TokenKind kind = TokenKind::End;
  std::string text;  // the name, the string's value, the symbol, or the literal as written
  size_t offset = 0;
  size_t end_offset = 0;
  int64_t int_value = 0;
  double float_value = 0;
};

}  // namespace velmora::graphd
