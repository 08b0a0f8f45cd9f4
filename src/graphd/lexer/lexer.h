// Splits Cypher text into tokens; errors carry the position as Neo4j reports it.
#pragma once

#include <string_view>
#include <vector>

#include "graphd/lexer/token.h"

namespace velmora::graphd {

std::vector<Token> tokenize(std::string_view text);

// How far the statement at the start of `text` reaches, for cutting a script into statements
// as it arrives: through its ";" (Semicolon), to the end of the text with every token whole
// (Text), or into a string, back-quoted name or comment that the text ends inside of
// (InsideToken), which more text may finish. Throws CypherError, as tokenize does, for text no
// continuation can mend.
struct StatementExtent {
  enum class End { Semicolon, Text, InsideToken };
  End end = End::Text;
  size_t length = 0;  // through the ";" for Semicolon, else the whole text
};
StatementExtent statement_extent(std::string_view text);

// "(line 1, column 5 (offset: 4))" plus the offending line and a caret, as in Neo4j's messages.
std::string describe_position(std::string_view text, size_t offset);
[[noreturn]] void throw_syntax_error(std::string_view text, size_t offset, const std::string& what);

}  // namespace velmora::graphd
