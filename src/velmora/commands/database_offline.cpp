#include "velmora/commands/database_offline.h"

#include <utility>

#include "platform/cli.h"

namespace velmora::commands::workspace::detail {

namespace cli = platform::cli;

DatabaseOffline::DatabaseOffline(std::string workspace, std::filesystem::path dir)
    : workspace_(std::move(workspace)), dir_(std::move(dir)) {
  refuse_beside_agent();
}

void DatabaseOffline::refuse_beside_agent() const {
  const auto pid = core::running_agent(dir_);
  if (!pid) return;
  throw cli::CommandError("Research is running in workspace '" + workspace_ + "' (PID: " + std::to_string(*pid) +
                              "); its writes would be lost while the database is offline",
                          "Stop it first with: velmora stop-research --ws " + workspace_);
}

bool DatabaseOffline::going_offline(const utils::DatabaseTarget& db) const {
  refuse_beside_agent();
  if (!db.runtime->status(db, std::nullopt).running) return false;
  cli::echo("Stopping the database for the dump tool...");
  return true;
}

void DatabaseOffline::back(const utils::DatabaseTarget& db) const {
  // A restart that failed is told by the step's own error.
  if (db.runtime->status(db, std::nullopt).running) cli::echo("Database running again");
}

}  // namespace velmora::commands::workspace::detail
