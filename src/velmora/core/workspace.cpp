/*
 * Turns a workspace directory and its velmora.yaml into what commands need to work with it: paths,
 * the address and login of its database, the runtime that runs it, and the state of its research
 * agent. Workspace::open finds the directory by name and hands it to at, which loads the
 * configuration and picks the runtime; connect then checks who holds the port, settles an
 * interrupted apply and builds the driver last. Free functions answer runtime and status questions
 * from a directory alone. A pid file is believed only after a look at the process it names.
 */
#include "velmora/core/workspace.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/fs.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/yaml.h"
#include "velmora/config.h"
#include "velmora/constants.h"
#include "velmora/utils/import_label.h"
#include "velmora/utils/process_supervisor.h"

namespace velmora::core {

namespace fs = std::filesystem;

namespace {

// Only null takes the fallback. A value YAML read as another type is turned back into text, so an
// unquoted password 1234 becomes "1234".
std::string text_or(const Json& v, const std::string& fallback) {
  return v.is_string() ? v.get<std::string>() : v.is_null() ? fallback : v.dump();
}

// Null, false, zero, an empty text and an empty container all count as nothing.
// current_workspace_path uses this to tell a configuration that says nothing from one of the wrong
// shape.
bool counts_as_empty(const Json& v) {
  return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v == 0) ||
         (v.is_string() && v.get<std::string>().empty()) || ((v.is_object() || v.is_array()) && v.empty());
}

// auth.password_env names the variable that holds the password of a database whose file keeps
// none (an external one, as workspace creation writes it).
std::optional<std::string> password_from_environment(const Json& auth) {
  // The caller passes an object, possibly an empty one. An unset variable gives nothing, which
  // lets workspace_database go on to the global password.
  auto it = auth.find("password_env");
  if (it == auth.end() || !it->is_string()) return std::nullopt;
  const char* value = std::getenv(it->get<std::string>().c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Trailing slashes go first, because the filename of a path such as "/w/lab/" would be empty where
// this gives "lab".
std::string last_component(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Sections that are missing or not mappings are read as empty objects, so a partial file still
// gives a usable result. A type, port or uri that cannot be used leaves the default member of
// WorkspaceDatabase in place.
WorkspaceDatabase workspace_database(const Json& cfg, const config::Config& global) {
  WorkspaceDatabase db;
  Json section =
      cfg.is_object() && cfg.contains("database") && cfg["database"].is_object() ? cfg["database"] : Json::object();
  Json auth = section.contains("auth") && section["auth"].is_object() ? section["auth"] : Json::object();
  if (section.contains("type") && section["type"].is_string()) db.type = section["type"].get<std::string>();
  // A port written as text ('7712') is the same port: read by the one port rule, never the default.
  if (auto port = port_number(section.value("bolt_port", Json()))) db.bolt_port = *port;
  if (auto port = port_number(section.value("http_port", Json()))) db.http_port = *port;
  if (section.contains("uri") && section["uri"].is_string()) db.uri = section["uri"].get<std::string>();
  db.user = auth.contains("username") && !auth["username"].is_null()
                ? text_or(auth["username"], "neo4j")
                : text_or(global.get("neo4j.user", "neo4j"), "neo4j");
  // The password comes from the first source that has one: the workspace file, the variable named
  // by password_env, the global configuration, then the built-in default. A null password in the
  // file counts as missing, so it does not hide the later sources.
  db.password = auth.contains("password") && !auth["password"].is_null()
                    ? text_or(auth["password"], config::kDefaultGraphPassword)
                    : password_from_environment(auth).value_or(text_or(
                          global.get("neo4j.password", config::kDefaultGraphPassword), config::kDefaultGraphPassword));
  return db;
}

// A recorded uri counts only for a database that is not local. A local one is reached on the
// loopback address with its own port, whatever uri its file holds, and so is a remote one without
// a uri.
std::string WorkspaceDatabase::address() const {
  if (!is_local() && !uri.empty()) return uri;
  return "bolt://127.0.0.1:" + std::to_string(bolt_port);
}

// Names come in directory order, which is not sorted. An empty exclude excludes nothing, and a
// missing workspaces directory gives an empty list.
std::vector<std::string> get_running_workspaces(const fs::path& workspaces_dir, utils::Runtimes& runtimes,
                                                const std::optional<std::string>& exclude) {
  std::vector<std::string> names;
  try {
    if (!fs::exists(workspaces_dir)) return names;
    for (const auto& entry : fs::directory_iterator(workspaces_dir)) {
      if (!entry.is_directory()) continue;
      if (!fs::exists(workspace_config_file(entry.path()))) continue;
      std::string name = entry.path().filename().string();
      if (exclude && !exclude->empty() && *exclude == name) continue;
      // Each workspace is asked of the runtime it records: a scan of local workspaces never
      // probes for a Docker engine. A runtime without its program, or one listing that hangs,
      // says nothing about the others: the scan goes on, so callers that decide on the list
      // (stop Redis or not) see every workspace that answered.
      if (database_running(entry.path(), runtimes, std::chrono::seconds(5))) names.push_back(name);
    }
  } catch (const std::exception&) {
    // The scan ends here; the names found so far are the answer.
  }
  return names;
}

// A remotes key wins and is returned as it stands. The older single remote is lifted into the same
// shape under the name origin, but only when its agent is set: {agent: "x"} becomes {origin:
// {agent: "x"}}.
Json workspace_remotes(const Json& ws_config) {
  if (ws_config.is_object() && ws_config.contains("remotes")) return ws_config["remotes"];
  if (ws_config.is_object() && ws_config.contains("remote") && ws_config["remote"].is_object()) {
    const Json& old = ws_config["remote"];
    // NOLINTNEXTLINE(readability-container-size-empty): a JSON value against the empty text, not an empty container
    if (old.contains("agent") && !old["agent"].is_null() && old["agent"] != "") return Json{{"origin", old}};
  }
  return Json::object();
}

std::string database_container_name(const std::string& workspace_name) {
  return "velmora-" + workspace_name + "-neo4j";
}

namespace {

// An empty text stands for no recorded runtime; Runtimes::named receives it and makes the choice.
std::string recorded_runtime(const Json& data) {
  return data.contains("runtime") && data["runtime"].is_string() ? data["runtime"].get<std::string>() : "";
}

}  // namespace

// Errors from reading the file reach the caller. The name may come from the file and so differ
// from the directory's; Workspace::at takes its own name from the directory instead.
WorkspaceConfig WorkspaceConfig::load(const fs::path& workspace, const config::Config& global) {
  WorkspaceConfig c;
  c.directory = workspace;
  c.data = read_workspace_config(workspace);
  c.name = c.data.contains("name") && c.data["name"].is_string() ? c.data["name"].get<std::string>()
                                                                 : workspace.filename().string();
  c.database = workspace_database(c.data, global);
  c.runtime = recorded_runtime(c.data);
  if (c.data.contains("main_agent")) c.main_agent = c.data["main_agent"];
  return c;
}

// These helpers only build paths and check nothing on disk. Readers and writers of the same file
// should both go through them, so that they agree on its place.
fs::path workspace_config_file(const fs::path& workspace) { return workspace / "velmora.yaml"; }
fs::path workspace_compose_file(const fs::path& workspace) { return workspace / constants::WORKSPACE_COMPOSE_FILE; }
fs::path workspace_env_file(const fs::path& workspace) { return workspace / ".env"; }
fs::path agent_directory(const fs::path& workspace) { return workspace / "agent"; }
fs::path agent_entry_script(const fs::path& workspace) {
  return agent_directory(workspace) / constants::AGENT_ENTRY_SCRIPT;
}
fs::path agent_pid_file(const fs::path& workspace) { return workspace / ".agent.pid"; }
fs::path workspace_logs_dir(const fs::path& workspace) { return workspace / "logs"; }
fs::path agent_log_file(const fs::path& workspace) { return workspace_logs_dir(workspace) / "agent.log"; }

// An empty file loads as null and counts as an empty mapping. Any other value that is not a
// mapping throws, so callers can look up keys without testing the type first.
Json read_workspace_config(const fs::path& workspace) {
  Json cfg = platform::yaml::load_file(workspace_config_file(workspace));
  if (cfg.is_null()) return Json::object();
  if (!cfg.is_object()) throw WorkspaceConfigError("velmora.yaml of " + workspace.string() + " is not a mapping");
  return cfg;
}

void write_workspace_config(const fs::path& workspace, const Json& data, bool sorted_keys) {
  platform::yaml::DumpOptions options;
  options.sort_keys = sorted_keys;
  // Mode 0600 leaves the file to its owner, since auth.password may be stored in it.
  platform::fs::write_file_atomic(workspace_config_file(workspace), platform::yaml::dump(data, options), 0600);
}

// Takes an integer or a text of digits and gives nothing outside 1 to 65535. " 7712 " gives 7712,
// while "70000", "+80" and the float 7712.0 give nothing.
std::optional<int> port_number(const Json& value) {
  long long port = 0;
  if (value.is_number_integer()) {
    port = value.get<long long>();
  } else if (value.is_string()) {
    const std::string text = platform::text::strip(value.get<std::string>());
    // At most five digits pass, so stoll cannot overflow or meet a character it does not read; the
    // range test below then refuses values such as 99999.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    port = std::stoll(text);
  } else {
    return std::nullopt;
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return static_cast<int>(port);
}

// Host and port fall back to their defaults separately, so a bad port does not discard a good
// host.
RedisEndpoint configured_redis(const config::Config& global) {
  const Json host = global.get("redis.host", constants::DEFAULT_REDIS_HOST);
  RedisEndpoint redis;
  redis.host =
      host.is_string() && !host.get<std::string>().empty() ? host.get<std::string>() : constants::DEFAULT_REDIS_HOST;
  redis.port =
      port_number(global.get("redis.port", constants::DEFAULT_REDIS_PORT)).value_or(constants::DEFAULT_REDIS_PORT);
  return redis;
}

// [A-Za-z0-9][A-Za-z0-9._-]{0,127}, checked by hand: the regular expression took a large part of a
// millisecond to build, at the start of every command that names a workspace.
bool valid_workspace_name(const std::string& name) {
  // The ranges are spelled out because isalnum depends on the locale and is undefined for negative
  // char values.
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The first character rule also refuses "..", hidden names and names that would read as an
  // option. Together with the ban on slashes, it keeps a valid name a single path component.
  if (name.empty() || name.size() > 128 || !alnum(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

std::string invalid_workspace_name_message(const std::string& name) {
  return "Invalid workspace name '" + name +
         "': use letters, digits, '.', '_' and '-', starting with a letter or digit";
}

std::string workspace_not_found_message(const std::string& name) {
  // An empty name is no name at all, not a refused one.
  if (name.empty() || valid_workspace_name(name)) return "Workspace '" + name + "' not found";
  return invalid_workspace_name_message(name);
}

std::optional<fs::path> find_workspace(const std::string& name) {
  // The name is checked before it is joined to the directory, so "../x" never becomes a path.
  if (!valid_workspace_name(name)) return std::nullopt;
  fs::path dir = constants::WORKSPACES_DIR() / name;
  std::error_code ec;
  // With an error code, a directory that cannot be examined counts as not found instead of
  // throwing.
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

// No configuration, no key, a null and an empty text all mean that no workspace is current. A
// wrong type throws instead, so a damaged file is not mistaken for an unset choice. Whether the
// path exists is not checked here.
std::optional<fs::path> current_workspace_path(const config::Config& global) {
  const fs::path& path = global.config_path();
  const Json& data = global.data();
  if (counts_as_empty(data)) return std::nullopt;
  if (!data.is_object()) throw WorkspaceConfigError("The global configuration " + path.string() + " is not a mapping");
  auto it = data.find("current_workspace");
  if (it == data.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    throw WorkspaceConfigError("The global configuration's current_workspace is not text: " + path.string());
  std::string value = it->get<std::string>();
  if (value.empty()) return std::nullopt;
  return fs::path(value);
}

std::optional<std::string> current_workspace_name(const config::Config& global) {
  auto path = current_workspace_path(global);
  if (!path) return std::nullopt;
  return last_component(path->string());
}

Workspace Workspace::open(const std::string& name, const config::Config& global, utils::Runtimes& runtimes) {
  auto dir = find_workspace(name);
  std::error_code ec;
  // A directory without a regular velmora.yaml is no workspace, so it gets the same error as a
  // missing one.
  if (!dir || !fs::is_regular_file(workspace_config_file(*dir), ec))
    throw WorkspaceNotFoundError(workspace_not_found_message(name));
  return at(*dir, global, runtimes);
}

Workspace Workspace::at(const fs::path& directory, const config::Config& global, utils::Runtimes& runtimes,
                        Notices notices) {
  Workspace ws;
  ws.config_ = WorkspaceConfig::load(directory, global);
  ws.name_ = last_component(directory.string());
  // Only the address of the runtime is kept, so the Runtimes object must outlive the Workspace.
  ws.runtime_ = &runtimes.named(ws.config_.runtime);
  ws.notices_ = std::move(notices);
  if (!ws.notices_)
    ws.notices_ = [](const std::string& line) { platform::log::logger("velmora.core.workspace")->warn("{}", line); };
  return ws;
}

// Gives true when nothing was pending or the pending apply was taken back, and false when part of
// it may remain. connect does not look at the result, so there a leftover is reported through
// notices_ and the driver is still given.
bool Workspace::settle_interrupted_apply() const {
  using State = utils::ApplySettlement::State;
  const utils::ApplySettlement settled = utils::settle_interrupted_apply(directory(), target());
  if (settled.state == State::kTakenBack)
    notices_("Took back an apply of a pulled dump that was interrupted in workspace '" + name_ +
             "': " + std::to_string(settled.nodes) + " nodes it had made, with their relationships");
  if (settled.state == State::kLeft)
    notices_("Warning: An apply of a pulled dump interrupted in workspace '" + name_ +
             "' is still in the graph and could not be taken back: " + settled.failure);
  return settled.state == State::kNone || settled.state == State::kTakenBack;
}

// While the database is stopped any local process may listen on its port: when the local runtime
// runs this workspace's database (its compose file says so), the login goes only to the graph
// server that serves the workspace's data directory. Nothing listening is left to the
// driver, which then reports the refused connection as it always does.
void Workspace::refuse_a_stranger_on_the_port() const {
  const int port = database().bolt_port;
  // The server is recognised by its program name, this workspace's data directory and the port
  // together, so the graph server of another workspace on the same port is a stranger too.
  const utils::ServerIdentity own{"velmora-graphd", directory() / utils::kLocalGraphDataDir, port};
  const utils::PortListener listener = utils::port_listener(port, own, directory() / utils::kLocalGraphPidFile);
  if (listener.holder != utils::PortListener::Holder::stranger) return;
  const auto& pid = listener.stranger_pid;
  throw std::runtime_error("Port " + std::to_string(port) + " of workspace '" + name_ +
                           "' is held by a process that is not its graph server" +
                           (pid ? " (pid " + std::to_string(*pid) + ")" : std::string()) +
                           "; the password was not sent. Stop that process, then run: velmora db start --ws " + name_);
}

std::unique_ptr<platform::neo4j::Driver> Workspace::connect(platform::neo4j::DriverConfig config) const {
  const WorkspaceDatabase& db = database();
  if (db.type == "managed")
    throw std::runtime_error("The database of workspace '" + name_ +
                             "' is a managed one, reached through its service, not over Bolt");
  if (db.is_local() && runtime().name() == "local" && fs::exists(workspace_compose_file(directory())))
    refuse_a_stranger_on_the_port();
  settle_interrupted_apply();
  return std::make_unique<platform::neo4j::Driver>(db.address(), platform::neo4j::basic_auth(db.user, db.password),
                                                   std::move(config));
}

// Gives null for a database that is not reached over Bolt, where connect throws for a managed one.
// Callers must test the result before using it.
std::unique_ptr<platform::neo4j::Driver> Workspace::graph_driver(platform::neo4j::DriverConfig config) const {
  if (!database().over_bolt()) return nullptr;
  return connect(std::move(config));
}

// A configuration that cannot be read is treated like one that records no runtime, so a status
// query does not fail on a damaged file.
utils::ContainerRuntime& workspace_runtime(const fs::path& directory, utils::Runtimes& runtimes) {
  std::string recorded;
  try {
    recorded = recorded_runtime(read_workspace_config(directory));
  } catch (const std::exception&) {
  }
  return runtimes.named(recorded);
}

utils::DatabaseTarget database_target(const fs::path& directory, utils::Runtimes& runtimes) {
  return database_target(directory.filename().string(), workspace_runtime(directory, runtimes));
}

// The target holds a pointer to the runtime, which must stay alive as long as the target is used.
utils::DatabaseTarget database_target(const std::string& workspace_name, utils::ContainerRuntime& runtime,
                                      utils::DatabaseLogin login) {
  return {database_container_name(workspace_name), &runtime, std::move(login), workspace_name};
}

utils::DatabaseStatus database_status(const fs::path& directory, utils::Runtimes& runtimes, utils::Timeout timeout) {
  const utils::DatabaseTarget db = database_target(directory, runtimes);
  return db.runtime->status(db, timeout);
}

bool database_running(const fs::path& directory, utils::Runtimes& runtimes, utils::Timeout timeout) {
  return database_status(directory, runtimes, timeout).running;
}

utils::DatabaseTarget Workspace::target() const { return database_target(name_, runtime(), login()); }

// Passes no timeout of its own, where get_running_workspaces gives five seconds to each workspace.
bool Workspace::database_running() const { return runtime().status(target(), std::nullopt).running; }

// Reads the first line once outer blanks are stripped: "1234\nnote" gives 1234, and "12x" gives
// nothing because the number must fill the line. Zero and negative numbers pass through;
// is_workspace_agent refuses them.
std::optional<pid_t> read_pid_file(const fs::path& pid_file) {
  std::ifstream in(pid_file);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string content = platform::text::strip(ss.str());
  std::string first = platform::text::strip(content.substr(0, content.find('\n')));
  if (first.empty()) return std::nullopt;
  char* end = nullptr;
  // strtoll sets errno only on failure, so an old value must be cleared for the overflow test to
  // mean anything.
  errno = 0;
  long long v = std::strtoll(first.c_str(), &end, 10);
  if (errno != 0 || end == first.c_str() || *end != '\0') return std::nullopt;
  return static_cast<pid_t>(v);
}

// A pid file can outlive its process and the number can be given to another one. So the process
// must be alive, work in this workspace's agent directory and have the entry script among its
// arguments.
bool is_workspace_agent(pid_t pid, const fs::path& workspace) {
  if (pid <= 1 || !platform::process::pid_alive(pid)) return false;
  fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  fs::path cwd = fs::read_symlink(proc / "cwd", ec);
  if (ec) return false;
  // The kernel's cwd link is already resolved, so symbolic links in the workspace path must be
  // resolved too before the two can be compared.
  fs::path agent_dir = fs::weakly_canonical(agent_directory(workspace), ec);
  if (ec || cwd != agent_dir) return false;
  // While a process is between two programs of its exec chain (an interpreter's launcher script,
  // then the interpreter) its command line reads empty for a moment: ask again before judging.
  std::string cmdline;
  // Forty tries with 5 ms between them wait about 200 ms at most; a process that has ended stops
  // the wait early.
  for (int attempt = 0; attempt < 40; ++attempt) {
    std::ifstream in(proc / "cmdline", std::ios::binary);
    cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!cmdline.empty() || !platform::process::pid_alive(pid)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::stringstream args(cmdline);
  // Arguments in /proc are separated by null bytes. Comparing the file name alone accepts the
  // script by a relative or an absolute path.
  for (std::string arg; std::getline(args, arg, '\0');)
    if (fs::path(arg).filename() == constants::AGENT_ENTRY_SCRIPT) return true;
  return false;
}

std::optional<pid_t> running_agent(const fs::path& workspace) {
  auto pid = read_pid_file(agent_pid_file(workspace));
  if (pid && is_workspace_agent(*pid, workspace)) return pid;
  return std::nullopt;
}

std::vector<std::string> workspaces_with_agents(const fs::path& workspaces_dir) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(workspaces_dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) entries.push_back(it->path());
  // Sorting the paths gives callers the same order on each run, which directory iteration does not
  // promise.
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> names;
  for (const auto& ws : entries)
    if (running_agent(ws)) names.push_back(ws.filename().string());
  return names;
}

fs::path agent_launch_lock(const fs::path& workspace) { return workspace / ".agent.lock"; }

StopOutcome stop_process(pid_t pid) {
  // For kill, 0 means the caller's own process group and negative numbers mean groups or all
  // processes, so these must never reach it; 1 is the init process.
  if (pid <= 1) return StopOutcome::not_running;
  if (::kill(pid, SIGTERM) != 0) {
    if (errno == ESRCH) return StopOutcome::not_running;
    throw std::system_error(errno, std::generic_category(), "cannot signal process " + std::to_string(pid));
  }
  // The process has about five seconds to end on SIGTERM, looked at once a second, before SIGKILL
  // follows.
  for (int probe = 0; probe < 5; ++probe) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!platform::process::pid_alive(pid)) return StopOutcome::stopped;
  }
  if (::kill(pid, SIGKILL) != 0) {
    // It ended between the last look and this signal, so it still counts as stopped by SIGTERM.
    if (errno == ESRCH) return StopOutcome::stopped;
    throw std::system_error(errno, std::generic_category(), "cannot signal process " + std::to_string(pid));
  }
  // Returned as soon as the signal is sent; nothing here waits for the process to disappear.
  return StopOutcome::killed;
}

// Stops nothing itself: it gives the caller the warning, the advice and the question to show, or
// nothing when no agent runs.
std::optional<StopBesideAgent> stop_beside_agent(const fs::path& workspace) {
  const auto pid = running_agent(workspace);
  if (!pid) return std::nullopt;
  const std::string name = last_component(workspace.string());
  return StopBesideAgent{"Warning: Research is still running in '" + name + "' (PID: " + std::to_string(*pid) +
                             "); it would be left without a database.",
                         "Stop it first with: velmora stop-research --ws " + name,
                         "Stop the database of '" + name + "' anyway?"};
}

// Looks for the agent afresh, so an agent that has ended in the meantime gives no warning.
std::optional<std::string> agent_left_without_database(const fs::path& workspace) {
  const auto pid = running_agent(workspace);
  if (!pid) return std::nullopt;
  return "Warning: Research in '" + last_component(workspace.string()) + "' (PID: " + std::to_string(*pid) +
         ") is left without a database";
}

}  // namespace velmora::core
