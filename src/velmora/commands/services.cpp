#include "velmora/commands/services.h"

#include <filesystem>
#include <map>
#include <stdexcept>

#include "platform/cli.h"
#include "platform/process.h"
#include "platform/text.h"
#include "velmora/config.h"
#include "velmora/constants.h"
#include "velmora/core/workspace.h"
#include "velmora/utils/container_runtime.h"
#include "velmora/utils/docker.h"
#include "velmora/utils/setup.h"
#include "velmora/core/command_context.h"

namespace velmora::commands::services {

namespace cli = platform::cli;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::CommandContext;

namespace {

// The name under which the system reaches its local services.
constexpr const char* kHost = "localhost";

fs::path product_home() { return constants::CONFIG_FILE().parent_path(); }

// The Docker functions report their own failures as pairs; what they let through (a product
// home that cannot be written, a compose file that cannot be read) is reported the same way.
utils::ServiceResult start_redis(const CommandContext& ctx, int port) {
  try {
    utils::ensure_directories();
    auto started = utils::start_global_services(ctx.runtime(), ctx.global(), product_home(), port);
    ctx.global_written();  // it may have given Redis its password
    return started;
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

utils::ServiceResult stop_redis(const CommandContext& ctx) {
  try {
    return utils::stop_global_services(ctx.runtime(), product_home());
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

int stored_port(const CommandContext& ctx) { return core::configured_redis(ctx.global()).port; }

[[noreturn]] void fail(cli::Console& console, const std::string& message) {
  console.echo("✗ " + message, true);
  throw cli::Exit{1};
}

// Stops Redis, or ends the command with why it is not down. The stop may succeed without stopping
// anything (no compose file to stop it by): success is claimed only for a Redis that is down
// afterwards.
utils::ServiceResult stop_redis_or_fail(const CommandContext& ctx) {
  auto stopped = stop_redis(ctx);
  if (!stopped.ok) fail(ctx.console(), stopped.quoted());
  if (utils::is_redis_running(ctx.runtime()))
    fail(ctx.console(),
         "Redis is still running (" + std::string(utils::REDIS_CONTAINER) + ") after the stop: " + stopped.message);
  return stopped;
}

// One of the root's own commands (stop, stop-research), run in this process. What it prints is
// kept for the caller to judge, never shown, and a question it asks is refused: nobody would see
// it, and going ahead unasked could stop a database under an agent that started meanwhile.
cli::Outcome run_sibling(const std::string& name, const std::map<std::string, std::string>& texts) {
  const cli::Command* declared = cli::root_command(name);
  if (declared == nullptr) throw std::logic_error("no command '" + name + "' in the command tree");
  return cli::call_command(*declared, texts);
}

// Redis carries the agents' events and control messages, so no agent may outlive it: each is
// stopped as `velmora stop-research` stops it (which also pauses its investigation). Returns the
// workspaces whose agent still runs afterwards.
std::vector<std::string> stop_agents(cli::Console& console, const std::vector<std::string>& names) {
  std::vector<std::string> still_running;
  if (names.empty()) return still_running;
  console.echo("Stopping research agents...");
  for (const auto& name : names) {
    std::string why;
    try {
      why = platform::text::strip(run_sibling("stop-research", {{"ws", name}}).err);
    } catch (const std::exception& e) {
      why = e.what();
    }
    if (!core::running_agent(constants::WORKSPACES_DIR() / name)) {
      console.echo("  ✓ Stopped research in " + name);
      continue;
    }
    console.echo("  ✗ Could not stop research in " + name + (why.empty() ? "" : ": " + why), true);
    still_running.push_back(name);
  }
  return still_running;
}

bool database_running(const CommandContext& ctx, const std::string& name) {
  return core::database_running(constants::WORKSPACES_DIR() / name, ctx.runtimes(), 5s);
}

// `velmora stop <name>`. It reports a database it could not stop and still ends with status 0, so
// "Stopped" is claimed only for a stop that succeeded and left the database down. False when the
// database still runs.
bool stop_workspace(const CommandContext& ctx, const std::string& name) {
  cli::Console& console = ctx.console();
  console.echo("  Stopping " + name + "...");
  try {
    auto r = run_sibling("stop", {{"workspace", name}});
    if (r.status == 0 && !database_running(ctx, name)) {
      console.echo("    ✓ Stopped " + name);
      return true;
    }
    // What it said on standard error, else (a stop that found nothing to stop by) what it said.
    std::string why = platform::text::strip(r.err);
    console.echo("    Warning: Could not stop " + name + ": " + (why.empty() ? platform::text::strip(r.out) : why));
  } catch (const std::exception& e) {
    console.echo("    Warning: Error stopping " + name + ": " + e.what());
  }
  return !database_running(ctx, name);
}

}  // namespace

std::vector<std::string> _get_running_workspaces(const CommandContext& ctx) {
  return core::get_running_workspaces(constants::WORKSPACES_DIR(), ctx.runtimes());
}

void start_services(const CommandContext& ctx, std::optional<int> redis) {
  cli::Console& console = ctx.console();
  int port = stored_port(ctx);
  if (redis) {
    if (*redis < 1 || *redis > 65535)
      throw cli::UsageError("Invalid value for '--redis': " + std::to_string(*redis) + " is not a port (1-65535)");
    port = *redis;
    if (core::port_number(ctx.global().get("redis.port")) != port) {
      config::Config cfg = ctx.global();
      cfg.set("redis.port", port);
      ctx.global_written();
      console.echo("Updated Redis port in config: " + std::to_string(port));
    }
  }
  console.echo("Starting global Velmora services on port " + std::to_string(port) + "...");
  const auto started = start_redis(ctx, port);
  if (started.ok) {
    console.echo("✓ " + started.message);
    console.echo(std::string("  Redis: ") + kHost + ":" + std::to_string(port));
    console.echo("");
    console.echo("Services are ready!");
    console.echo("You can now start workspaces with: velmora start <workspace>");
    return;
  }
  console.echo("✗ " + started.quoted(), true);
  console.echo("");
  console.echo("Troubleshooting:");
  console.echo("  1. Ensure Docker is installed and running");
  console.echo("  2. Check Docker daemon: docker ps");
  console.echo("  3. Check logs: docker logs velmora-redis-global");
  throw cli::Exit{1};
}

void stop_services(const CommandContext& ctx, bool force) {
  cli::Console& console = ctx.console();
  if (!utils::is_redis_running(ctx.runtime())) {
    console.echo("No global services are currently running");
    return;
  }
  auto running = _get_running_workspaces(ctx);
  auto agents = core::workspaces_with_agents(constants::WORKSPACES_DIR());
  if (!running.empty()) {
    console.echo("\nFound " + std::to_string(running.size()) + " running workspace(s):");
    for (const auto& name : running) console.echo("  • " + name);
    console.echo("");
  }
  if (!agents.empty()) console.echo("Research running in: " + platform::text::join(agents, ", ") + "\n");
  const std::string question = running.empty()
                                   ? "Stop global Redis service?"
                                   : "Stop all " + std::to_string(running.size()) + " workspace(s) and Redis?";
  if (!force && !console.confirm(question, false, false, "--force")) {
    console.echo("Cancelled");
    return;
  }
  auto left = stop_agents(console, agents);
  if (!left.empty())
    fail(console,
         "Research still running in: " + platform::text::join(left, ", ") + "; workspaces and Redis left running");
  if (!running.empty()) {
    console.echo("Stopping all workspaces...");
    std::vector<std::string> still_up;
    for (const auto& name : running)
      if (!stop_workspace(ctx, name)) still_up.push_back(name);
    console.echo("");
    // Redis serves those databases' workspaces still: it stays up beside them.
    if (!still_up.empty())
      fail(console, "Still running: the database of " + platform::text::join(still_up, ", ") + "; Redis left running");
  }
  console.echo("Stopping global Redis service...");
  console.echo("✓ " + stop_redis_or_fail(ctx).message);
  console.echo("\nAll services stopped successfully");
}

void status_services(const CommandContext& ctx) {
  cli::Console& console = ctx.console();
  int port = stored_port(ctx);
  auto status = utils::get_services_status(ctx.runtimes());
  console.echo("\nGlobal Services Status\n");
  if (status.docker_available) {
    console.echo("  Docker:  ✓ Installed and Available");
  } else {
    console.echo("  Docker:  ✗ Not available");
    console.echo("           Install from: https://docs.docker.com/get-docker/");
  }
  const bool redis = status.redis == "running";
  if (redis) {
    console.echo(std::string("  Redis:   ✓ Running (") + kHost + ":" + std::to_string(port) + ")");
  } else {
    console.echo("  Redis:   ✗ Not running");
    console.echo("           Start with: velmora services start");
  }
  console.echo("");
  if (redis) {
    console.echo("All services are running.");
  } else if (!status.docker_available) {
    console.echo("Docker is not available.");
  } else {
    console.echo("Services are stopped.");
    console.echo("To start: velmora services start");
  }
}

void restart_services(const CommandContext& ctx) {
  cli::Console& console = ctx.console();
  console.echo("Restarting global services...");
  if (utils::is_redis_running(ctx.runtime())) {
    stop_redis_or_fail(ctx);
    console.echo("  Stopped services");
  }
  const auto started = start_redis(ctx, stored_port(ctx));
  if (!started.ok) fail(console, started.quoted());
  console.echo("✓ " + started.message);
}

void show_logs(const CommandContext& ctx, bool follow, int tail) {
  cli::Console& console = ctx.console();
  if (!utils::is_redis_running(ctx.runtime())) {
    console.echo("Redis is not running", true);
    console.echo("Start with: velmora services start");
    throw cli::Exit{1};
  }
  utils::LogsSpec spec;
  spec.tail = tail;
  spec.follow = follow;
  spec.capture = false;
  // Ctrl+C or a SIGTERM to velmora alone ends the follower with it.
  platform::process::StopSignals stop;
  spec.cancel = stop.stop();
  auto r = ctx.runtime().logs(utils::REDIS_CONTAINER, spec);
  if (r.not_found) {
    console.echo("Docker not found", true);
    throw cli::Exit{1};
  }
  if (stop.signal() != 0) console.echo("\nStopped following logs");
  stop.finish_termination();
}

}  // namespace velmora::commands::services

namespace services = velmora::commands::services;

VELMORA_COMMAND(services_start) {
  std::optional<int> redis;
  if (args.given("redis")) redis = args.integer("redis");
  services::start_services(context, redis);
}
VELMORA_COMMAND(services_stop) { services::stop_services(context, args.flag("force")); }
VELMORA_COMMAND(services_status) { services::status_services(context); }
VELMORA_COMMAND(services_restart) { services::restart_services(context); }
VELMORA_COMMAND(services_logs) { services::show_logs(context, args.flag("follow"), args.integer("tail")); }
