#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/cli.h"
#include "platform/fs.h"
#include "platform/module_loader.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/yaml.h"
#include "velmora/utils/process_supervisor.h"
#include "velmora/commands/root_internal.h"
#include "velmora/config.h"
#include "velmora/constants.h"
#include "velmora/core/agent_environment.h"

extern char** environ;

namespace velmora::commands::root {

namespace cli = platform::cli;
namespace fs = std::filesystem;
namespace agent_env = core::agent_environment;

const std::array<const char*, 18> BLOCKED_VARS = {
    "PATH",        "LD_LIBRARY_PATH", "PYTHONPATH", "PYTHONHOME", "HOME",        "USER",
    "USERNAME",    "SHELL",           "PWD",        "TERM",       "TMP",         "TEMP",
    "USERPROFILE", "APPDATA",         "WINDIR",     "SystemRoot", "SystemDrive", "ProgramFiles"};

bool is_blocked_var(const std::string& name) {
  std::string up = platform::text::upper(name);
  for (const char* b : BLOCKED_VARS)
    if (platform::text::upper(b) == up) return true;
  return false;
}

const core::Workspace& configured_workspace(const CommandContext& ctx) {
  return ctx.configured_workspace("No configuration in workspace '" + ctx.workspace_name() + "'");
}

std::string agent_interpreter(const config::Config& global) {
  if (const char* v = std::getenv("VELMORA_AGENT_INTERPRETER"); v != nullptr && *v != '\0') return v;
  Json configured = global.get("agent.interpreter");
  if (configured.is_string() && !configured.get<std::string>().empty()) return configured.get<std::string>();
  return "python3";
}

namespace {

// What the agent's waiter reports, shared with it: it may report after the launcher has returned.
struct EarlyEnd {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<platform::process::ChildEnd> end;
};

std::map<std::string, std::string> inherited_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

// One .env line as the launcher reads it: trimmed, split at the first "=", the value's quotes
// stripped at each end after trimming. False for lines that set nothing.
bool parse_env_line(const std::string& raw, std::string& key, std::string& value) {
  std::string line = platform::text::strip(raw);
  if (line.empty() || line[0] == '#') return false;
  auto eq = line.find('=');
  if (eq == std::string::npos) return false;
  key = platform::text::strip(line.substr(0, eq));
  value = platform::text::strip(line.substr(eq + 1));
  // "KEY=sk-...   # where to get one": an unquoted value ends where a "#" follows a blank, as
  // in a shell; a quoted value keeps every "#" it holds.
  if (!value.empty() && value[0] != '"' && value[0] != '\'') {
    for (size_t i = 1; i < value.size(); ++i) {
      if (value[i] == '#' && (value[i - 1] == ' ' || value[i - 1] == '\t')) {
        value = platform::text::strip(value.substr(0, i));
        break;
      }
    }
  }
  size_t a = 0, b = value.size();
  while (a < b && (value[a] == '"' || value[a] == '\'')) ++a;
  while (b > a && (value[b - 1] == '"' || value[b - 1] == '\'')) --b;
  value = value.substr(a, b - a);
  // "KEY=   # where to get one" leaves the key unset in intent: a value that is only a comment
  // must not become the key (a backend would take "# https://..." for a configured key).
  if (!value.empty() && value[0] == '#') value.clear();
  return !key.empty();
}

// The python directory beside the lib directory this installation's modules were loaded from.
std::optional<fs::path> python_face_dir() {
  std::error_code ec;
  fs::path face = fs::path(platform::module_loader::module_dir()).parent_path() / "python";
  if (!fs::is_directory(face, ec)) return std::nullopt;
  return fs::weakly_canonical(face, ec);
}

// How the agent ended within the launch check, or nothing while it still runs. The check answers
// as soon as the agent ends instead of sleeping the whole time.
std::optional<platform::process::ChildEnd> wait_for_early_end(pid_t pid, const std::shared_ptr<EarlyEnd>& watch,
                                                              std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(watch->mu);
  if (watch->cv.wait_for(lock, limit, [&] { return watch->end.has_value(); })) return watch->end;
  lock.unlock();
  // No word from the waiter (it could not be started): fall back to asking whether it lives.
  if (!platform::process::pid_alive(pid)) return platform::process::ChildEnd{};
  return std::nullopt;
}

std::string log_text(const fs::path& log_file) {
  try {
    return platform::fs::read_file(log_file);
  } catch (const std::exception&) {
    return "";
  }
}

// The last lines of the log, at most about max_chars of them.
std::string log_tail(const std::string& log, std::size_t max_chars) {
  std::string text = platform::text::strip(log);
  if (text.size() <= max_chars) return text;
  std::size_t start = text.find('\n', text.size() - max_chars);
  return start == std::string::npos ? text.substr(text.size() - max_chars) : text.substr(start + 1);
}

// How long the launch watches the new agent before it hands over: a run that ends within it
// (a mock run, a failed one) is reported with its outcome, and only an agent still at work is
// pointed to the dashboard that follows it.
constexpr std::chrono::seconds kEarlyEndWindow{5};

// What the agent's last "Research failed: <why>" line says, when its log holds one.
std::optional<std::string> failure_line(const std::string& log) {
  const std::string marker = "Research failed: ";
  std::optional<std::string> why;
  for (const auto& line : platform::text::split(log, '\n'))
    if (line.rfind(marker, 0) == 0) why = platform::text::strip(line.substr(marker.size()));
  return why;
}

}  // namespace

bool _start_agent(const CommandContext& ctx, const std::string& investigation_id,
                  const std::string& research_question) {
  cli::Console& console = ctx.console();
  const core::Workspace& workspace = ctx.workspace();
  const fs::path& workspace_path = workspace.directory();
  const std::string& workspace_name = workspace.name();
  const WorkspaceDatabase& db = workspace.database();
  // As it stands now: starting Redis on the way here may have written its password.
  const config::Config& global = ctx.global();
  const core::RedisEndpoint redis = core::configured_redis(global);

  auto env = inherited_environment();
  env["PYTHONUNBUFFERED"] = "1";
  env[agent_env::kWorkspace] = workspace_name;
  env[agent_env::kNoInteractive] = "1";
  // The address and login every other command uses: an external database at its own uri (its
  // scheme saying whether TLS is used), a local one at the loopback address of its port.
  env[agent_env::kNeo4jUri] = db.address();
  env[agent_env::kNeo4jUser] = db.user;
  env[agent_env::kNeo4jPass] = db.password;
  env[agent_env::kRedisHost] = redis.host;
  // The local Redis takes commands (control messages among them) only with its password.
  if (Json pw = global.get("redis.password", ""); pw.is_string() && !pw.get<std::string>().empty())
    env[agent_env::kRedisPassword] = pw.get<std::string>();
  env[agent_env::kRedisPort] = std::to_string(redis.port);
  env[agent_env::kInvestigationId] = investigation_id;
  env[agent_env::kResearchQuestion] = research_question;
  // The agent imports this installation's Python face, whoever runs it and whatever its HOME.
  if (auto face = python_face_dir()) {
    auto inherited = env.find("PYTHONPATH");
    std::string rest = inherited == env.end() || inherited->second.empty() ? "" : ":" + inherited->second;
    env["PYTHONPATH"] = face->string() + rest;
  }

  fs::path env_file = core::workspace_env_file(workspace_path);
  std::error_code ec;
  if (fs::exists(env_file, ec)) {
    console.echo("  Loading environment variables...");
    int count = 0;
    try {
      std::ifstream in(env_file);
      if (!in) throw std::runtime_error("cannot read " + env_file.string());
      for (std::string line; std::getline(in, line);) {
        std::string key, value;
        if (!parse_env_line(line, key, value) || is_blocked_var(key)) continue;
        env[key] = value;
        ++count;
      }
    } catch (const std::exception& e) {
      console.echo(std::string("  Warning: Could not load .env: ") + e.what(), true);
    }
    if (count > 0) console.echo("  ✓ Loaded " + std::to_string(count) + " environment variables");
  }

  fs::path agent_dir = core::agent_directory(workspace_path);
  if (!fs::exists(core::agent_entry_script(workspace_path), ec)) {
    console.echo("", true);
    console.echo("No agent installed in workspace", true);
    console.echo("Install an agent with: velmora agent install <agent-name> --ws " + workspace_name);
    return false;
  }

  fs::path pid_file = core::agent_pid_file(workspace_path);
  // Held from the check of the PID file until the new agent's PID is in it: two runs started at
  // once would otherwise both find the file empty and both launch an agent.
  std::optional<utils::ExclusiveLock> launch_lock;
  launch_lock.emplace(core::agent_launch_lock(workspace_path));
  if (fs::exists(pid_file, ec)) {
    auto pid = read_pid_file(pid_file);
    if (pid && is_workspace_agent(*pid, workspace_path)) {
      console.echo("", true);
      console.echo("Research already running (PID: " + std::to_string(*pid) + ")", true);
      console.echo("Stop it first with: velmora stop-research --ws " + workspace_name);
      return false;
    }
    fs::remove(pid_file, ec);
  }

  console.echo("");
  console.echo("🧠 Velmorating...");
  std::string interpreter = agent_interpreter(global);
  if (fs::exists(agent_dir / "requirements.txt", ec)) {
    console.echo("  Installing agent dependencies...");
    platform::process::ProcessSpec install;
    install.argv = {interpreter, "-m", "pip", "install", "-q", "-r", "requirements.txt"};
    install.cwd = agent_dir;
    install.timeout = std::chrono::hours(1);
    auto r = platform::process::run(install);
    if (r.exit_code != 0) {
      std::string err = r.not_found ? "cannot run " + interpreter : r.timed_out ? "timed out" : r.err;
      console.echo("Warning: Some dependencies failed to install: " + err, true);
    }
  }

  fs::path log_file = core::agent_log_file(workspace_path);
  fs::create_directory(log_file.parent_path(), ec);
  {
    std::ofstream truncate(log_file, std::ios::trunc);
    if (!truncate) throw std::runtime_error("cannot write " + log_file.string());
  }

  platform::process::ProcessSpec agent;
  agent.argv = {interpreter, constants::AGENT_ENTRY_SCRIPT};
  agent.cwd = agent_dir;
  agent.env = env;
  agent.stdout_file = log_file;
  agent.merge_stderr = true;
  auto watch = std::make_shared<EarlyEnd>();
  pid_t pid = platform::process::spawn_detached(agent, [watch](platform::process::ChildEnd end) {
    std::lock_guard<std::mutex> lock(watch->mu);
    watch->end = end;
    watch->cv.notify_all();
  });

  platform::fs::write_file_atomic(pid_file, std::to_string(pid) + "\n" + investigation_id, 0644);
  launch_lock.reset();
  console.echo("✓ Velmorating (PID: " + std::to_string(pid) + ")");

  if (auto end = wait_for_early_end(pid, watch, kEarlyEndWindow)) {
    fs::remove(pid_file, ec);
    const std::string log = log_text(log_file);
    if (end->exit_code == 0) {
      // A run that is over this soon has still done its work: say so, with the end of its log.
      console.echo("✓ Research finished. Last lines of the log:");
      console.echo(log_tail(log, 500));
      console.echo("");
      console.echo("  Full log: velmora agent logs " + workspace_name);
      return true;
    }
    // The end of the log goes to stderr under the error line; the command still ends with status 0.
    if (auto why = failure_line(log))
      throw cli::CommandError("Research failed: " + *why + "\n" + log_tail(log, 500),
                              "\n  Full log: velmora agent logs " + workspace_name, 0);
    throw cli::CommandError("Research exited immediately. Check logs:\n" + platform::text::truncate(log, 500, ""), "",
                            0);
  }
  console.echo("");
  console.echo(cli::style("Next:", cli::Color::yellow) + " velmora web --ws " + workspace_name);
  console.echo("");
  console.echo("  View logs: velmora agent logs " + workspace_name + " -f");
  console.echo("");
  console.echo("When done, stop your agent: velmora stop-research --ws " + workspace_name);
  return true;
}

}  // namespace velmora::commands::root
