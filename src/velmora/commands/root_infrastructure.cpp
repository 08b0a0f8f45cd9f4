/*
 * Brings the services around a workspace up and down: its own Neo4j database, run through the
 * workspace's runtime, and the one Redis that all workspaces share. Starting goes from Redis to
 * the database. Stopping goes the other way, with Redis last and only when no other workspace's
 * database and no agent was found running. Each command that starts or stops a database holds that
 * workspace's lock file while it does so. Most refusals end with status 0, while a shutdown that
 * leaves something running ends with status 1.
 */
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <thread>

#include "platform/cli.h"
#include "platform/cli_rendered_error.h"
#include "platform/neo4j/driver.h"
#include "platform/text.h"
#include "velmora/core/finding_queries.h"
#include "velmora/utils/process_supervisor.h"
#include "velmora/commands/root_internal.h"
#include "velmora/config.h"
#include "velmora/constants.h"
#include "velmora/utils/docker.h"

namespace velmora::commands::root {

namespace cli = platform::cli;
namespace fs = std::filesystem;
namespace neo4j = platform::neo4j;

// Creates one driver and probes through it until a probe succeeds or max_retries is used up. It
// reports the outcome on the console itself and returns it, so callers add only what follows from
// it. With 30 tries and a delay of 2.0 there are 29 pauses, 58 seconds, plus the time the probes
// take.
bool wait_for_neo4j(cli::Console& console, const core::Workspace& workspace, int max_retries, double delay) {
  std::unique_ptr<neo4j::Driver> driver;
  try {
    neo4j::DriverConfig dc;
    dc.connect_timeout = std::chrono::seconds(5);
    // A failure to create the driver is final and returns at once; only the probes are retried.
    driver = workspace.connect(dc);
  } catch (const std::exception& e) {
    console.echo(std::string("  ✗ Cannot connect to Neo4j: ") + e.what(), true);
    return false;
  }
  for (int i = 0; i < max_retries; ++i) {
    try {
      // Throws while the server does not answer, and any exception counts as "not ready yet". The
      // count printed next includes the successful try, so success on the first pass says 1.
      core::finding_queries::probe(*driver);
      console.echo("  ✓ Neo4j ready (connected after " + std::to_string(i + 1) + " attempt(s))");
      driver->close();
      return true;
    } catch (const std::exception&) {
      // Said once, after the first failure, so a database that is already up shows no waiting
      // message.
      if (i == 0) console.echo("  Waiting for Neo4j to accept connections...");
      // No pause after the last try, since nothing would follow it but the failure message.
      if (i < max_retries - 1) std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    }
  }
  driver->close();
  console.echo("  ✗ Neo4j not ready after " + std::to_string(max_retries) + " attempts", true);
  return false;
}

namespace {

// The directory of the global config file. Starting and stopping Redis both get this same path, so
// they act on the same place.
fs::path product_home() { return constants::CONFIG_FILE().parent_path(); }

int redis_port(const CommandContext& ctx) { return core::configured_redis(ctx.global()).port; }

utils::ComposeTarget compose_in(const fs::path& ws) { return utils::ComposeTarget{std::nullopt, ws}; }

// Held around a workspace's start and stop, so that two of them never race to start one server.
fs::path workspace_lock_file(const fs::path& ws) { return ws / ".velmora.lock"; }

// The notes the local runtime leaves on a compose down about pid files that named a stranger.
void echo_stale_notes(cli::Console& console, const utils::RuntimeResult& r) {
  // Notes are recognised by this phrase in the runtime's error text, so the wording there and here
  // must change together. Other lines are dropped, and the note is shown even when the stop
  // succeeded.
  for (const auto& line : platform::text::split(r.err, '\n'))
    if (line.find("stale pid file") != std::string::npos) console.echo("  ⚠ " + line, true);
}

// Shutdown's second stage: each running workspace database brought down. Returns those that
// still run afterwards (a compose file the runtime refused, a stop that did not take).
std::vector<std::string> stop_databases(const CommandContext& ctx, const fs::path& dir,
                                        const std::vector<std::string>& running) {
  // Works through the list it is given and goes on after a failure, so one stuck database does not
  // keep the others up. Each name ends either as stopped or in the returned list.
  cli::Console& console = ctx.console();
  std::vector<std::string> left;
  if (running.empty()) return left;
  console.echo("Stopping workspace databases...");
  std::error_code ec;
  for (const auto& n : running) {
    fs::path ws = dir / n;
    // The name is in the list because its database was found running, so without a compose file to
    // stop it by it counts as left.
    if (!fs::exists(core::workspace_compose_file(ws), ec)) {
      left.push_back(n);
      console.echo("  ⚠ Could not stop " + n + ": it has no docker-compose.yml", true);
      continue;
    }
    // Lives for one pass of the loop, so a workspace is unlocked before the next one is handled.
    utils::ExclusiveLock lock(workspace_lock_file(ws));
    auto& rt = core::workspace_runtime(ws, ctx.runtimes());
    auto r = rt.compose_down(compose_in(ws), std::nullopt);
    echo_stale_notes(console, r);
    // A successful compose down is not enough: the database is asked again, and one that still
    // runs is reported as left. After a failed down the question is skipped and the runtime's
    // error is the reason given.
    if (r.ok() && !core::database_running(ws, ctx.runtimes())) {
      console.echo("  ✓ Stopped " + n);
      continue;
    }
    left.push_back(n);
    const std::string why = r.ok() ? std::string("it still runs after the stop") : platform::text::strip(r.err);
    console.echo("  ⚠ Could not stop " + n + ": " + why, true);
  }
  console.echo("");
  return left;
}

}  // namespace

// Refuses a local database without a usable bolt_port. Databases of another type pass, as does a
// config without a database section.
void require_its_port(const core::Workspace& workspace) {
  const core::WorkspaceConfig& config = workspace.config();
  const Json& db = config.data.contains("database") ? config.data["database"] : Json();
  // A database section with no type counts as local.
  const bool local = db.is_object() && (!db.contains("type") || db["type"] == "local");
  if (!local || (db.contains("bolt_port") && core::port_number(db["bolt_port"]))) return;
  // Two wordings: the key is absent, or its value is no port. A bolt_port of 70000 gives "no port
  // in database.bolt_port (70000 is not a port from 1 to 65535)". Cutting the value at 20 keeps a
  // long one from swamping the message.
  const std::string what = db.contains("bolt_port") ? "no port in database.bolt_port (" +
                                                          platform::text::truncate(db["bolt_port"].dump(), 20) +
                                                          " is not a port from 1 to 65535)"
                                                    : std::string("no database.bolt_port");
  throw cli::CommandError("velmora.yaml of workspace '" + config.name + "' names " + what +
                              "; restore the file (or set the port) and try again",
                          "", 0);
}

// Starts Redis if needed, then the workspace's database, and waits until it answers. Running it
// again is harmless to what is up already: a running Redis is skipped and a running database is
// only reported.
void start(const CommandContext& ctx) {
  cli::Console& console = ctx.console();
  const fs::path& ws = ctx.workspace_dir();
  const std::string& name = ctx.workspace_name();
  std::error_code ec;
  // Config and port are checked before the lock is taken and before anything is started, so a bad
  // velmora.yaml leaves the services as they were.
  const core::Workspace& loaded = configured_workspace(ctx);
  require_its_port(loaded);
  // Held to the end of the command, including the wait for Neo4j, so a second start or a stop of
  // this workspace waits for that too.
  utils::ExclusiveLock lock(workspace_lock_file(ws));
  int port = redis_port(ctx);
  if (!utils::is_redis_running(ctx.runtime())) {
    console.echo("Starting Redis...");
    const auto started = utils::start_global_services(ctx.runtime(), ctx.global(), product_home(), port);
    // Called whether or not Redis came up, because its password may have been written either way.
    ctx.global_written();  // it may have given Redis its password
    // Three outcomes: started; port held by another process, which ends the command; any other
    // failure, which only warns, since the database can run without events.
    if (started.ok) {
      console.echo("  ✓ Redis started (port " + std::to_string(port) + ")");
    } else if (utils::loopback_port_taken(port)) {
      // Another process holds the port: going on would hand it the password and every event.
      throw cli::CommandError("Could not start Redis: port " + std::to_string(port) +
                                  " is held by another process. Stop that process, then run: velmora start " + name,
                              "");
    } else {
      console.echo("  ⚠️  Warning: Could not start Redis: " + started.quoted(), true);
      console.echo("  Events will not be available. Continue anyway...");
    }
  }
  if (!fs::exists(core::workspace_compose_file(ws), ec))
    throw cli::CommandError("No docker-compose.yml in workspace '" + name + "'", "", 0);
  console.echo("Starting database for workspace '" + name + "'...");
  auto& rt = loaded.runtime();
  // Asked under the lock, so two starts cannot both see the database down and both bring it up.
  if (loaded.database_running()) {
    console.echo("  Database already running");
  } else {
    auto r = rt.compose_up(compose_in(ws), std::nullopt);
    if (!r.ok()) {
      throw cli::RenderedError("Error starting database: " + r.err, "", 0);
    }
    console.echo("✓ Database started");
  }
  const WorkspaceDatabase& db = loaded.database();
  // A timeout is only a warning here: the addresses are still printed, as the server may become
  // ready later.
  if (!wait_for_neo4j(console, loaded)) console.echo("Warning: Neo4j may not be ready yet.", true);
  echo_browser(console, rt, db);
  console.echo("  Bolt connection: " + db.bolt_uri());
  console.echo("\nNext steps:");
  console.echo("  velmora research \"Your investigation question\" --ws " + name + "   # Start research");
  console.echo("  velmora web --ws " + name + std::string(26, ' ') + "# Open web dashboard");
}

// Stops one workspace's database, then Redis as well if nothing else is found to need it. A
// running agent is not stopped; the user is asked whether to go on beside it.
void stop(const CommandContext& ctx) {
  cli::Console& console = ctx.console();
  const fs::path& ws = ctx.workspace_dir();
  const std::string& name = ctx.workspace_name();
  std::error_code ec;
  fs::path pid_file = core::agent_pid_file(ws);
  if (fs::exists(pid_file, ec)) {
    auto pid = read_pid_file(pid_file);
    // The PID alone is not enough, since the system may have given it to another process. A file
    // that names no agent of this workspace is stale and is removed.
    if (pid && is_workspace_agent(*pid, ws)) {
      console.echo("Warning: Research is still running.", true);
      console.echo("Stop it first with: velmora stop-research --ws " + name);
      // The default answer is no, and returning here leaves the database and Redis untouched.
      if (!console.confirm("Stop infrastructure anyway?", false)) return;
    } else {
      fs::remove(pid_file, ec);
    }
  }
  if (!fs::exists(core::workspace_compose_file(ws), ec)) {
    console.echo("No database configuration found");
    return;
  }
  console.echo("Stopping infrastructure for workspace '" + name + "'...");
  // Taken after the question, so the lock is not held while the user thinks.
  utils::ExclusiveLock lock(workspace_lock_file(ws));
  auto& rt = ctx.workspace_runtime();
  // Must be asked before compose_down, which would hide whether there was anything to stop. It
  // only picks the message printed below.
  const bool was_running = rt.status(ctx.database_target(), std::nullopt).running;
  auto r = rt.compose_down(compose_in(ws), std::nullopt);
  if (!r.ok()) {
    throw cli::RenderedError("Error stopping Neo4j: " + r.err, "", 0);
  }
  echo_stale_notes(console, r);
  console.echo(was_running ? "✓ Neo4j stopped" : "Neo4j was not running");
  // Looked up after this database is down, with this workspace's name passed along so that only
  // the others count.
  auto others = core::get_running_workspaces(constants::WORKSPACES_DIR(), ctx.runtimes(), name);
  // An agent publishes its events and takes its orders through Redis, wherever its database is
  // (elsewhere, or stopped under it): while one runs, Redis stays.
  const auto agents = core::workspaces_with_agents(constants::WORKSPACES_DIR());
  // The agents list is not narrowed to other workspaces. If the user chose to stop beside this
  // workspace's own agent, that agent is in it and keeps Redis up.
  if (others.empty() && !agents.empty()) {
    console.echo("  (Redis still running for research in " + platform::text::join(agents, ", ") + ")");
  } else if (others.empty()) {
    if (utils::is_redis_running(ctx.runtime())) {
      console.echo("No other workspaces running, stopping Redis...");
      // The database is already down at this point, so a failure to stop Redis is a warning and
      // not an error.
      const auto stopped = utils::stop_global_services(ctx.runtime(), product_home());
      if (stopped.ok)
        console.echo("✓ Redis stopped");
      else
        console.echo("Warning: Could not stop Redis: " + stopped.quoted(), true);
    }
  } else {
    console.echo("  (Redis still running for " + std::to_string(others.size()) + " other workspace(s))");
  }
}

// Starts only the workspace's database and leaves Redis alone. Unlike start, it can do so without
// a velmora.yaml, because the compose file is all it needs.
void db_start(const CommandContext& ctx) {
  cli::Console& console = ctx.console();
  const fs::path& ws = ctx.workspace_dir();
  const std::string& workspace = ctx.workspace_name();
  std::error_code ec;
  if (!fs::exists(core::workspace_compose_file(ws), ec))
    throw cli::CommandError("No docker-compose.yml in workspace '" + workspace + "'", "", 0);
  // Taken before the status is read, so the answer still holds when compose_up runs.
  utils::ExclusiveLock lock(workspace_lock_file(ws));
  auto& rt = ctx.workspace_runtime();
  if (rt.status(ctx.database_target(), std::nullopt).running) {
    console.echo("Database already running");
    return;
  }
  console.echo("Starting database for workspace '" + workspace + "'...");
  auto r = rt.compose_up(compose_in(ws), std::nullopt);
  if (!r.ok()) {
    throw cli::RenderedError("Error starting database: " + r.err, "", 0);
  }
  console.echo("✓ Database container started");
  // Without the config there are no credentials to probe with and no address to print, so the
  // command ends at the started container.
  if (!fs::exists(core::workspace_config_file(ws), ec)) return;
  const core::Workspace& loaded = configured_workspace(ctx);
  require_its_port(loaded);
  const WorkspaceDatabase& db = loaded.database();
  // The workspace's own credentials: the global defaults may not be what its database holds.
  if (wait_for_neo4j(console, loaded, 30, 2.0)) {
    console.echo("✓ Database ready");
  } else {
    console.echo("Warning: Database started but not yet accepting connections", true);
    console.echo("  Try again in a few seconds");
  }
  echo_browser(console, rt, db);
  console.echo("  Bolt connection: " + db.bolt_uri());
}

// Stops only the database; Redis is not touched. With force set, a running agent does not hold the
// stop back and no question is asked.
void db_stop(const CommandContext& ctx, bool force) {
  cli::Console& console = ctx.console();
  const fs::path& ws = ctx.workspace_dir();
  const std::string& workspace = ctx.workspace_name();
  std::error_code ec;
  if (!fs::exists(core::workspace_compose_file(ws), ec)) {
    console.echo("No database configuration found");
    return;
  }
  // A value here carries the warning, the advice and the question to show; an empty one means
  // there is nothing to ask.
  if (const auto beside = core::stop_beside_agent(ws); beside && !force) {
    console.echo(beside->warning, true);
    console.echo(beside->advice);
    if (!console.confirm(beside->question, false, false, "--force")) return;
  }
  console.echo("Stopping database for workspace '" + workspace + "'...");
  utils::ExclusiveLock lock(workspace_lock_file(ws));
  auto r = ctx.workspace_runtime().compose_down(compose_in(ws), std::nullopt);
  // Comes before the failure check, so the notes are seen even when the stop failed.
  echo_stale_notes(console, r);
  if (!r.ok()) throw cli::CommandError(r.err, "", 0);
  console.echo("✓ Database stopped");
  // Asked after the stop, when an agent may have lost its database; the text is shown only if
  // there is one.
  if (const auto left = core::agent_left_without_database(ws)) console.echo(*left, true);
}

// Stops everything in three stages: agents, then databases, then Redis. Each stage records what it
// could not stop and the next one still runs, except that Redis is kept while anything else is
// left. A true confirm means the user is asked first.
void shutdown(const CommandContext& ctx, bool confirm) {
  cli::Console& console = ctx.console();
  console.echo("Stopping all Velmora services...\n");
  fs::path dir = constants::WORKSPACES_DIR();
  // This list and the next are taken once, and both the summary and the stages work from them.
  auto running = core::get_running_workspaces(dir, ctx.runtimes());
  const std::vector<std::string> with_agents = core::workspaces_with_agents(dir);
  std::error_code ec;
  // Joins both lists without duplicates, agents first. Agents in a and b with databases in b and c
  // give a, b, c: three workspaces, with b listed under both words.
  std::vector<std::string> all = with_agents;
  for (const auto& n : running)
    if (std::find(all.begin(), all.end(), n) == all.end()) all.push_back(n);
  if (all.empty() && !utils::is_redis_running(ctx.runtime())) {
    console.echo("Nothing is running.");
    return;
  }
  if (!all.empty()) {
    console.echo("Found " + std::to_string(all.size()) + " workspace(s):");
    for (const auto& n : all) {
      std::vector<std::string> words;
      if (std::find(with_agents.begin(), with_agents.end(), n) != with_agents.end())
        words.push_back("research running");
      if (std::find(running.begin(), running.end(), n) != running.end()) words.push_back("database running");
      console.echo("  • " + n + " (" + platform::text::join(words, ", ") + ")");
    }
    console.echo("");
  }
  if (utils::is_redis_running(ctx.runtime())) console.echo("Global services: Redis running\n");
  // Without an answer the question is refused, naming the way to shut down without it.
  if (confirm && !console.confirm("Stop all services?", false, false, "--confirm false")) {
    console.echo("Cancelled");
    return;
  }
  std::vector<std::string> agents_left;  // Redis must outlive them: they publish to it
  if (!with_agents.empty()) {
    console.echo("Stopping research agents...");
    for (const auto& n : with_agents) {
      fs::path pid_file = core::agent_pid_file(dir / n);
      // The agent was there when the list was made; a file gone by now means it has ended, so
      // there is nothing to stop.
      if (!fs::exists(pid_file, ec)) continue;
      // One try per workspace: a failure puts that name in agents_left and the loop goes on with
      // the next.
      try {
        auto pid = read_pid_file(pid_file);
        if (!pid || !is_workspace_agent(*pid, dir / n)) {
          fs::remove(pid_file, ec);
          console.echo("  ✓ " + n + " (was not running)");
          continue;
        }
        // The process can still end between the check above and the stop, which is then reported
        // as not running.
        if (stop_process(*pid) == StopOutcome::not_running) {
          fs::remove(pid_file, ec);
          console.echo("  ✓ " + n + " (was not running)");
          continue;
        }
        fs::remove(pid_file);
        console.echo("  ✓ Stopped research in " + n);
      } catch (const std::exception& e) {
        console.echo("  ⚠ Could not stop " + n + ": " + e.what(), true);
        agents_left.push_back(n);
      }
    }
    console.echo("");
  }
  // Comes after the agents, so that those which could be stopped do not lose their database in
  // mid-run.
  const std::vector<std::string> databases_left = stop_databases(ctx, dir, running);
  std::vector<std::string> still_running;
  for (const auto& n : agents_left) still_running.push_back("research in " + n);
  for (const auto& n : databases_left) still_running.push_back("the database of " + n);
  bool redis_left = false;
  if (utils::is_redis_running(ctx.runtime())) {
    console.echo("Stopping global services...");
    // Something left over keeps Redis up, and Redis is then itself counted as left.
    if (!still_running.empty()) {
      // The agents publish to it and the databases' users expect it: it goes last or not at all.
      console.echo("  ⚠ Redis left running: " + platform::text::join(still_running, ", ") + " still runs", true);
      redis_left = true;
    } else if (const auto stopped = utils::stop_global_services(ctx.runtime(), product_home()); stopped.ok) {
      console.echo("  ✓ Redis stopped");
    } else {
      console.echo("  ⚠ Could not stop Redis: " + stopped.quoted(), true);
      redis_left = true;
    }
    console.echo("");
  }
  // Added after the Redis message was built, so that message names only what Redis is kept for,
  // while the final list includes Redis too.
  if (redis_left) still_running.emplace_back("Redis");
  if (!still_running.empty()) {
    console.echo("✗ Still running: " + platform::text::join(still_running, ", "), true);
    // Thrown only after all stages have run, so status 1 tells a script that the shutdown was
    // incomplete, not that it was cut short.
    throw cli::Exit{1};
  }
  console.echo("All services stopped.");
}

}  // namespace velmora::commands::root
