#include "velmora/utils/database_store.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "platform/text.h"

namespace velmora::utils {

namespace fs = std::filesystem;

namespace {

// Where neo4j-admin dumps to and loads from inside the container: directories on the data
// volume, each holding "neo4j.dump" (Neo4j 5 names the file after the database).
const char* const kDumpDir = "/data/velmora-backup";
const char* const kLoadDir = "/data/velmora-restore";
const char* const kDumpFileName = "neo4j.dump";

// Docker's name filter matches substrings: only an exact name in the listing counts.

std::string step_error(const std::string& step, const RuntimeResult& r) {
  std::string detail = platform::text::strip(r.err.empty() ? r.out : r.err);
  if (r.not_found) detail = "the container program cannot be started";
  return step + " failed" + (detail.empty() ? "" : ": " + detail);
}

// Moves `part` to `target`; false (and `part` gone) when it cannot.
bool settle(const fs::path& part, const fs::path& target) {
  std::error_code ec;
  fs::rename(part, target, ec);
  if (ec) fs::remove(part, ec);
  return !ec;
}

// Runs `offline` with the container stopped, then starts the container again. The error of the
// first failing step, or nullopt.
template <typename Offline>
std::optional<std::string> with_database_offline(const StoreTarget& db, Offline offline) {
  auto stopped = db.rt->stop(db.container, std::nullopt);
  if (!stopped.ok()) return step_error("Stopping the database", stopped);
  std::optional<std::string> error = offline();
  auto started = db.rt->restart(db.container, std::nullopt);
  if (!started.ok() && !error) error = step_error("Starting the database again", started);
  return error;
}

ExecSpec admin(std::vector<std::string> args) {
  ExecSpec spec;
  spec.command = {"neo4j-admin", "database"};
  spec.command.insert(spec.command.end(), args.begin(), args.end());
  return spec;
}

}  // namespace

bool container_running(const StoreTarget& db) {
  auto r = db.rt->ps_names(db.container, false, std::nullopt);
  if (!r.ok()) return false;
  auto names = r.lines();
  return std::find(names.begin(), names.end(), db.container) != names.end();
}

// The whole store written to `target` (complete, or not at all).
std::optional<std::string> dump_store(const StoreTarget& db, const fs::path& target) {
  if (!container_running(db)) return "Database not running. Start with: velmora start " + db.workspace;
  return with_database_offline(db, [&]() -> std::optional<std::string> {
    auto dumped = db.rt->run_offline(db.container, admin({"dump", std::string("--to-path=") + kDumpDir, "neo4j"}));
    if (!dumped.ok()) return step_error("neo4j-admin database dump", dumped);
    fs::path part = target;
    part += ".part";
    auto copied = db.rt->copy_from(db.container, std::string(kDumpDir) + "/" + kDumpFileName, part, true);
    std::error_code ec;
    if (!copied.ok() || !fs::is_regular_file(part, ec)) {
      fs::remove(part, ec);
      return step_error("Copying the dump out", copied);
    }
    if (!settle(part, target)) return "cannot write " + target.string();
    return std::nullopt;
  });
}

// The store replaced by the dump at `source`; on any failure the old store stays.
std::optional<std::string> load_store(const StoreTarget& db, const fs::path& source) {
  auto copied = db.rt->copy_to(db.container, source, std::string(kLoadDir) + "/" + kDumpFileName, true);
  if (!copied.ok()) return step_error("Copying the dump in", copied);
  return with_database_offline(db, [&]() -> std::optional<std::string> {
    auto loaded = db.rt->run_offline(
        db.container, admin({"load", std::string("--from-path=") + kLoadDir, "--overwrite-destination=true", "neo4j"}));
    if (!loaded.ok()) return step_error("neo4j-admin database load", loaded);
    return std::nullopt;
  });
}

}  // namespace velmora::utils
