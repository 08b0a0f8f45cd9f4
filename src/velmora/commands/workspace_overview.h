// The workspace overview commands (list, info, status) and workspace removal.
#pragma once

#include "platform/cli.h"
#include "velmora/core/command_context.h"

#pragma GCC visibility push(default)

namespace velmora::commands::workspace {

// Every workspace with its state, a line each, then the legend of the marks.
void list(const core::CommandContext& ctx);
// The workspace's configuration and, for a local database, its connection details.
void info(const core::CommandContext& ctx);
// The workspace's database container; without a workspace, a line for every workspace.
void status(const core::CommandContext& ctx);
// Stops the workspace's agent and database and deletes its directory, after asking.
void remove(const core::CommandContext& ctx);

}  // namespace velmora::commands::workspace

#pragma GCC visibility pop
