// The `agent` command group: whether a workspace's agent runs, and its log.
#pragma once

#include <string>

#pragma GCC visibility push(default)

namespace velmora::commands::agent {

void status(const std::string& workspace_name);
// Writes a starter program (researcher, analyzer or basic) as agent.py into the workspace.
void init(const std::string& workspace_name, const std::string& type);

std::string create_researcher_agent_code();
std::string create_analyzer_agent_code();
std::string create_basic_agent_code();
void logs(const std::string& workspace_name, int lines, bool follow);

}  // namespace velmora::commands::agent

#pragma GCC visibility pop
