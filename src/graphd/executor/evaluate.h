// Evaluation of bound expressions against a row.
#pragma once

#include <optional>

#include "graphd/executor/context.h"

namespace velmora::graphd::exec {

Value evaluate(const ast::Expr& e, Row& row, ExecContext& ctx);
// WHERE semantics: only true passes (false and null drop the row).
bool is_true(const ast::Expr& e, Row& row, ExecContext& ctx);
// Ternary truth of a value; TypeError when it is not a boolean or null.
std::optional<bool> truth(const Value& v, const char* where);

Value call_scalar(int id, const ast::Expr& call, std::vector<Value>& args, ExecContext& ctx);

// Does the pattern (all its variables bound in the row) occur?
bool pattern_exists(const ast::PatternPart& part, Row& row, ExecContext& ctx);

}  // namespace velmora::graphd::exec
