// The investigation commands of the `workspace` group: its `investigation` subgroup creates,
// lists, shows and updates a workspace's investigations; the shortcut group `inv` calls the same
// handlers. The group's other commands (listing, settings, remotes) are the module
// commands/workspace.
#pragma once

#include <optional>
#include <string>

#include "velmora/core/command_context.h"

#pragma GCC visibility push(default)

namespace velmora::commands::workspace {

void create_investigation(const core::CommandContext& ctx, const std::string& research_question,
                          const std::optional<std::string>& metadata);
void update_investigation(const core::CommandContext& ctx, const std::string& investigation_id,
                          const std::optional<std::string>& status);
void list_investigations(const core::CommandContext& ctx, bool detailed, const std::string& format);
void status_investigation(const core::CommandContext& ctx, const std::string& investigation_id);

// "2025-03-01T14:05:09.123456" -> "2025-03-01 14:05"; absent or empty -> "N/A".
std::string format_datetime(const std::optional<std::string>& dt_str);

}  // namespace velmora::commands::workspace

#pragma GCC visibility pop
