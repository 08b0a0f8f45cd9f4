// The `agent` command group: whether a workspace's agent runs, and its log.
#pragma once

#include <string>

#include "velmora/core/command_context.h"

#pragma GCC visibility push(default)

namespace velmora::commands::agent {

// Each acts on the workspace of the context the boundary made.
void status(const core::CommandContext& ctx);
// Writes a starter program (researcher, analyzer or basic) as agent.py into the workspace.
void init(const core::CommandContext& ctx, const std::string& type);

std::string create_researcher_agent_code();
std::string create_analyzer_agent_code();
std::string create_basic_agent_code();
void logs(const core::CommandContext& ctx, int lines, bool follow);

}  // namespace velmora::commands::agent

#pragma GCC visibility pop
