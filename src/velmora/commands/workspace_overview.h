// The workspace overview commands (list, info, status) and workspace removal.
#pragma once

#include <optional>
#include <string>

#pragma GCC visibility push(default)

namespace velmora::commands::workspace {

void list();
void info(const std::optional<std::string>& name);
void status(const std::optional<std::string>& name);
void remove(const std::string& name);

}  // namespace velmora::commands::workspace

#pragma GCC visibility pop
