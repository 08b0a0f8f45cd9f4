// A workspace's remotes: the places on the hosted service to which its knowledge is pushed,
// recorded under `remotes` in velmora.yaml. Every command here is a local edit of that file.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/json.h"
#include "velmora/core/command_context.h"

#pragma GCC visibility push(default)

namespace velmora::commands::workspace {

// (account, repository) of "http(s)://host/account/repository[.velq]", or nullopt.
std::optional<std::pair<std::string, std::string>> parse_remote_url(const std::string& url);

void remote_add(const core::CommandContext& ctx, const std::string& name, const std::string& url);
void remote_list(const core::CommandContext& ctx, bool verbose);
void remote_remove(const core::CommandContext& ctx, const std::string& name);
void remote_rename(const core::CommandContext& ctx, const std::string& old_name, const std::string& new_name);
void remote_set_url(const core::CommandContext& ctx, const std::string& name, const std::string& url);

}  // namespace velmora::commands::workspace

#pragma GCC visibility pop
