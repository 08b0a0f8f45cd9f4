// The procedures CALL can reach. Each returns its records with the columns in the order the
// catalog lists them.
#pragma once

#include <string>
#include <vector>

#include "graphd/executor/context.h"

namespace velmora::graphd::procedures {

using Records = std::vector<std::vector<Value>>;

Records call(const std::string& name, const std::vector<Value>& args, exec::ExecContext& ctx);

Records db_labels(exec::ExecContext& ctx);
Records apoc_merge_relationship(const std::vector<Value>& args, exec::ExecContext& ctx);
Records apoc_export_cypher_all(const std::vector<Value>& args, exec::ExecContext& ctx);

}  // namespace velmora::graphd::procedures
