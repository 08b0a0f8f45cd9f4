/*
 * Passes each intent through answer(), which records it and decides between success and failure.
 * Beyond that record, the only state that changes is the running flag and status text of the
 * listed containers, so a listing after a stop or start reflects it. One non-recursive mutex
 * guards all of this, and methods take it in separate short steps.
 */
#include "support/recording_runtime.h"

namespace velmora::test {

using utils::RuntimeResult;

void RecordingRuntime::add_container(const std::string& name, bool running, const std::string& status) {
  std::lock_guard lock(mutex_);
  containers_.push_back({name, running, status});
}

// The match is on the intent alone, so it fails for every container, and nothing takes the name
// out again.
void RecordingRuntime::fail(const std::string& intent) {
  std::lock_guard lock(mutex_);
  failing_.insert(intent);
}

std::vector<std::string> RecordingRuntime::intents() const {
  std::lock_guard lock(mutex_);
  return intents_;
}

RuntimeResult RecordingRuntime::answer(const std::string& intent, const std::string& what) {
  std::lock_guard lock(mutex_);
  // The intent is recorded before its outcome is decided, so failed ones appear too. An empty
  // argument leaves the bare name, as in "ping".
  intents_.push_back(what.empty() ? intent : intent + " " + what);
  RuntimeResult r;
  r.exit_code = failing_.count(intent) != 0 ? 1 : 0;
  if (r.exit_code != 0) r.err = intent + " failed";
  return r;
}

// A name that was never added changes nothing; if it was added twice, both entries change.
void RecordingRuntime::set_running(const std::string& container, bool running) {
  std::lock_guard lock(mutex_);
  for (auto& c : containers_)
    if (c.name == container) {
      c.running = running;
      c.status = running ? "Up 1 second" : "Exited (0) 1 second ago";
    }
}

utils::ContainerList RecordingRuntime::list(const utils::ContainerFilter& filter, utils::Timeout) {
  // answer() locks and releases the mutex itself, so the lock below may only be taken after it
  // returns.
  const RuntimeResult r = answer("list", filter.name);
  utils::ContainerList listed;
  if (!r.ok()) {
    listed.error = r.err;
    return listed;
  }
  std::lock_guard lock(mutex_);
  // An empty filter name matches every container, otherwise the name must be equal. Stopped ones
  // are listed only when filter.all is set.
  for (const auto& c : containers_)
    if ((filter.name.empty() || c.name == filter.name) && (filter.all || c.running)) listed.containers.push_back(c);
  return listed;
}

RuntimeResult RecordingRuntime::compose_up(const utils::ComposeTarget& target, utils::Timeout) {
  // The file wins over the project directory; with neither, the argument is empty and just
  // "compose_up" is recorded.
  return answer("compose_up", target.file ? target.file->string() : target.project_dir.value_or("").string());
}

RuntimeResult RecordingRuntime::compose_down(const utils::ComposeTarget& target, utils::Timeout) {
  return answer("compose_down", target.file ? target.file->string() : target.project_dir.value_or("").string());
}

utils::CypherExportResult RecordingRuntime::export_cypher(const utils::DatabaseTarget& db, const utils::CypherExport&) {
  const RuntimeResult r = answer("export_cypher", db.container);
  utils::CypherExportResult result;
  if (!r.ok()) {
    result.failed = utils::CypherExportResult::Step::kExport;
    result.error = r.err;
  }
  return result;
}

std::optional<std::string> RecordingRuntime::dump_store(const utils::DatabaseTarget& db, const std::filesystem::path&) {
  // The lambda is the step to run while the database is offline. It returns nothing on success and
  // the error text on failure.
  return with_database_offline(db, [&]() -> std::optional<std::string> {
    const RuntimeResult r = answer("dump_store", db.container);
    if (!r.ok()) return r.err;
    return std::nullopt;
  });
}

std::optional<std::string> RecordingRuntime::load_store(const utils::DatabaseTarget& db, const utils::StoreLoad&) {
  return with_database_offline(db, [&]() -> std::optional<std::string> {
    const RuntimeResult r = answer("load_store", db.container);
    if (!r.ok()) return r.err;
    return std::nullopt;
  });
}

RuntimeResult RecordingRuntime::stop_database(const utils::DatabaseTarget& db, utils::Timeout) {
  RuntimeResult r = answer("stop_database", db.container);
  // The flag follows only a successful stop: after fail("stop_database") the container is still
  // listed as running.
  if (r.ok()) set_running(db.container, false);
  return r;
}

RuntimeResult RecordingRuntime::start_database(const utils::DatabaseTarget& db, utils::Timeout) {
  RuntimeResult r = answer("start_database", db.container);
  if (r.ok()) set_running(db.container, true);
  return r;
}

RuntimeResult RecordingRuntime::remove_database(const utils::DatabaseTarget& db, utils::Timeout) {
  // This is recorded only; the container stays in containers_ and so in later listings.
  return answer("remove_database", db.container);
}

}  // namespace velmora::test
