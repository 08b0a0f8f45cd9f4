// The workspace overview commands (list, info, status) and workspace removal.
#pragma once

#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace velmora::commands::workspace {

void list();
void info(const std::optional<std::string>& name);
void status(const std::optional<std::string>& name);
void remove(const std::string& name);

// Adds list, info, status and remove to the existing `workspace` group.
void attach_overview(CLI::App* workspace_group);

}  // namespace velmora::commands::workspace
