// The `cluster` command group: named sets of workspaces kept as cluster files
// (CLUSTERS_DIR/<name>.yaml), whose databases start and stop together.
#pragma once

#include <string>

#include "velmora/core/command_context.h"

#pragma GCC visibility push(default)

namespace velmora::commands::cluster {

// Each prints on `console`, or on its context's.
void create(platform::cli::Console& console, const std::string& name);
// Adds the context's workspace to the cluster.
void add(const std::string& cluster_name, const core::CommandContext& ctx);
void list(platform::cli::Console& console);
void info(platform::cli::Console& console, const std::string& name);

// Brings up each member's database; a member already running is left alone.
void start(const std::string& cluster_name, const core::CommandContext& ctx);
// Brings each member's database down, asking first about members other clusters share unless
// exclusive_only or force says what to do.
void stop(const std::string& cluster_name, bool exclusive_only, bool force, const core::CommandContext& ctx);

}  // namespace velmora::commands::cluster

#pragma GCC visibility pop
