// Commands that take a workspace's database offline. Neo4j's dump tool needs the database
// stopped, so a store dump or load (db backup and applybackup; workspace knowledge backup,
// restore and import) stops it and starts it again. None of them does so beneath the workspace's running research
// agent, whose writes after the restart would be lost when a failed load puts the old store back, and none does so
// without saying it.
//
// While the database is offline the workspace holds a marker naming the step, locked by the
// command that runs it: a research start waits for it, and one left by a command that was killed
// tells the next such command, or the next research, why the database is stopped.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/cli.h"
#include "velmora/core/workspace.h"
#include "velmora/knowledge_store/guard.h"
#include "velmora/utils/container_runtime.h"
#include "velmora/utils/process_supervisor.h"

#pragma GCC visibility push(default)

namespace velmora::commands::workspace::detail {

// <workspace>/.database-offline: the marker of an offline step under way.
std::filesystem::path offline_marker(const std::filesystem::path& workspace_dir);

// The marker of one offline step, written and locked for the life of the object, then removed.
class OfflineStep {
 public:
  OfflineStep(const std::filesystem::path& workspace_dir, const std::string& step);
  ~OfflineStep();
  OfflineStep(const OfflineStep&) = delete;
  OfflineStep& operator=(const OfflineStep&) = delete;

 private:
  std::filesystem::path file_;
  std::optional<knowledge_store::WriteLock> lock_;
};

// What the marker of a step that no live command runs any more says ("db backup, started
// 2026-12-28T06:43:59"): the step was killed, maybe with the database stopped. Nothing when there
// is no marker or its command still runs.
std::optional<std::string> interrupted_offline_step(const std::filesystem::path& workspace_dir);

// For a command that is about to start the database (research): while an offline step runs it
// says so and waits for the step to end, which starts the database again; a marker left by a
// killed step is told and removed. Nothing happens without a marker.
void wait_for_offline_step(platform::cli::Console& console, const std::filesystem::path& workspace_dir,
                           const std::string& workspace);

class DatabaseOffline {
 public:
  // Made at the top of such a command, before it asks anything: refuses while the workspace's
  // research agent runs, with an error line naming its PID and how to stop it, exit status 1.
  // `step` names the command in the marker ("db backup"); what the window says goes to `console`.
  DatabaseOffline(platform::cli::Console& console, std::string workspace, std::filesystem::path dir, std::string step);

  // Runs `step`, which stops and restarts the database of `db`, with a line before it and one
  // once the database runs again. Research launches wait meanwhile (their lock is held), and the
  // agent is looked for once more under that lock: the command may have waited at a question.
  // SIGINT, SIGTERM and SIGHUP meanwhile wait until the step has ended and the database runs
  // again; then they end the command.
  template <typename Step>
  auto run(const utils::DatabaseTarget& db, Step&& step) {
    utils::ExclusiveLock no_launch(core::agent_launch_lock(dir_));
    knowledge_store::HeldSignals held;
    const bool was_running = going_offline(db);
    OfflineStep marker(dir_, step_);
    knowledge_store::interruption_point("database-offline");
    auto result = step();
    if (was_running) back(db);
    return result;
  }

 private:
  void refuse_beside_agent() const;
  // Refuses beside an agent, starts a database that a killed step left stopped, removes what
  // killed steps left half written, then says the database stops when it runs; whether it runs.
  bool going_offline(const utils::DatabaseTarget& db) const;
  void back(const utils::DatabaseTarget& db) const;

  platform::cli::Console& console_;
  std::string workspace_;
  std::filesystem::path dir_;
  std::string step_;
};

}  // namespace velmora::commands::workspace::detail

#pragma GCC visibility pop
