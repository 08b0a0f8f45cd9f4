// Workspace configuration in one place: the record of a workspace's velmora.yaml, its one reader
// and writer, the one lookup of the current workspace and the one check of a workspace name before
// it becomes a path.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/neo4j/driver.h"
#include "velmora/utils/container_runtime.h"
#include "velmora/errors.h"

#pragma GCC visibility push(default)

namespace velmora::config {
class Config;
}

namespace velmora::core {

// velmora.yaml or the global configuration cannot be read, is not YAML or is not a mapping.
class WorkspaceConfigError : public VelmoraError {
 public:
  explicit WorkspaceConfigError(const std::string& message)
      : VelmoraError(message, platform::ErrorKind::configuration) {}
};

// The workspace directory or its velmora.yaml does not exist, or the name is not a plain
// directory name. Callers tell it apart from every other failure.
class WorkspaceNotFoundError : public VelmoraError {
 public:
  explicit WorkspaceNotFoundError(const std::string& message) : VelmoraError(message, platform::ErrorKind::not_found) {}
};

// The database settings of a workspace with the global defaults filled in: the ports 7687 and
// 7474, the user and password of the global configuration (neo4j.user, neo4j.password), then
// "neo4j" and config::kDefaultGraphPassword. A password left out of the file may be named by auth.password_env, the
// variable that holds it.
struct WorkspaceDatabase {
  std::string type;  // "local", "managed", "external" or empty
  int bolt_port = 7687;
  int http_port = 7474;
  std::string user;
  std::string password;
  std::string uri;  // database.uri: where an external database is reached; empty when not given
  // The addresses as the commands show them.
  std::string bolt_uri() const { return "bolt://localhost:" + std::to_string(bolt_port); }
  std::string http_uri() const { return "http://localhost:" + std::to_string(http_port); }
  bool is_local() const { return type.empty() || type == "local"; }
  // Whether the commands reach it over Bolt, through Workspace::connect(): a local database and
  // one elsewhere (external) alike. A managed one is reached through its service only, and a
  // file that names no type names no database to reach.
  bool over_bolt() const { return type == "local" || type == "external"; }
  // Where a driver connects: an external database at its uri (TLS as its scheme says), any other
  // at the loopback address of its Bolt port. Never "localhost", which may name ::1 first, where
  // a stranger can listen while the graph server holds 127.0.0.1.
  std::string address() const;
};
WorkspaceDatabase workspace_database(const Json& workspace_config, const config::Config& global);

// A workspace's velmora.yaml as a record. `data` keeps the whole document, so keys that no
// command knows survive a rewrite.
struct WorkspaceConfig {
  std::string name;
  std::filesystem::path directory;
  WorkspaceDatabase database;
  std::string runtime;  // "docker", "local" or empty (the machine's runtime)
  Json main_agent;      // null when none is installed
  Json data;

  // Throws WorkspaceConfigError (and std::exception for a file that cannot be read). `global`
  // gives the database's defaults.
  static WorkspaceConfig load(const std::filesystem::path& workspace, const config::Config& global);
};

// The workspace's configuration file, velmora.yaml in its directory: the one place that names it.
std::filesystem::path workspace_config_file(const std::filesystem::path& workspace);

// The rest of a workspace directory's layout, each the one place that names its file.
std::filesystem::path workspace_compose_file(const std::filesystem::path& workspace);  // docker-compose.yml
std::filesystem::path workspace_env_file(const std::filesystem::path& workspace);      // .env, the agent's settings
std::filesystem::path agent_directory(const std::filesystem::path& workspace);         // agent/, the installed agent
std::filesystem::path agent_entry_script(const std::filesystem::path& workspace);      // agent/Agent.py
std::filesystem::path agent_pid_file(const std::filesystem::path& workspace);          // .agent.pid
std::filesystem::path workspace_logs_dir(const std::filesystem::path& workspace);      // logs/
std::filesystem::path agent_log_file(const std::filesystem::path& workspace);          // logs/agent.log

// velmora.yaml of the workspace, read whole; an empty file is an empty mapping. Throws when the
// file is missing, cannot be read or is not a mapping.
Json read_workspace_config(const std::filesystem::path& workspace);
// Writes velmora.yaml whole (a temporary file, then rename), in block style, owner-only: it holds
// the database password. sorted_keys writes the keys in sorted order, as the editing commands do.
void write_workspace_config(const std::filesystem::path& workspace, const Json& data, bool sorted_keys = false);

// A port as a YAML file holds it: an integer, or a text of decimal digits, from 1 to 65535. 0,
// false, null, empty and anything else mean no port, so a port written either way compares equal.
std::optional<int> port_number(const Json& value);

// Where the workspaces and their agents reach the shared Redis, as the global configuration sets
// it: redis.host, else constants::DEFAULT_REDIS_HOST; redis.port read by port_number, else
// constants::DEFAULT_REDIS_PORT (a value that is no port as well). An agent is handed this address
// as REDIS_HOST and REDIS_PORT.
struct RedisEndpoint {
  std::string host;
  int port = 0;
};
RedisEndpoint configured_redis(const config::Config& global);

// Names of the workspaces under workspaces_dir whose database runs, each asked of the runtime it
// records, in directory order, without `exclude` (an empty exclude excludes nothing).
std::vector<std::string> get_running_workspaces(const std::filesystem::path& workspaces_dir, utils::Runtimes& runtimes,
                                                const std::optional<std::string>& exclude = std::nullopt);

// The remotes of a loaded workspace configuration (`remotes`), the old single `remote` entry read
// as `origin`; an empty mapping when there are none.
Json workspace_remotes(const Json& ws_config);

// The name of the container that runs a workspace's database, the only place it is built.
std::string database_container_name(const std::string& workspace_name);

// True for names that can safely become one directory of WORKSPACES_DIR, a container name and a
// YAML value. Every command that turns a workspace name into a path asks this first.
bool valid_workspace_name(const std::string& name);
// What a refused name is told: "Invalid workspace name '<name>': ..." with the rule.
std::string invalid_workspace_name_message(const std::string& name);
// What a command says of a workspace it cannot find: "Workspace '<name>' not found", or the
// invalid-name message when a name was given that could never be a workspace.
std::string workspace_not_found_message(const std::string& name);

// WORKSPACES_DIR/name when the name passes the check and that directory exists, else nullopt: how
// the command context resolves the workspace a command names, and how a stored name (a cluster
// member) is found.
std::optional<std::filesystem::path> find_workspace(const std::string& name);

// The path that the global configuration stores under current_workspace, unchecked; nullopt when
// the file, the key or its value is missing or empty. Throws WorkspaceConfigError when the
// configuration is not a mapping, or the value is not text.
std::optional<std::filesystem::path> current_workspace_path(const config::Config& global);
// The current workspace's name: the last component of that path (a trailing "/" aside).
std::optional<std::string> current_workspace_name(const config::Config& global);

// ---- the workspace handle ------------------------------------------------------------------------

// One workspace as a command sees it, resolved once at the command's boundary (the command
// context, core/command_context.h, opens it; the current workspace stands in there for a missing
// name): its name (the directory's), directory, configuration, the runtime its velmora.yaml
// records, its database and the container that runs it. Nothing below the boundary turns the name
// into a path, a port, a login or a container name again.
class Workspace {
 public:
  // The workspace of that name, its database's defaults from `global`, its runtime the one of
  // `runtimes` its velmora.yaml names (which must outlive it). Throws WorkspaceNotFoundError, its
  // text what workspace_not_found_message says, when the name fails the check or names no
  // workspace directory holding a velmora.yaml; WorkspaceConfigError (or the YAML reader's error)
  // when the file cannot be read.
  static Workspace open(const std::string& name, const config::Config& global, utils::Runtimes& runtimes);
  // Where the handle's notices go: a line for standard error, which the command that opened it
  // shows on its console. A handle opened without one logs them as warnings.
  using Notices = std::function<void(const std::string&)>;
  // The workspace in `directory`, its configuration read as open() reads it.
  static Workspace at(const std::filesystem::path& directory, const config::Config& global, utils::Runtimes& runtimes,
                      Notices notices = {});

  const std::string& name() const { return name_; }
  const std::filesystem::path& directory() const { return config_.directory; }
  const WorkspaceConfig& config() const { return config_; }
  const WorkspaceDatabase& database() const { return config_.database; }
  // The runtime velmora.yaml records ("docker", "local"), else the machine's.
  utils::ContainerRuntime& runtime() const { return *runtime_; }
  std::string container_name() const { return database_container_name(name_); }
  // The login the database shell and the driver use.
  utils::DatabaseLogin login() const { return {database().user, database().password}; }
  // Where the runtime's intents reach this workspace's database: its container, runtime, login
  // and name.
  utils::DatabaseTarget target() const;
  // Whether its database runs, by the one rule of database_running below.
  bool database_running() const;

  // The one driver to this workspace's graph. Connects to nothing yet, with one exception: when
  // the local runtime runs this workspace's local database (it has a compose file), the Bolt port
  // is first asked who listens on it, and when that is anything but this workspace's own graph
  // server, std::runtime_error says so and no password is sent. A managed database has no Bolt address:
  // std::runtime_error.
  std::unique_ptr<platform::neo4j::Driver> connect(platform::neo4j::DriverConfig config = {}) const;
  // The driver of every command that reads or writes this workspace's investigations, knowledge
  // or status: connect() for a database reached over Bolt, local or elsewhere; nullptr for a
  // managed one. Throws what connect() throws.
  std::unique_ptr<platform::neo4j::Driver> graph_driver(platform::neo4j::DriverConfig config = {}) const;

  // An apply of a dump that was stopped in this workspace where nothing could take it back leaves
  // its nodes in the graph (utils/import_label.h): taken back here, saying so in a notice.
  // connect() does it first. False while one is in the graph still: running, or not taken back.
  bool settle_interrupted_apply() const;

 private:
  void refuse_a_stranger_on_the_port() const;

  std::string name_;
  WorkspaceConfig config_;
  utils::ContainerRuntime* runtime_ = nullptr;
  Notices notices_;
};

// The runtime of `runtimes` the velmora.yaml in `directory` records; the machine's when it records
// none or cannot be read. Only then is the machine's setting asked (under "auto", the engine).
utils::ContainerRuntime& workspace_runtime(const std::filesystem::path& directory, utils::Runtimes& runtimes);

// Where the runtime's intents reach the database of the workspace in `directory` when they need no
// login (its status, a stop, its removal): the runtime that workspace records and its container,
// named after the directory. For a workspace that may have no readable velmora.yaml; with one,
// Workspace::target() gives the login too.
utils::DatabaseTarget database_target(const std::filesystem::path& directory, utils::Runtimes& runtimes);
// The one construction of a target: the workspace's container on that runtime, with that login.
utils::DatabaseTarget database_target(const std::string& workspace_name, utils::ContainerRuntime& runtime,
                                      utils::DatabaseLogin login = {});

// Whether the database of the workspace in `directory` runs: the runtime its velmora.yaml records
// lists its container as running. The status as the runtime gives it, for a caller that must tell
// a missing engine program from a stopped database.
utils::DatabaseStatus database_status(const std::filesystem::path& directory, utils::Runtimes& runtimes,
                                      utils::Timeout timeout = std::nullopt);
bool database_running(const std::filesystem::path& directory, utils::Runtimes& runtimes,
                      utils::Timeout timeout = std::nullopt);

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

enum class StopOutcome { stopped, killed, not_running };
// SIGTERM, then up to five probes one second apart, then SIGKILL. not_running when the process
// was gone before the first signal. Throws std::system_error for a refused signal.
StopOutcome stop_process(pid_t pid);

// What a command says and asks before it takes a workspace's database from under its running
// research agent: `warning` on standard error, `advice` on standard output, then `question`,
// default no, which --force answers unasked (a question that cannot be answered is refused,
// naming --force). The stop goes on when no agent runs, or the user or --force said so.
struct StopBesideAgent {
  std::string warning;
  std::string advice;
  std::string question;
};
// Nothing when no research agent runs in the workspace.
std::optional<StopBesideAgent> stop_beside_agent(const std::filesystem::path& workspace);
// After such a stop: the line for standard error that names the agent left without a database,
// when one still runs.
std::optional<std::string> agent_left_without_database(const std::filesystem::path& workspace);

// Names of the workspaces under workspaces_dir whose research agent runs (running_agent), in
// sorted directory order. The shared Redis carries those agents' events and control channel, so
// no command stops it while this list is not empty.
std::vector<std::string> workspaces_with_agents(const std::filesystem::path& workspaces_dir);

// The lock a research launch holds from its look at the PID file until the new agent's PID is
// in it. A command that must not run beside an agent holds it too, so no agent starts meanwhile.
std::filesystem::path agent_launch_lock(const std::filesystem::path& workspace);

}  // namespace velmora::core

#pragma GCC visibility pop
