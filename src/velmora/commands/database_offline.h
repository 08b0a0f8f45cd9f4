// Commands that take a workspace's database offline. Neo4j's dump tool needs the database
// stopped, so a store dump or load (db backup and applybackup; workspace knowledge backup,
// restore and import) stops it and starts it again. None of them does so beneath the workspace's running research
// agent, whose writes after the restart would be lost when a failed load puts the old store back, and none does so
// without saying it.
#pragma once

#include <filesystem>
#include <string>

#include "velmora/core/workspace.h"
#include "velmora/utils/container_runtime.h"
#include "velmora/utils/process_supervisor.h"

namespace velmora::commands::workspace::detail {

class DatabaseOffline {
 public:
  // Made at the top of such a command, before it asks anything: refuses while the workspace's
  // research agent runs, with an error line naming its PID and how to stop it, exit status 1.
  DatabaseOffline(std::string workspace, std::filesystem::path dir);

  // Runs `step`, which stops and restarts the database of `db`, with a line before it and one
  // once the database runs again. Research launches wait meanwhile (their lock is held), and the
  // agent is looked for once more under that lock: the command may have waited at a question.
  template <typename Step>
  auto run(const utils::DatabaseTarget& db, Step&& step) {
    utils::ExclusiveLock no_launch(core::agent_launch_lock(dir_));
    const bool was_running = going_offline(db);
    auto result = step();
    if (was_running) back(db);
    return result;
  }

 private:
  void refuse_beside_agent() const;
  // Refuses beside an agent, then says the database stops when it runs; whether it runs.
  bool going_offline(const utils::DatabaseTarget& db) const;
  void back(const utils::DatabaseTarget& db) const;

  std::string workspace_;
  std::filesystem::path dir_;
};

}  // namespace velmora::commands::workspace::detail
