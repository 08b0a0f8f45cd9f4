// What every writer of an investigation's store holds while it writes, so that a second writer, a
// signal or a killed process never leaves the store between two states: the store's write lock,
// the stop signals held back, and the clean-up of the temporaries a killed writer left.
#pragma once

#include <csignal>
#include <filesystem>
#include <functional>
#include <string_view>

#pragma GCC visibility push(default)

namespace velmora::knowledge_store {

namespace fs = std::filesystem;

// For the life of the outermost object, SIGINT, SIGTERM and SIGHUP do not stop the process in the
// middle of a step: the first one that arrives is recorded, and raised again (to its handler of
// before) when that object goes, so the step ends whole and the process then ends as it would
// have. Handlers, not a blocked mask, so that programs started meanwhile get their signals as
// usual.
class HeldSignals {
 public:
  HeldSignals();
  ~HeldSignals();
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;
  // The signal held back so far, or 0.
  static int arrived();
};

// An exclusive lock (flock) on `file` (a directory, or a file created when missing), for the life
// of the object. While
// another process holds it, `on_wait` is called once and the lock is then waited for: the lock
// goes with the process that holds it, however it ends. Throws std::system_error when the file
// cannot be opened or locked.
class WriteLock {
 public:
  WriteLock(const fs::path& file, const std::function<void()>& on_wait);
  ~WriteLock();
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  int fd_ = -1;
};

// Whether a live process holds a lock on `file` (false when there is no such file).
bool locked_by_other(const fs::path& file);
// Returns once no process holds an exclusive lock on `file` (at once when there is no such file).
void wait_for_unlock(const fs::path& file);

// Removes the temporaries of the atomic file writer (".<name>.tmp-<suffix>") from dir, left by a
// writer that was killed before it could rename or remove them. Only the holder of the lock that
// every writer of dir takes may call it: no live writer then holds one of them.
void remove_stale_temporaries(const fs::path& dir);

// A named point inside a write where a test may stop the command: when VELMORA_TEST_INTERRUPT is
// "<point>:KILL", "<point>:INT", "<point>:TERM" or "<point>:HUP", the process sends itself that
// signal there.
void interruption_point(std::string_view point);

}  // namespace velmora::knowledge_store

#pragma GCC visibility pop
