// Pieces of the command root shared by its commands (research launch and stop, shutdown,
// infrastructure start and stop, the database commands).
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/json.h"
#include "velmora/core/workspace.h"
#include "velmora/utils/container_runtime.h"
#include "velmora/utils/docker.h"

namespace velmora::command_core {

using core::WorkspaceDatabase;

// The names a workspace .env may never set (compared without regard to case).
extern const std::array<const char*, 18> BLOCKED_VARS;
bool is_blocked_var(const std::string& name);

// The name in --ws, else the current workspace; empty when neither.
std::string chosen_workspace(const std::string& option_value);

using core::existing_workspace;

// The workspace chosen by --ws or the current workspace, resolved to its directory. When neither
// names one (no_workspace_message) or it is not found, the command ends with that error, status 0.
std::filesystem::path chosen_existing_workspace(const std::string& option_value,
                                                const std::string& no_workspace_message);

// The workspace opened from its directory. When velmora.yaml is missing ("No configuration in
// workspace '{name}'") or cannot be read (the reader's error), the command ends with status 0.
core::Workspace configured_workspace(const std::filesystem::path& ws, const std::string& name);

// The agent interpreter: VELMORA_AGENT_INTERPRETER, else the global `agent.interpreter`, else python3.
std::string agent_interpreter();

using core::is_workspace_agent;
using core::read_pid_file;

using core::stop_process;
using core::StopOutcome;

// The container runtime a workspace was created with (velmora.yaml `runtime`), else the
// machine's resolved runtime, so a workspace's data is never looked for in the wrong place.
using core::workspace_runtime;

// Whether the workspace's database runs: its container, by its exact name, in its runtime's listing.
bool database_running(const core::Workspace& workspace);
bool database_running(utils::ContainerRuntime& rt, const std::string& workspace);

// Polls the workspace's database with RETURN 1 until it answers: max_retries attempts, delay
// seconds apart.
bool wait_for_neo4j(const core::Workspace& workspace, int max_retries = 30, double delay = 2.0);

// The root's own commands.
void use(const std::string& workspace_name);
void quickstart();
void inv_rename(const std::string& ws_name, const std::string& investigation_id, const std::string& new_name);

// The commands of the root that live in this module's other files.
void start(const std::string& workspace);
void stop(const std::string& workspace);
void shutdown(bool confirm);
void db_start(const std::string& workspace);
void db_stop(const std::string& workspace, bool force);
void research(const std::string& question, const std::string& workspace, const std::string& investigation);
void stop_research(const std::string& workspace);

// In the module of the root's reading commands (command_core/reads), which this one links.
void current();
void db_status(const std::string& workspace);
#pragma GCC visibility push(default)
// "  Neo4j Browser: <address>" when something answers on the database's HTTP port; under the local
// runtime, which serves Bolt only, a line saying so instead.
void echo_browser(utils::ContainerRuntime& rt, const WorkspaceDatabase& db);
#pragma GCC visibility pop

bool _start_agent(const core::Workspace& workspace, const std::string& investigation_id,
                  const std::string& research_question);

}  // namespace velmora::command_core
