// One Cypher query against a workspace's database, allowed only when the workspace's main agent
// package declares IQueryable.
#pragma once

#include <string>

#include "velmora/core/command_context.h"

#pragma GCC visibility push(default)

namespace velmora::commands::query {

// Query the workspace's main agent database: the context's workspace when --ws names one, else the
// one in the current working directory.
void query(const core::CommandContext& ctx, const std::string& cypher_query);

}  // namespace velmora::commands::query

#pragma GCC visibility pop
