// Cypher text -> syntax tree. Throws CypherError (SyntaxError with position, or the
// not-supported error for Cypher this engine does not run).
#pragma once

#include <memory>
#include <string_view>

#include "graphd/parser/ast.h"

namespace velmora::graphd {

std::unique_ptr<ast::Statement> parse_statement(std::string_view text);

[[noreturn]] void throw_not_supported(const std::string& what);

}  // namespace velmora::graphd
