// Splits Cypher text into tokens; errors carry the position as Neo4j reports it.
#pragma once

#include <string_view>
#include <vector>

#include "graphd/lexer/token.h"

namespace velmora::graphd {

std::vector<Token> tokenize(std::string_view text);

// "(line 1, column 5 (offset: 4))" plus the offending line and a caret, as in Neo4j's messages.
std::string describe_position(std::string_view text, size_t offset);
[[noreturn]] void throw_syntax_error(std::string_view text, size_t offset, const std::string& what);

}  // namespace velmora::graphd
