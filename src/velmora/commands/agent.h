// The `agent` command group: whether a workspace's agent runs, and its log.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace velmora::commands::agent {

void status(const std::string& workspace_name);
void logs(const std::string& workspace_name, int lines, bool follow);

// Adds the `agent` group to root and returns it, so the command root can add `install`.
CLI::App* attach(CLI::App& root);

}  // namespace velmora::commands::agent
