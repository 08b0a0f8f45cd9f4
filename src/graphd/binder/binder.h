// Names and scopes: resolves every variable to its slot in a row, checks that variables are
// defined, that aggregates stand only where Cypher allows them, and that the statement ends
// as Cypher requires. Fills the statement's columns and query type.
#pragma once

#include <string_view>

#include "graphd/parser/ast.h"

namespace velmora::graphd {

void bind_statement(ast::Statement& st, std::string_view text);

}  // namespace velmora::graphd
