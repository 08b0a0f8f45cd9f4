/*
 * Recovers a workspace whose apply was interrupted. The marker file says an apply began, and the
 * lock tells whether one is still running; only with the marker present and the lock obtained are
 * the labelled nodes deleted in batches, counted again, and their constraint dropped. The marker
 * goes last, so a failed recovery can be tried again.
 */
#include "velmora/utils/import_label.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "velmora/utils/export.h"

namespace velmora::utils {

namespace fs = std::filesystem;

namespace {

// The limit bounds how much one statement deletes; the returned count tells the caller when
// nothing is left.
constexpr const char* kUndoRound =
    "MATCH (n:`UNIQUE IMPORT LABEL`) WITH n LIMIT 10000 DETACH DELETE n RETURN count(*) as count";

RuntimeResult shell(const DatabaseTarget& db, const char* query) {
  return db.runtime->run_cypher(db, {query, "", std::nullopt});
}

// The apply lock taken without waiting: not held when an apply runs.
class TryLock {
 public:
  explicit TryLock(const fs::path& file) : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open the lock " + file.string());
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        // close may overwrite errno, so it is saved first. The descriptor is closed by hand
        // because a constructor that throws never reaches the destructor.
        const int err = errno;
        ::close(fd_);
        throw std::system_error(err, std::generic_category(), "cannot lock " + file.string());
      }
      return;
    }
    held_ = true;
  }
  ~TryLock() { ::close(fd_); }
  TryLock(const TryLock&) = delete;
  TryLock& operator=(const TryLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

}  // namespace

fs::path apply_lock_file(const fs::path& workspace) { return workspace / ".velmora" / "apply.lock"; }
fs::path apply_marker_file(const fs::path& workspace) { return workspace / ".velmora" / "apply-in-progress"; }

std::optional<int64_t> import_label_nodes(const DatabaseTarget& db) {
  return plain_count(shell(db, import_queries::kCountNodes));
}

std::string take_back_import(const DatabaseTarget& db, int64_t& nodes) {
  nodes = 0;
  const auto left = import_label_nodes(db);
  if (!left) return "cannot count the nodes it made";
  // The first count bounds the rounds: 25000 nodes give 25000 / 10000 = 2, so rounds 0 to 2 delete
  // 10000, 10000 and 5000. Nodes that keep appearing cannot make it run on forever.
  for (int64_t round = 0; round <= *left / 10000; ++round) {
    const auto deleted = plain_count(shell(db, kUndoRound));
    if (!deleted) return "cannot delete the nodes it made";
    if (*deleted == 0) break;
    nodes += *deleted;
  }
  // An unanswered count is read as 1, so the graph is reported clean only when the database
  // confirms it.
  if (import_label_nodes(db).value_or(1) != 0) return "nodes it made are left";
  if (!shell(db, import_queries::kDropConstraint).ok()) return "cannot drop its import constraint";
  return "";
}

ApplySettlement settle_interrupted_apply(const fs::path& workspace, const DatabaseTarget& db) {
  using State = ApplySettlement::State;
  std::error_code ec;
  if (!fs::exists(apply_marker_file(workspace), ec)) return {};
  const TryLock lock(apply_lock_file(workspace));
  if (!lock.held()) return {State::kRunning, 0, ""};
  // Looked at again under the lock: the apply that held it may have ended meanwhile.
  if (!fs::exists(apply_marker_file(workspace), ec)) return {};
  ApplySettlement settled{State::kTakenBack, 0, ""};
  settled.failure = take_back_import(db, settled.nodes);
  if (!settled.failure.empty()) {
    settled.state = State::kLeft;
    return settled;
  }
  // Reached only after a complete take-back, and still under the lock, so no apply holding that
  // lock can have its marker removed here.
  fs::remove(apply_marker_file(workspace), ec);
  return settled;
}

}  // namespace velmora::utils
