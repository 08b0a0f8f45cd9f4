#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace velmora::platform::process {

namespace {

using Clock = std::chrono::steady_clock;

// How long a timed-out child may take to end after SIGTERM before it gets SIGKILL.
constexpr std::chrono::milliseconds kTermGrace{2000};

// The children that run() waits for, each while it waits, for a signal handler to end them.
constexpr std::size_t kWaitedSlots = 16;
std::atomic<pid_t> waited[kWaitedSlots];

// Holds a slot for the child while run() waits for it; a child past the slots is left out.
class WaitedChild {
 public:
  explicit WaitedChild(pid_t pid) {
    for (auto& slot : waited) {
      pid_t empty = 0;
      if (slot.compare_exchange_strong(empty, pid)) {
        slot_ = &slot;
        return;
      }
    }
  }
  ~WaitedChild() {
    if (slot_) slot_->store(0);
  }
  WaitedChild(const WaitedChild&) = delete;
  WaitedChild& operator=(const WaitedChild&) = delete;

 private:
  std::atomic<pid_t>* slot_ = nullptr;
};

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail(errno, "cannot create pipe");
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

Fd open_append(const path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) fail(errno, "cannot open '" + p.string() + "'");
  return Fd(fd);
}

Fd open_devnull(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) fail(errno, "cannot open /dev/null");
  return Fd(fd);
}

bool is_executable_file(const path& p) {
  struct stat st {};
  // The mode bits are checked too: for root, access(X_OK) passes when any execute bit is set.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 &&
         ::access(p.c_str(), X_OK) == 0;
}

std::optional<path> lookup(std::string_view name, const char* path_var) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    path p{std::string(name)};
    if (is_executable_file(p)) return p;
    return std::nullopt;
  }
  std::string_view dirs = path_var != nullptr ? path_var : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    path candidate = (dir.empty() ? path(".") : path(std::string(dir))) / std::string(name);
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// The PATH the child would be started with: its own environment's when one is given.
const char* effective_path(const ProcessSpec& spec) {
  if (spec.env) {
    auto it = spec.env->find("PATH");
    if (it != spec.env->end()) return it->second.c_str();
  }
  return std::getenv("PATH");
}

struct ArgvBlock {
  std::vector<std::string> storage;
  std::vector<char*> ptrs;
};

void fill(ArgvBlock& b) {
  b.ptrs.clear();
  for (auto& s : b.storage) b.ptrs.push_back(s.data());
  b.ptrs.push_back(nullptr);
}

ArgvBlock make_argv(const ProcessSpec& spec) {
  ArgvBlock b;
  b.storage = spec.argv;
  fill(b);
  return b;
}

std::optional<ArgvBlock> make_env(const ProcessSpec& spec) {
  if (!spec.env) return std::nullopt;
  ArgvBlock b;
  for (const auto& [k, v] : *spec.env) b.storage.push_back(k + "=" + v);
  fill(b);
  return b;
}

void check_spec(const ProcessSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) throw std::invalid_argument("process: empty argv");
  if (spec.cwd) {
    struct stat st {};
    if (::stat(spec.cwd->c_str(), &st) != 0) fail(errno, "cannot use working directory '" + spec.cwd->string() + "'");
    if (!S_ISDIR(st.st_mode)) fail(ENOTDIR, "cannot use working directory '" + spec.cwd->string() + "'");
  }
}

// Owns posix_spawn's attribute and file-action objects for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void dup_to(int fd, int target) { posix_spawn_file_actions_adddup2(&actions, fd, target); }

  // The child starts with default signal handling and nothing blocked, whatever we changed.
  void reset_signals(short extra_flags) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
  }
};

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Writes to a pipe whose reader may be gone without taking a SIGPIPE: the signal is blocked in
// this thread and any pending one is consumed before unblocking.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t len) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t n = ::write(fd, data, len);
  int err = errno;
  if (n < 0 && err == EPIPE) {
    struct timespec zero {
      0, 0
    };
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

void decode_status(int status, ProcessResult& r) {
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
    r.term_signal = 0;
  } else if (WIFSIGNALED(status)) {
    r.exit_code = -1;
    r.term_signal = WTERMSIG(status);
  }
}

// Non-blocking reap; true when the child has ended (status filled in).
bool try_reap(pid_t pid, int& status) {
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) return true;
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {  // not our child any more: someone else reaped it
      status = 0;
      return true;
    }
    return false;
  }
}

// What a StopSignals object's handler records.
std::atomic<bool> stop_requested{false};
std::atomic<int> stop_signal{0};
void on_stop_signal(int sig) {
  stop_signal = sig;
  stop_requested = true;
}
using SignalAction = struct sigaction;
SignalAction saved_int{};
SignalAction saved_term{};

}  // namespace

StopSignals::StopSignals() {
  stop_requested = false;
  stop_signal = 0;
  SignalAction sa{};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &saved_int);
  ::sigaction(SIGTERM, &sa, &saved_term);
}

StopSignals::~StopSignals() {
  ::sigaction(SIGINT, &saved_int, nullptr);
  ::sigaction(SIGTERM, &saved_term, nullptr);
}

const std::atomic<bool>* StopSignals::stop() const { return &stop_requested; }

int StopSignals::signal() const { return stop_signal.load(); }

void StopSignals::finish_termination() {
  if (stop_signal.load() != SIGTERM) return;
  SignalAction sa{};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::raise(SIGTERM);
}

std::optional<path> find_program(std::string_view name) { return lookup(name, std::getenv("PATH")); }

bool which(std::string_view name) { return find_program(name).has_value(); }

ProcessResult run(const ProcessSpec& spec) {
  check_spec(spec);
  ProcessResult result;
  std::optional<path> program = lookup(spec.argv[0], effective_path(spec));
  if (!program) {
    result.not_found = true;
    result.exit_code = 127;
    result.err = "program not found: " + spec.argv[0];
    return result;
  }

  SpawnSetup setup;
  Fd in_fd, out_fd, err_fd;
  Pipe in_pipe, out_pipe, err_pipe;

  // stdin: fed from stdin_data, else shared with us when output is not captured (interactive
  // tools), else /dev/null so a child that reads never waits on us.
  if (!spec.stdin_data.empty()) {
    in_pipe = make_pipe();
    setup.dup_to(in_pipe.read.get(), 0);
  } else if (spec.capture) {
    in_fd = open_devnull(O_RDONLY);
    setup.dup_to(in_fd.get(), 0);
  }

  if (spec.stdout_file) {
    out_fd = open_append(*spec.stdout_file);
    setup.dup_to(out_fd.get(), 1);
  } else if (spec.capture) {
    out_pipe = make_pipe();
    setup.dup_to(out_pipe.write.get(), 1);
  }

  if (spec.merge_stderr) {
    setup.dup_to(1, 2);
  } else if (spec.stderr_file) {
    err_fd = open_append(*spec.stderr_file);
    setup.dup_to(err_fd.get(), 2);
  } else if (spec.capture) {
    err_pipe = make_pipe();
    setup.dup_to(err_pipe.write.get(), 2);
  }
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, spec.cwd->c_str());

  // With a time-out the child leads a process group of its own so the kill reaches whatever it
  // started too. Interactive children stay in ours, so the terminal keeps treating them as
  // foreground.
  const bool own_group = spec.timeout.has_value() && spec.capture;
  if (own_group) posix_spawnattr_setpgroup(&setup.attr, 0);
  setup.reset_signals(own_group ? POSIX_SPAWN_SETPGROUP : 0);

  ArgvBlock argv = make_argv(spec);
  std::optional<ArgvBlock> envp = make_env(spec);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, argv.ptrs.data(),
                         envp ? envp->ptrs.data() : environ);
  if (rc != 0) {
    result.not_found = true;
    result.exit_code = rc == ENOENT ? 127 : 126;
    result.err = spec.argv[0] + ": " + std::strerror(rc);
    return result;
  }

  const WaitedChild registered(pid);
  // Our copies of the child's ends must go, or we would never see end-of-file.
  in_pipe.read.reset();
  out_pipe.write.reset();
  err_pipe.write.reset();
  in_fd.reset();
  out_fd.reset();
  err_fd.reset();

  std::size_t in_off = 0;
  if (in_pipe.write) set_nonblocking(in_pipe.write.get());
  if (out_pipe.read) set_nonblocking(out_pipe.read.get());
  if (err_pipe.read) set_nonblocking(err_pipe.read.get());

  const auto start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (spec.timeout) deadline = start + *spec.timeout;
  Clock::time_point kill_at{};
  bool kill_pending = false;
  bool cancelled = false;
  bool exited = false;
  int status = 0;
  char buf[65536];

  auto drain = [&](Fd& fd, std::string& into) {
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        into.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0)
        fd.reset();
      else if (errno == EINTR)
        continue;
      else if (errno != EAGAIN && errno != EWOULDBLOCK)
        fd.reset();
      return;
    }
  };

  while (true) {
    if (!exited) exited = try_reap(pid, status);
    if (exited) {
      // Collect what is already in the pipes; a grandchild still holding them open must not
      // keep us waiting.
      if (out_pipe.read) drain(out_pipe.read, result.out);
      if (err_pipe.read) drain(err_pipe.read, result.err);
      break;
    }

    auto now = Clock::now();
    if (deadline && !result.timed_out && now >= *deadline) {
      result.timed_out = true;
      ::kill(own_group ? -pid : pid, SIGTERM);
      kill_at = now + kTermGrace;
      kill_pending = true;
    }
    if (spec.cancel != nullptr && spec.cancel->load() && !cancelled) {
      cancelled = true;
      ::kill(own_group ? -pid : pid, SIGTERM);
      kill_at = now + kTermGrace;
      kill_pending = true;
    }
    if (kill_pending && now >= kill_at) {
      ::kill(own_group ? -pid : pid, SIGKILL);
      kill_pending = false;
    }

    std::vector<pollfd> fds;
    if (in_pipe.write) fds.push_back({in_pipe.write.get(), POLLOUT, 0});
    if (out_pipe.read) fds.push_back({out_pipe.read.get(), POLLIN, 0});
    if (err_pipe.read) fds.push_back({err_pipe.read.get(), POLLIN, 0});

    // Short ticks: the child's exit is noticed by waitpid, not by a signal handler of ours.
    int wait_ms = fds.empty() ? 10 : 50;
    if (deadline && !result.timed_out) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count();
      if (left < wait_ms) wait_ms = static_cast<int>(left < 0 ? 0 : left);
    }
    int n = ::poll(fds.data(), fds.size(), wait_ms);
    if (n < 0 && errno != EINTR) {
      int err = errno;
      ::kill(own_group ? -pid : pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      fail(err, "poll failed");
    }
    if (n <= 0) continue;

    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (in_pipe.write && p.fd == in_pipe.write.get()) {
        if (p.revents & (POLLERR | POLLHUP)) {
          in_pipe.write.reset();
          continue;
        }
        ssize_t w = write_no_sigpipe(p.fd, spec.stdin_data.data() + in_off, spec.stdin_data.size() - in_off);
        if (w > 0)
          in_off += static_cast<std::size_t>(w);
        else if (w < 0 && errno != EAGAIN && errno != EINTR)
          in_pipe.write.reset();
        if (in_off >= spec.stdin_data.size()) in_pipe.write.reset();
      } else if (out_pipe.read && p.fd == out_pipe.read.get()) {
        drain(out_pipe.read, result.out);
      } else if (err_pipe.read && p.fd == err_pipe.read.get()) {
        drain(err_pipe.read, result.err);
      }
    }
  }

  decode_status(status, result);
  if (own_group && result.timed_out) ::kill(-pid, SIGKILL);  // stragglers of the group
  return result;
}

void signal_waited_children(int sig) noexcept {
  for (auto& slot : waited)
    if (const pid_t pid = slot.load(); pid > 0) ::kill(pid, sig);
}

pid_t spawn_detached(const ProcessSpec& spec, std::function<void(ChildEnd)> on_end) {
  check_spec(spec);
  std::optional<path> program = lookup(spec.argv[0], effective_path(spec));
  if (!program) fail(ENOENT, "program not found: " + spec.argv[0]);

  SpawnSetup setup;
  Fd in_fd = open_devnull(O_RDONLY);
  Fd out_fd = spec.stdout_file ? open_append(*spec.stdout_file) : open_devnull(O_WRONLY);
  Fd err_fd;
  if (!spec.merge_stderr) err_fd = spec.stderr_file ? open_append(*spec.stderr_file) : open_devnull(O_WRONLY);
  setup.dup_to(in_fd.get(), 0);
  setup.dup_to(out_fd.get(), 1);
  if (spec.merge_stderr)
    setup.dup_to(1, 2);
  else
    setup.dup_to(err_fd.get(), 2);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, spec.cwd->c_str());
  setup.reset_signals(POSIX_SPAWN_SETSID);

  ArgvBlock argv = make_argv(spec);
  std::optional<ArgvBlock> envp = make_env(spec);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, argv.ptrs.data(),
                         envp ? envp->ptrs.data() : environ);
  if (rc != 0) fail(rc, "cannot start " + spec.argv[0]);

  // The child outlives this call but not necessarily this process; whoever ends first, nothing
  // is left as a zombie: the waiter reaps it here, init reaps it after we exit.
  try {
    std::thread([pid, on_end = std::move(on_end)] {
      int status = 0;
      int rc;
      while ((rc = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      if (!on_end || rc != pid) return;
      ChildEnd end;
      if (WIFEXITED(status))
        end.exit_code = WEXITSTATUS(status);
      else if (WIFSIGNALED(status))
        end.term_signal = WTERMSIG(status);
      on_end(end);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child still runs; it is reaped by init once we exit.
  }
  return pid;
}

bool pid_alive(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A zombie still answers kill(0); it is not alive for anyone asking.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (stat && std::getline(stat, line)) {
    auto close_paren = line.rfind(')');
    if (close_paren != std::string::npos && close_paren + 2 < line.size()) {
      char state = line[close_paren + 2];
      if (state == 'Z' || state == 'X') return false;
    }
  }
  return true;
}

}  // namespace velmora::platform::process
