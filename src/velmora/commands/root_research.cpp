#include <memory>

#include "platform/fs.h"

#include "platform/cli.h"
#include "platform/cli_rendered_error.h"
#include "platform/neo4j/driver.h"
#include "platform/text.h"
#include "velmora/commands/database_offline.h"
#include "velmora/commands/root_internal.h"
#include "velmora/config.h"
#include "velmora/constants.h"
#include "velmora/core/finding_queries.h"
#include "velmora/core/investigation.h"
#include "velmora/utils/docker.h"

namespace velmora::commands::root {

namespace cli = platform::cli;
namespace fs = std::filesystem;
namespace neo4j = platform::neo4j;

void research(const CommandContext& ctx, const std::string& question, const std::string& investigation) {
  if (question.empty() && investigation.empty())
    throw cli::CommandError("Provide a research question or --investigation to resume", "", 0);
  cli::Console& console = ctx.console();
  const fs::path& ws = ctx.workspace_dir();
  std::error_code ec;
  const core::Workspace& loaded = configured_workspace(ctx);
  require_its_port(loaded);
  const WorkspaceDatabase& db = loaded.database();

  const int redis_port = core::configured_redis(ctx.global()).port;
  if (!utils::is_redis_running(ctx.runtime())) {
    console.echo("Starting Redis service...");
    const auto started =
        utils::start_global_services(ctx.runtime(), ctx.global(), constants::CONFIG_FILE().parent_path(), redis_port);
    ctx.global_written();  // it may have given Redis its password
    if (started.ok)
      console.echo("  ✓ " + started.message);
    else
      console.echo("  ⚠️  Warning: Could not start Redis: " + started.quoted(), true);
  }

  // Only a local database is ours to start; managed and external ones run elsewhere.
  if (db.type == "local") {
    auto& rt = loaded.runtime();
    commands::workspace::detail::wait_for_offline_step(console, ws, ctx.workspace_name());
    if (!loaded.database_running()) {
      console.echo("Starting database...");
      auto r = rt.compose_up(utils::ComposeTarget{std::nullopt, ws}, std::nullopt);
      if (!r.ok()) {
        throw cli::RenderedError("Error starting database: " + r.err, "", 0);
      }
      if (!wait_for_neo4j(console, loaded)) console.echo("Warning: Neo4j may not be ready yet.", true);
      console.echo("  ✓ Database started");
    }
  }

  // A driver closes its connections when it goes, however the command ends.
  std::unique_ptr<neo4j::Driver> driver;
  try {
    // The agent stores into this graph, so the investigation must be in it too: a local database
    // and one elsewhere alike. A managed one is reached through its service only.
    driver = loaded.graph_driver();
    if (driver) {
      core::finding_queries::probe(*driver);
    }
  } catch (const std::exception& e) {
    throw cli::CommandError("Could not connect to database: " + platform::text::truncate(e.what(), 50, "") + "...", "",
                            0);
  }

  std::string investigation_id, question_text;
  try {
    core::Investigation store(ws, driver.get(), [&out = ctx.console()](const std::string& line) { out.echo(line); });
    if (!investigation.empty()) {
      auto record = store.load(investigation);
      if (!record) throw cli::CommandError("Investigation '" + investigation + "' not found", "", 0);
      investigation_id = investigation;
      const Json& q = (*record)["research_question"];
      question_text = q.is_string() ? q.get<std::string>() : "";
      console.echo("");
      console.echo("✓ Resuming investigation: " + investigation_id);
      console.echo("  Question: " + platform::text::truncate(question_text, 80, "") + "...");
      // Resuming one investigation leaves the others as they are: `inv update` pauses none either.
      store.update_status(investigation_id, core::InvestigationStatus::IN_PROGRESS, false);
    } else {
      investigation_id = store.create(question);
      question_text = question;
      console.echo("");
      console.echo("✓ Created investigation: " + investigation_id);
      console.echo("  Question: " + question_text);
    }
  } catch (const cli::CommandError&) {
    throw;
  } catch (const std::exception& e) {
    throw cli::CommandError(e.what(), "", 0);
  }
  driver.reset();  // the agent gets its own connections
  try {
    _start_agent(ctx, investigation_id, question_text);
  } catch (const cli::CommandError&) {
    throw;
  } catch (const std::exception& e) {
    throw cli::CommandError(std::string("Could not start the agent: ") + e.what(), "", 0);
  }
}

namespace {

// The pause after a stop: the run that ended is the one the agent was launched for (the PID
// file's second line); an older investigation left in progress (by a shutdown, say) is not
// touched. Only a PID file without that line falls back to the active investigation. A run that
// ended on its own (completed, failed) keeps its status; one stopped before it began is paused.
// Pausing is a courtesy: a database that cannot be reached leaves the stop done all the same.
void pause_stopped_run(const CommandContext& ctx, const std::string& launched_for) {
  try {
    // A driver closes its connections when it goes, however the command ends.
    std::unique_ptr<neo4j::Driver> driver = ctx.workspace().graph_driver();
    if (!driver) return;
    core::Investigation store(ctx.workspace_dir(), driver.get());
    std::optional<Json> record = launched_for.empty() ? store.get_active_investigation() : store.load(launched_for);
    const Json status = record ? (*record)["status"] : Json();
    if (!record || !(*record)["id"].is_string() || (status != "in_progress" && status != "initiated")) return;
    const std::string id = (*record)["id"].get<std::string>();
    if (store.update_status(id, core::InvestigationStatus::PAUSED))
      ctx.console().echo("  Investigation '" + id + "' paused");
  } catch (const std::exception&) {
  }
}

}  // namespace

void stop_research(const CommandContext& ctx) {
  cli::Console& console = ctx.console();
  const fs::path& ws = ctx.workspace_dir();
  const std::string& name = ctx.workspace_name();
  std::error_code ec;
  fs::path pid_file = core::agent_pid_file(ws);
  if (!fs::exists(pid_file, ec)) {
    console.echo("No research is running");
    return;
  }
  std::string launched_for;  // the investigation the agent was launched for, when the file says
  try {
    std::string content = platform::text::strip(platform::fs::read_file(pid_file));
    if (auto nl = content.find('\n'); nl != std::string::npos)
      launched_for = platform::text::strip(content.substr(nl + 1));
    auto pid = read_pid_file(pid_file);
    if (!pid)
      throw std::runtime_error("invalid process id in " + pid_file.string() + ": '" +
                               content.substr(0, content.find('\n')) + "'");
    // A recorded id that is not this workspace's agent is stale: it is never signalled. The run it
    // was launched for ended without recording its end, so it is paused as a stopped one is.
    StopOutcome outcome = StopOutcome::not_running;
    if (is_workspace_agent(*pid, ws)) {
      console.echo("Stopping research (PID: " + std::to_string(*pid) + ")...");
      outcome = stop_process(*pid);
    }
    if (outcome == StopOutcome::not_running) {
      console.echo("Research was not running (removing stale PID file)");
      fs::remove(pid_file);
      if (!launched_for.empty()) pause_stopped_run(ctx, launched_for);
      return;
    }
    if (outcome == StopOutcome::killed) console.echo("  Force killed research process");
    fs::remove(pid_file);
    console.echo("✓ Research stopped");
  } catch (const std::exception& e) {
    throw cli::RenderedError(std::string("Error stopping research: ") + e.what(), "", 0);
  }
  pause_stopped_run(ctx, launched_for);
  console.echo("");
  console.echo(cli::style("To resume:", cli::Color::yellow) + " velmora research -i <investigation-id> --ws " + name);
}

}  // namespace velmora::commands::root
