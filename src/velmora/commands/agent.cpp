#include "velmora/commands/agent.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/cli.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/text.h"
#include "velmora/constants.h"
#include "velmora/core/workspace.h"

namespace velmora::commands::agent {

namespace cli = platform::cli;
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> workspace_dir(const std::string& name) { return core::existing_workspace(name); }

// The log as the agent wrote it, colours and all, for a terminal; elsewhere (a pipe, a file) the
// text alone, its escape sequences (ESC [ ... final byte) left out.
std::string for_stdout(const std::string& text) {
  if (::isatty(STDOUT_FILENO) != 0) return text;
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      plain += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && (text[i] < 0x40 || text[i] > 0x7e)) ++i;
    }
  }
  return plain;
}

// The log's lines, each keeping its line break.
std::vector<std::string> read_lines(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(in.eof() ? line : line + "\n");
  return lines;
}

void follow_file(const fs::path& log, const std::atomic<bool>* stop) {
  cli::echo("Following logs (Ctrl+C to stop)...");
  std::ifstream in(log, std::ios::binary);
  in.seekg(0, std::ios::end);
  std::string pending;
  while (!stop->load()) {
    char buf[4096];
    in.read(buf, sizeof(buf));
    std::streamsize n = in.gcount();
    if (n > 0) {
      cli::echo(std::string(buf, static_cast<size_t>(n)), false, false);
    } else {
      in.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

}  // namespace

void status(const std::string& workspace_name) {
  auto ws = workspace_dir(workspace_name);
  if (!ws) return;
  fs::path pid_file = *ws / ".agent.pid";
  std::error_code ec;
  if (!fs::exists(pid_file, ec)) {
    cli::echo("✗ Agent not running");
    cli::echo("");
    cli::echo("To start: velmora start " + workspace_name);
    return;
  }
  // The same rule as research and stop-research: a live PID that is not this workspace's agent
  // (a recycled number) is a stale file, not a running agent.
  if (auto pid = core::running_agent(*ws)) {
    cli::echo("✓ Agent running (PID: " + std::to_string(*pid) + ")");
    cli::echo("");
    cli::echo("To view logs: velmora agent logs " + workspace_name + " -f");
    cli::echo("To stop: velmora stop " + workspace_name);
    return;
  }
  cli::echo("✗ Agent not running (stale PID file)");
  fs::remove(pid_file, ec);
}

void init(const std::string& workspace_name, const std::string& type) {
  auto found = core::find_workspace(workspace_name);
  if (!found) {
    cli::echo("Error: " + core::workspace_not_found_message(workspace_name), true);
    cli::echo("Create it first: velmora init " + workspace_name);
    return;
  }
  const fs::path ws = *found;
  std::error_code ec;
  fs::path agent_file = ws / "agent.py";
  fs::path requirements = ws / "requirements.txt";
  if (fs::exists(agent_file, ec) && !cli::confirm("agent.py already exists. Overwrite?", false)) return;
  std::string code = type == "researcher" ? create_researcher_agent_code()
                     : type == "analyzer" ? create_analyzer_agent_code()
                                          : create_basic_agent_code();
  platform::fs::write_file_atomic(agent_file, code, 0644);
  if (!fs::exists(requirements, ec)) platform::fs::write_file_atomic(requirements, "neo4j\naiohttp\npyyaml\n", 0644);
  cli::echo("✓ Created " + type + " agent for " + workspace_name);
  cli::echo("  File: " + agent_file.string());
  cli::echo("");
  cli::echo("Next steps:");
  cli::echo("  1. Install dependencies: pip install -r " + requirements.string());
  cli::echo("  2. Start database: velmora start " + workspace_name);
  cli::echo("  3. Run agent: cd " + ws.string() + " && python3 agent.py  # workspace " + workspace_name);
}

void logs(const std::string& workspace_name, int lines, bool follow) {
  auto ws = workspace_dir(workspace_name);
  if (!ws) return;
  fs::path log = *ws / "logs" / "agent.log";
  std::error_code ec;
  if (!fs::exists(log, ec)) {
    cli::echo("No log file found.", true);
    cli::echo("Expected location: " + log.string());
    cli::echo("");
    cli::echo("Possible reasons:");
    cli::echo("  - Agent has not been started yet");
    cli::echo("  - Agent was started but hasn't written any output");
    cli::echo("");
    cli::echo("Try: velmora start " + workspace_name);
    return;
  }
  if (fs::file_size(log, ec) == 0) {
    cli::echo("Log file exists but is empty.");
    cli::echo("The agent may have just started or produced no output yet.");
    return;
  }
  if (follow) {
    // Ctrl+C or a SIGTERM to velmora alone ends the follower with it.
    platform::process::StopSignals stop;
    platform::process::ProcessSpec spec;
    spec.argv = {"tail", "-f", log.string()};
    spec.capture = false;
    spec.cancel = stop.stop();
    auto r = platform::process::run(spec);
    if (r.not_found) follow_file(log, stop.stop());
    if (stop.signal() != 0 || r.term_signal == SIGINT) {
      cli::echo("");
      cli::echo("Stopped following logs");
    }
    stop.finish_termination();
    return;
  }
  platform::process::ProcessSpec spec;
  spec.argv = {"tail", "-n", std::to_string(lines), log.string()};
  auto r = platform::process::run(spec);
  if (!r.not_found && r.exit_code == 0) {
    cli::echo(for_stdout(r.out), false, false);
    return;
  }
  auto all = read_lines(log);
  if (all.empty()) {
    cli::echo("Log file is empty");
    return;
  }
  size_t total = all.size();
  size_t wanted = lines < 0 ? 0 : static_cast<size_t>(lines);
  size_t from = 0;
  if (total < wanted) {
    cli::echo("Showing all " + std::to_string(total) + " lines (requested " + std::to_string(lines) + "):");
  } else {
    cli::echo("Showing last " + std::to_string(lines) + " of " + std::to_string(total) + " lines:");
    from = total - wanted;
  }
  cli::echo("");
  for (size_t i = from; i < total; ++i) cli::echo(for_stdout(all[i]), false, false);
}

}  // namespace velmora::commands::agent

namespace agent = velmora::commands::agent;

VELMORA_COMMAND(agent_status) { agent::status(args.text("workspace_name")); }
VELMORA_COMMAND(agent_logs) { agent::logs(args.text("workspace_name"), args.integer("lines"), args.flag("follow")); }
VELMORA_COMMAND(agent_init) { agent::init(args.text("workspace_name"), args.text("type")); }
