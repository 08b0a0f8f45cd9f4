// One Cypher query against a workspace's database, allowed only when the workspace's main agent
// package declares IQueryable.
#pragma once

#include <optional>
#include <string>

#pragma GCC visibility push(default)

namespace velmora::commands::query {

// Query the workspace's main agent database. The workspace is WORKSPACES_DIR/<workspace> when one
// is named, else the current working directory.
void query(const std::string& cypher_query, const std::optional<std::string>& workspace);

}  // namespace velmora::commands::query

#pragma GCC visibility pop
