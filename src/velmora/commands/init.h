// Workspace creation: the directory, its configuration, database settings, compose file, agent
// directory, working directories, ignore file and (managed databases) environment file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/cli.h"
#include "platform/json.h"
#include "velmora/core/command_context.h"

#pragma GCC visibility push(default)

namespace velmora::commands::init {

// The refusal of a target directory that is not empty: the command ends with that error and
// status 0, and its callers let it through unwrapped.
struct DirectoryTaken : platform::cli::CommandError {
  explicit DirectoryTaken(const std::filesystem::path& dir)
      : CommandError("Directory " + dir.string() + " already exists and is not empty", "", 0) {}
};

// Creates the workspace `name` (in WORKSPACES_DIR, or the current directory with `here`).
// A non-empty target directory throws DirectoryTaken; any other failure throws (std::exception;
// cli::CommandError for bad settings, cli::Abort for an interrupted question).
void init(const core::CommandContext& ctx, const std::string& name, bool here, const std::string& db_type,
          const std::optional<std::string>& db_uri, const std::string& agent_type,
          const std::optional<std::string>& from_agent);

// The `database` section for db_type ("local", "managed", "external"), or null for another type.
// For "local" with a workspace directory this writes docker-compose.yml.
Json configure_database(platform::cli::Console& console, const config::Config& global, const std::string& db_type,
                        const std::optional<std::string>& db_uri, const std::string& workspace_name,
                        const std::optional<std::filesystem::path>& workspace = std::nullopt);

// Writes docker-compose.yml into workspace and returns (bolt_port, http_port).
std::pair<int, int> create_docker_compose(platform::cli::Console& console, const config::Config& global,
                                          const std::filesystem::path& workspace, bool expose_ports = true);

// The host-port offset (0..999) that the directory name gives: MD5's first four hex digits mod 1000.
int port_offset(const std::string& dir_name);

Json create_main_agent(const std::filesystem::path& workspace, const std::string& agent_name,
                       const std::string& agent_type, const std::optional<std::string>& from_agent = std::nullopt);

std::string generate_placeholder_token();

// Makes the workspace current in the global configuration; a configuration made here names
// `registry` (the invocation's registry address).
void update_global_config(const std::filesystem::path& workspace, const std::string& registry);

std::vector<std::string> get_interfaces_for_type(const std::string& agent_type);

void create_agent_boilerplate(const std::filesystem::path& agent_dir, const std::string& agent_type);

}  // namespace velmora::commands::init

#pragma GCC visibility pop
