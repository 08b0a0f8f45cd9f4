#include "velmora/commands/agent.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/cli.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/text.h"
#include "velmora/constants.h"
#include "velmora/core/command_context.h"
#include "velmora/core/workspace.h"

namespace velmora::commands::agent {

namespace cli = platform::cli;
namespace fs = std::filesystem;

namespace {

// The log's lines, each keeping its line break.
std::vector<std::string> read_lines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(in.eof() ? line : line + "\n");
  return lines;
}

void follow_file(cli::Console& console, const fs::path& log, const std::atomic<bool>* stop) {
  console.echo("Following logs (Ctrl+C to stop)...");
  std::ifstream in(log, std::ios::binary);
  in.seekg(0, std::ios::end);
  while (!stop->load()) {
    char buf[4096];
    in.read(buf, sizeof(buf));
    std::streamsize n = in.gcount();
    if (n > 0) {
      console.echo(std::string(buf, static_cast<size_t>(n)), false, false);
    } else {
      in.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

// The log followed for a pipe, a file or a caller's console, through the console, which leaves
// the colours out there: its last ten lines, as `tail -f` shows, then each new complete line as it
// comes (whole lines, so no escape sequence is cut in two).
void follow_plain(cli::Console& console, const fs::path& log, const std::atomic<bool>* stop) {
  std::ifstream in(log, std::ios::binary);
  std::string pending((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.clear();
  const std::size_t complete = pending.rfind('\n') == std::string::npos ? 0 : pending.rfind('\n') + 1;
  std::size_t from = complete;
  int newlines = 0;
  while (from > 0 && !(pending[from - 1] == '\n' && ++newlines == 11)) --from;
  console.echo(pending.substr(from, complete - from), false, false);
  pending.erase(0, complete);
  while (!stop->load()) {
    char buf[4096];
    in.read(buf, sizeof(buf));
    const std::streamsize n = in.gcount();
    if (n <= 0) {
      in.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    pending.append(buf, static_cast<size_t>(n));
    const auto cut = pending.rfind('\n');
    if (cut == std::string::npos) continue;
    console.echo(pending.substr(0, cut + 1), false, false);
    pending.erase(0, cut + 1);
  }
}

}  // namespace

void status(const core::CommandContext& ctx) {
  cli::Console& console = ctx.console();
  const std::string& workspace_name = ctx.workspace_name();
  const fs::path& ws = ctx.workspace_dir();
  fs::path pid_file = core::agent_pid_file(ws);
  std::error_code ec;
  if (!fs::exists(pid_file, ec)) {
    console.echo("✗ Agent not running");
    console.echo("");
    console.echo("To start: velmora start " + workspace_name);
    return;
  }
  // The same rule as research and stop-research: a live PID that is not this workspace's agent
  // (a recycled number) is a stale file, not a running agent.
  if (auto pid = core::running_agent(ws)) {
    console.echo("✓ Agent running (PID: " + std::to_string(*pid) + ")");
    console.echo("");
    console.echo("To view logs: velmora agent logs " + workspace_name + " -f");
    console.echo("To stop: velmora stop " + workspace_name);
    return;
  }
  console.echo("✗ Agent not running (stale PID file)");
  fs::remove(pid_file, ec);
}

void init(const core::CommandContext& ctx, const std::string& type) {
  cli::Console& console = ctx.console();
  const std::string& workspace_name = ctx.workspace_name();
  const fs::path& ws = ctx.workspace_dir();
  std::error_code ec;
  fs::path agent_file = ws / "agent.py";
  fs::path requirements = ws / "requirements.txt";
  if (fs::exists(agent_file, ec) && !console.confirm("agent.py already exists. Overwrite?", false)) return;
  std::string code = type == "researcher" ? create_researcher_agent_code()
                     : type == "analyzer" ? create_analyzer_agent_code()
                                          : create_basic_agent_code();
  platform::fs::write_file_atomic(agent_file, code, 0644);
  if (!fs::exists(requirements, ec)) platform::fs::write_file_atomic(requirements, "neo4j\naiohttp\npyyaml\n", 0644);
  console.echo("✓ Created " + type + " agent for " + workspace_name);
  console.echo("  File: " + agent_file.string());
  console.echo("");
  console.echo("Next steps:");
  console.echo("  1. Install dependencies: pip install -r " + requirements.string());
  console.echo("  2. Start database: velmora start " + workspace_name);
  console.echo("  3. Run agent: cd " + ws.string() + " && python3 agent.py  # workspace " + workspace_name);
}

void logs(const core::CommandContext& ctx, int lines, bool follow) {
  cli::Console& console = ctx.console();
  const std::string& workspace_name = ctx.workspace_name();
  const fs::path& ws = ctx.workspace_dir();
  fs::path log = core::agent_log_file(ws);
  std::error_code ec;
  if (!fs::exists(log, ec)) {
    console.echo("No log file found.", true);
    console.echo("Expected location: " + log.string());
    console.echo("");
    console.echo("Possible reasons:");
    console.echo("  - Agent has not been started yet");
    console.echo("  - Agent was started but hasn't written any output");
    console.echo("");
    console.echo("Try: velmora start " + workspace_name);
    return;
  }
  if (fs::file_size(log, ec) == 0) {
    console.echo("Log file exists but is empty.");
    console.echo("The agent may have just started or produced no output yet.");
    return;
  }
  if (follow) {
    // Ctrl+C or a SIGTERM to velmora alone ends the follower with it.
    platform::process::StopSignals stop;
    bool interrupted_tail = false;
    // tail writes to the process's terminal itself: a console of a caller's is fed line by line.
    if (&console != &cli::process_console() || ::isatty(STDOUT_FILENO) == 0) {
      follow_plain(console, log, stop.stop());
    } else {
      platform::process::ProcessSpec spec;
      spec.argv = {"tail", "-f", log.string()};
      spec.capture = false;
      spec.cancel = stop.stop();
      auto r = platform::process::run(spec);
      if (r.not_found) follow_file(console, log, stop.stop());
      interrupted_tail = r.term_signal == SIGINT;
    }
    if (stop.signal() != 0 || interrupted_tail) {
      console.echo("");
      console.echo("Stopped following logs");
    }
    stop.finish_termination();
    return;
  }
  platform::process::ProcessSpec spec;
  spec.argv = {"tail", "-n", std::to_string(lines), log.string()};
  auto r = platform::process::run(spec);
  if (!r.not_found && r.exit_code == 0) {
    console.echo(r.out, false, false);
    return;
  }
  auto all = read_lines(log);
  if (all.empty()) {
    console.echo("Log file is empty");
    return;
  }
  size_t total = all.size();
  size_t wanted = lines < 0 ? 0 : static_cast<size_t>(lines);
  size_t from = 0;
  if (total < wanted) {
    console.echo("Showing all " + std::to_string(total) + " lines (requested " + std::to_string(lines) + "):");
  } else {
    console.echo("Showing last " + std::to_string(lines) + " of " + std::to_string(total) + " lines:");
    from = total - wanted;
  }
  console.echo("");
  for (size_t i = from; i < total; ++i) console.echo(all[i], false, false);
}

}  // namespace velmora::commands::agent

namespace agent = velmora::commands::agent;

namespace core = velmora::core;

VELMORA_COMMAND(agent_status) { agent::status(context); }
VELMORA_COMMAND(agent_logs) { agent::logs(context, args.integer("lines"), args.flag("follow")); }
VELMORA_COMMAND(agent_init) { agent::init(context, args.text("type")); }
