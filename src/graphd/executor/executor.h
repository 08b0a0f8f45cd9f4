// Runs one bound statement inside an open transaction.
#pragma once

#include "graphd/executor/context.h"
#include "graphd/result.h"

namespace velmora::graphd::exec {

// Rows hold full copies of nodes and relationships. Throws CypherError; the caller undoes
// the statement's changes on failure.
Result execute(const ast::Statement& st, ExecContext& ctx);
Result run_schema(const ast::Statement& st, ExecContext& ctx);

}  // namespace velmora::graphd::exec
