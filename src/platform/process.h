// Child processes from argument vectors (never a shell string): run to completion with captured
// output and a time-out, or start detached in the background.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform::process {

using path = std::filesystem::path;

struct ProcessSpec {
  std::vector<std::string> argv;                          // argv[0] is looked up on PATH
  std::optional<std::map<std::string, std::string>> env;  // replaces the whole environment when set
  std::optional<path> cwd;
  std::string stdin_data;                        // fed to the child's stdin, then closed; when empty the child gets
                                                 // /dev/null, or our own stdin when capture is false
  std::optional<path> stdout_file, stderr_file;  // appended to instead of captured
  bool merge_stderr = false;                     // stderr goes where stdout goes
  std::optional<std::chrono::milliseconds> timeout;
  bool capture = true;  // false: inherit our stdout/stderr
  // When it turns true the child is ended as at a time-out (SIGTERM, then SIGKILL): a follower
  // whose caller was told to stop must not outlive it.
  const std::atomic<bool>* cancel = nullptr;
};

struct ProcessResult {
  int exit_code = -1;      // exit status; 127 when the program was not found; -1 when signalled
  int term_signal = 0;     // the signal that ended the child, 0 when it exited
  bool timed_out = false;  // killed because the time-out passed
  bool not_found = false;  // the program does not exist or cannot be executed
  std::string out, err;
};

// Runs the child and waits for it. On time-out the child gets SIGTERM, then SIGKILL after a short
// grace period. A missing program is a result (not_found), not an exception. Throws
// std::invalid_argument for an empty argv and std::system_error for faults of our own (pipes,
// a working directory that does not exist, an output file that cannot be opened).
ProcessResult run(const ProcessSpec& spec);

// Sends `sig` to every child that run() is waiting for (async-signal-safe): a signal handler ends
// them with it, and each run() then returns as its child ended.
void signal_waited_children(int sig) noexcept;

// How a child ended, once it has: its exit status, or the signal that ended it.
struct ChildEnd {
  int exit_code = -1;   // -1 when signalled
  int term_signal = 0;  // 0 when it exited
};

// Starts the child in a session of its own, stdin from /dev/null, stdout/stderr appended to the
// spec's files (or /dev/null); returns its pid. The child is reaped by a background waiter so it
// never lingers as a zombie; on_end, when given, is called on that waiter's thread with how the
// child ended (it may outlive the caller, so it must own what it touches). Throws
// std::system_error when it cannot be started (not found included).
pid_t spawn_detached(const ProcessSpec& spec, std::function<void(ChildEnd)> on_end = {});

// For the life of the object, SIGINT and SIGTERM do not end this process: they raise stop(),
// which a spec's `cancel` can point at, so that a follower run meanwhile ends with us. One at a
// time; the previous handlers come back when it goes.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  const std::atomic<bool>* stop() const;
  int signal() const;  // the signal that arrived, 0 while none has
  // After a SIGTERM: ends this process by it, as it would have ended without the object.
  void finish_termination();
};

// True when a process with that pid exists (and is not a zombie).
bool pid_alive(pid_t pid);

// The full path of an executable named name on PATH (or name itself when it holds a '/').
std::optional<path> find_program(std::string_view name);
bool which(std::string_view name);

}  // namespace velmora::platform::process
