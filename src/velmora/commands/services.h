// The `services` command group: the global Redis service by hand (start, optionally on a new
// stored port; stop after every running workspace; status; restart; its log).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "velmora/core/command_context.h"

#pragma GCC visibility push(default)

namespace velmora::commands::services {

// Starts Redis on `redis` (stored as redis.port when it differs) or on the stored port.
void start_services(const core::CommandContext& ctx, std::optional<int> redis);
// Stops research agents, then every running workspace (`velmora stop <ws>`), then Redis.
void stop_services(const core::CommandContext& ctx, bool force);
void status_services(const core::CommandContext& ctx);
void restart_services(const core::CommandContext& ctx);
void show_logs(const core::CommandContext& ctx, bool follow, int tail);

// The workspaces whose database runs, in directory order.
std::vector<std::string> _get_running_workspaces(const core::CommandContext& ctx);

}  // namespace velmora::commands::services

#pragma GCC visibility pop
