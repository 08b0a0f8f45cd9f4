// Workspace settings commands: one configuration key (`config`), the service port (`setport`)
// and the environment file opened in the user's editor (`env`).
#pragma once

#include <string>

#include "velmora/core/command_context.h"

#pragma GCC visibility push(default)

namespace velmora::commands::workspace {

// Sets `key` (dotted for nested mappings) in the workspace's velmora.yaml, typed as the known
// keys say; an unknown key is stored as text after a confirmation.
void config(const core::CommandContext& ctx, const std::string& key, const std::string& value);

// Sets the workspace's `port` after checking the cluster files and probing it here, then carries
// the new port into the workspace's cluster memberships.
void setport(const core::CommandContext& ctx, int port);

// Writes the .env template when missing, makes the file owner-only and opens it in the editor.
void env(const core::CommandContext& ctx);

}  // namespace velmora::commands::workspace

#pragma GCC visibility pop
