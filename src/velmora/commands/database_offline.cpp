/*
 * Guards the time in which a workspace's database is stopped for a dump or load, and cleans up
 * after a step that was killed in it. Everything rests on one marker file and its lock: present
 * and locked means a step is under way, present and unlocked means its command died, absent means
 * neither. DatabaseOffline::run calls going_offline before it makes its own marker, and back after
 * the step has returned, while the marker still stands.
 */
#include "velmora/commands/database_offline.h"

#include <fstream>
#include <utility>
#include <vector>

#include "platform/cli.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "platform/time.h"

namespace velmora::commands::workspace::detail {

namespace cli = platform::cli;
namespace fs = std::filesystem;

fs::path offline_marker(const fs::path& workspace_dir) { return workspace_dir / ".database-offline"; }

OfflineStep::OfflineStep(const fs::path& workspace_dir, const std::string& step)
    : file_(offline_marker(workspace_dir)) {
  // The lock comes before the write, so truncating cannot wipe another holder's text and this
  // step's text is not in the file without its lock.
  lock_.emplace(file_, nullptr);
  // Written in place: the lock is the file's own, which a rename would leave behind.
  std::ofstream(file_, std::ios::trunc) << step << ", started " << platform::time::isoformat(platform::time::now())
                                        << "\n";
}

// The file goes first and the lock after it. The other way round, a reader could find the marker
// unlocked for a moment and take a finished step for a killed one. The error code keeps a failed
// removal from throwing out of the destructor.
OfflineStep::~OfflineStep() {
  std::error_code ec;
  fs::remove(file_, ec);
  lock_.reset();
}

std::optional<std::string> interrupted_offline_step(const fs::path& workspace_dir) {
  const fs::path file = offline_marker(workspace_dir);
  std::error_code ec;
  if (!fs::exists(file, ec) || knowledge_store::locked_by_other(file)) return std::nullopt;
  std::string said;
  try {
    said = platform::text::strip(platform::fs::read_file(file));
  } catch (const std::exception&) {
    // An unreadable marker still says that a step was killed.
  }
  // An empty or unreadable marker still has to give a value, because callers take an empty
  // optional to mean that nothing was interrupted.
  return said.empty() ? std::string("an offline step") : said;
}

void wait_for_offline_step(cli::Console& console, const fs::path& workspace_dir, const std::string& workspace) {
  const fs::path file = offline_marker(workspace_dir);
  std::error_code ec;
  if (!fs::exists(file, ec)) return;
  if (auto killed = interrupted_offline_step(workspace_dir)) {
    console.echo("The database of workspace '" + workspace + "' was stopped by an interrupted step (" + *killed +
                 "); starting it again");
    // Clears the marker and returns; starting the database is left to the caller.
    fs::remove(file, ec);
    return;
  }
  console.echo("The database of workspace '" + workspace +
               "' is offline for a backup or load; waiting until it runs again...");
  knowledge_store::wait_for_unlock(file);
}

DatabaseOffline::DatabaseOffline(cli::Console& console, std::string workspace, std::filesystem::path dir,
                                 std::string step)
    : console_(console), workspace_(std::move(workspace)), dir_(std::move(dir)), step_(std::move(step)) {
  // Runs in the body, once the members it reads are set.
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
  // Offline steps take turns (the launch lock), so any half-written backup (the step's ".part",
  // the dump tool's own ".part.tmp" beside it) is a killed step's.
  std::error_code ec;
  // Names are gathered first and removed afterwards, so the directory does not change under the
  // iterator. A missing backups directory sets `ec` and ends the loop at once. Of a.dump,
  // a.dump.part and a.dump.part.tmp, the first stays.
  std::vector<fs::path> partial;
  for (fs::directory_iterator it(dir_ / "backups", ec), end; !ec && it != end; it.increment(ec))
    if (const std::string name = it->path().filename().string(); name.ends_with(".part") || name.ends_with(".part.tmp"))
      partial.push_back(it->path());
  for (const fs::path& file : partial) fs::remove(file, ec);
  // This has to happen before run makes its own OfflineStep, which would overwrite the text left
  // by the killed one.
  if (auto killed = interrupted_offline_step(dir_)) {
    // When the database runs already, the old marker is removed without a word.
    const bool stopped = !db.runtime->status(db, std::nullopt).running;
    if (stopped) {
      console_.echo("The database of workspace '" + workspace_ + "' was stopped by an interrupted step (" + *killed +
                    "); starting it again");
      // Its server may be gone with its record (a stop of the workspace since): then as start does.
      if (!db.runtime->start_database(db, std::nullopt).ok())
        db.runtime->compose_up(utils::ComposeTarget{std::nullopt, dir_}, std::nullopt);
    }
    fs::remove(offline_marker(dir_), ec);
  }
  // Asked afresh, since the restart above may have changed the answer. False makes run skip
  // back(), so a database that was down beforehand is not announced as running again.
  if (!db.runtime->status(db, std::nullopt).running) return false;
  console_.echo("Stopping the database for the dump tool...");
  return true;
}

void DatabaseOffline::back(const utils::DatabaseTarget& db) const {
  // A restart that failed is told by the step's own error.
  if (db.runtime->status(db, std::nullopt).running) console_.echo("Database running again");
  // Printed while run still holds the signal back; the command ends after that hold is released.
  if (knowledge_store::HeldSignals::arrived() != 0)
    console_.echo("Interrupted: the step was let end first, so the database is not left offline");
}

}  // namespace velmora::commands::workspace::detail
