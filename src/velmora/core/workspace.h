// Workspace configuration in one place: the record of a workspace's velmora.yaml, its one reader
// and writer, the one lookup of the current workspace and the one check of a workspace name before
// it becomes a path.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/json.h"

#pragma GCC visibility push(default)

namespace velmora::core {

// velmora.yaml or the global configuration cannot be read, is not YAML or is not a mapping.
class WorkspaceConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The database settings of a workspace with the global defaults filled in: the ports 7687 and
// 7474, the user and password of the global configuration (neo4j.user, neo4j.password), then
// "neo4j" and "gorvelin".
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

// A workspace's velmora.yaml as a record. `data` keeps the whole document, so keys that no
// command knows survive a rewrite.
struct WorkspaceConfig {
  std::string name;
  std::filesystem::path directory;
  WorkspaceDatabase database;
  std::string runtime;  // "docker", "local" or empty (the machine's runtime)
  Json main_agent;      // null when none is installed
  Json data;

  // Throws WorkspaceConfigError (and std::exception for a file that cannot be read).
  static WorkspaceConfig load(const std::filesystem::path& workspace);
};

// velmora.yaml of the workspace, read whole; an empty file is an empty mapping. Throws when the
// file is missing, cannot be read or is not a mapping.
Json read_workspace_config(const std::filesystem::path& workspace);
// Writes velmora.yaml whole (a temporary file, then rename), in block style, owner-only: it holds
// the database password. sorted_keys writes the keys in sorted order, as the editing commands do.
void write_workspace_config(const std::filesystem::path& workspace, const Json& data, bool sorted_keys = false);

// A port as a YAML file holds it: an integer, or a text of decimal digits, from 1 to 65535. 0,
// false, null, empty and anything else mean no port, so a port written either way compares equal.
std::optional<int> port_number(const Json& value);

// True for names that can safely become one directory of WORKSPACES_DIR, a container name and a
// YAML value. Every command that turns a workspace name into a path asks this first.
bool valid_workspace_name(const std::string& name);
// What a refused name is told: "Invalid workspace name '<name>': ..." with the rule.
std::string invalid_workspace_name_message(const std::string& name);
// What a command says of a workspace it cannot find: "Workspace '<name>' not found", or the
// invalid-name message when a name was given that could never be a workspace.
std::string workspace_not_found_message(const std::string& name);

// WORKSPACES_DIR/name when the name passes the check and that directory exists, else nullopt.
std::optional<std::filesystem::path> find_workspace(const std::string& name);
// The same, printing "Error: Workspace '{name}' not found" on stderr when there is none, or the
// invalid-name message for a name the check refuses.
std::optional<std::filesystem::path> existing_workspace(const std::string& name);

// The path that the global configuration stores under current_workspace, unchecked; nullopt when
// the file, the key or its value is missing or empty. Throws WorkspaceConfigError when the file
// cannot be read, is not a mapping, or the value is not text.
std::optional<std::filesystem::path> current_workspace_path();
// The current workspace's name: the last component of that path (a trailing "/" aside).
std::optional<std::string> current_workspace_name();

// ---- the workspace's agent process ---------------------------------------------------------------

// The process id of the PID file's first line, or nullopt when the file is missing, empty or its
// first line is not an integer.
std::optional<pid_t> read_pid_file(const std::filesystem::path& pid_file);

// True when pid names a live process that is this workspace's agent: above 1, its command line
// names the entry script Agent.py and it runs in the workspace's agent directory. Anything else
// (a recycled PID now used by a stranger) makes the PID file stale, and no signal may go to it.
bool is_workspace_agent(pid_t pid, const std::filesystem::path& workspace);

// The workspace's running agent by that rule: the PID of .agent.pid when it is the agent, else
// nullopt.
std::optional<pid_t> running_agent(const std::filesystem::path& workspace);

// The lock a research launch holds from its look at the PID file until the new agent's PID is
// in it. A command that must not run beside an agent holds it too, so no agent starts meanwhile.
std::filesystem::path agent_launch_lock(const std::filesystem::path& workspace);

}  // namespace velmora::core

#pragma GCC visibility pop
