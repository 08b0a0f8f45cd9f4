// Workspace creation: the directory, its configuration, database settings, compose file, agent
// directory, working directories, ignore file and (managed databases) environment file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace velmora::commands::init {

// Creates the workspace `name` (in WORKSPACES_DIR, or the current directory with `here`).
// A non-empty target directory is reported on stderr and the call returns normally; any other
// failure throws (std::exception; cli::CommandError for bad settings, cli::Abort for an
// interrupted question).
void init(const std::string& name, bool here, const std::string& db_type, const std::optional<std::string>& db_uri,
          const std::string& agent_type, const std::optional<std::string>& from_agent);

// The `database` section for db_type ("local", "managed", "external"), or null for another type.
// For "local" with a workspace directory this writes docker-compose.yml.
Json configure_database(const std::string& db_type, const std::optional<std::string>& db_uri,
                        const std::string& workspace_name,
                        const std::optional<std::filesystem::path>& workspace = std::nullopt);

// Writes docker-compose.yml into workspace and returns (bolt_port, http_port).
std::pair<int, int> create_docker_compose(const std::filesystem::path& workspace, bool expose_ports = true);

// The host-port offset (0..999) that the directory name gives: MD5's first four hex digits mod 1000.
int port_offset(const std::string& dir_name);

Json create_main_agent(const std::filesystem::path& workspace, const std::string& agent_name,
                       const std::string& agent_type, const std::optional<std::string>& from_agent = std::nullopt);

std::string generate_placeholder_token();

void update_global_config(const std::filesystem::path& workspace);

std::vector<std::string> get_interfaces_for_type(const std::string& agent_type);

void create_agent_boilerplate(const std::filesystem::path& agent_dir, const std::string& agent_type);

// The database settings of a workspace with the global defaults filled in: the port 7687/7474,
// the user and password of the global configuration (neo4j.user, neo4j.password).
struct WorkspaceDatabase {
  std::string type;  // "local", "managed", "external" or empty
  int bolt_port = 7687;
  int http_port = 7474;
  std::string user;
  std::string password;
  std::string bolt_uri() const { return "bolt://localhost:" + std::to_string(bolt_port); }
  std::string http_uri() const { return "http://localhost:" + std::to_string(http_port); }
};
WorkspaceDatabase workspace_database(const Json& workspace_config);

// velmora.yaml of a workspace, read whole (an empty file gives an empty mapping); throws when it
// cannot be read or is not a mapping.
Json read_workspace_config(const std::filesystem::path& workspace);

// True for names that can safely become a directory, a container name and a YAML value.
bool valid_workspace_name(const std::string& name);

}  // namespace velmora::commands::init
