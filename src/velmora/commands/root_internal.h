// Pieces of the command root shared by its commands (research launch and stop, shutdown,
// infrastructure start and stop, the database commands).
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/cli.h"
#include "platform/json.h"
#include "velmora/config.h"
#include "velmora/core/command_context.h"
#include "velmora/core/workspace.h"
#include "velmora/utils/container_runtime.h"
#include "velmora/utils/docker.h"

namespace velmora::commands::root {

using core::WorkspaceDatabase;

// The names a workspace .env may never set (compared without regard to case).
extern const std::array<const char*, 18> BLOCKED_VARS;
bool is_blocked_var(const std::string& name);

using core::CommandContext;

// The workspace's handle for the root's commands that cannot go on without its velmora.yaml: a
// missing file ("No configuration in workspace '{name}'") or one that cannot be read (the reader's
// error) ends the command with status 0.
const core::Workspace& configured_workspace(const CommandContext& ctx);

// A local database is reached at the port its velmora.yaml names; without that port (a key
// missing, or a value that is no port) the file is damaged, and the workspace's credentials must
// not go to a default port it may not own: a CommandError of status 0 says so, before the
// command starts anything.
void require_its_port(const core::Workspace& workspace);

// The agent interpreter: VELMORA_AGENT_INTERPRETER, else the global `agent.interpreter`, else python3.
std::string agent_interpreter(const config::Config& global);

using core::is_workspace_agent;
using core::read_pid_file;

using core::stop_process;
using core::StopOutcome;

// Polls the workspace's database with RETURN 1 until it answers: max_retries attempts, delay
// seconds apart, each stage told on `console`.
bool wait_for_neo4j(platform::cli::Console& console, const core::Workspace& workspace, int max_retries = 30,
                    double delay = 2.0);

// The root's own commands, each on the workspace its context holds.
void use(const CommandContext& ctx);
void quickstart(const CommandContext& ctx);
void inv_rename(const CommandContext& ctx, const std::string& investigation_id, const std::string& new_name);

// The commands of the root that live in this module's other files.
void start(const CommandContext& ctx);
void stop(const CommandContext& ctx);
void shutdown(const CommandContext& ctx, bool confirm);
void db_start(const CommandContext& ctx);
void db_stop(const CommandContext& ctx, bool force);
void research(const CommandContext& ctx, const std::string& question, const std::string& investigation);
void stop_research(const CommandContext& ctx);

// In the module of the root's reading commands (commands/root_reads), which this one links.
void current(const CommandContext& ctx);
void db_status(const CommandContext& ctx);
#pragma GCC visibility push(default)
// "  Neo4j Browser: <address>" when something answers on the database's HTTP port; under the local
// runtime, which serves Bolt only, a line saying so instead.
void echo_browser(platform::cli::Console& console, utils::ContainerRuntime& rt, const WorkspaceDatabase& db);
#pragma GCC visibility pop

bool _start_agent(const CommandContext& ctx, const std::string& investigation_id, const std::string& research_question);

}  // namespace velmora::commands::root
