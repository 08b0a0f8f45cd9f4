/*
 * Keeps a step on the store whole with process-wide signal handlers and with flock locks on files.
 * The outermost HeldSignals installs a recording handler, and its destructor puts the earlier
 * handlers back and replays the recorded signal, so nested objects share the variables below and
 * only move a counter. The locks belong to open descriptors, so closing the descriptor is what
 * releases them.
 */
#include "velmora/knowledge_store/guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <system_error>

namespace velmora::knowledge_store {

namespace {

constexpr std::array<int, 3> kHeld = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t held_signal = 0;
int hold_depth = 0;
std::array<struct sigaction, kHeld.size()> previous{};

// Does nothing but assign a sig_atomic_t, which a handler may do at any moment. The first signal
// wins: SIGINT followed by SIGTERM leaves SIGINT recorded.
extern "C" void hold_signal(int sig) {
  if (held_signal == 0) held_signal = sig;
}

}  // namespace

HeldSignals::HeldSignals() {
  // An inner object must not install again: it would save hold_signal itself as the previous
  // handler, and the real one would be lost.
  if (hold_depth++ > 0) return;
  held_signal = 0;
  struct sigaction action {};
  action.sa_handler = hold_signal;
  // Restartable system calls interrupted by a held signal resume instead of failing with EINTR in
  // the middle of the step.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kHeld.size(); ++i) sigaction(kHeld[i], &action, &previous[i]);
}

HeldSignals::~HeldSignals() {
  if (--hold_depth > 0) return;
  // The earlier handlers return before the raise below, otherwise hold_signal would merely record
  // the signal again.
  for (std::size_t i = 0; i < kHeld.size(); ++i) sigaction(kHeld[i], &previous[i], nullptr);
  if (const int sig = held_signal; sig != 0) {
    held_signal = 0;
    // What the step said reaches its reader before the signal ends the process.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::raise(sig);
  }
}

int HeldSignals::arrived() { return held_signal; }

WriteLock::WriteLock(const fs::path& file, const std::function<void()>& on_wait) {
  std::error_code ec;
  // A directory can only be opened for reading, which is enough for flock. O_CLOEXEC keeps the
  // descriptor out of programs started meanwhile, which would otherwise prolong the lock.
  fd_ = fs::is_directory(file, ec) ? ::open(file.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                   : ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open the lock " + file.string());
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
  if (errno == EWOULDBLOCK && on_wait) on_wait();
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd_);
    throw std::system_error(err, std::generic_category(), "cannot lock " + file.string());
  }
}

WriteLock::~WriteLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool locked_by_other(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A shared request conflicts only with an exclusive lock, so shared holders do not count. If it
  // is granted, the close gives it back at once.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

void wait_for_unlock(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
  }
  ::close(fd);
}

void remove_stale_temporaries(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // For example ".HEAD.tmp-x1" is removed, while "HEAD.tmp-x1" stays for want of the leading
    // dot.
    if (name.size() > 1 && name.front() == '.' && name.find(".tmp-") != std::string::npos && it->is_regular_file(ec)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

void interruption_point(std::string_view point) {
  const char* asked = std::getenv("VELMORA_TEST_INTERRUPT");
  if (asked == nullptr) return;
  const std::string_view text(asked);
  // Splits at the last colon, so a point may contain colons itself: "a:b:KILL" is point "a:b" with
  // KILL.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || text.substr(0, colon) != point) return;
  const std::string_view sig = text.substr(colon + 1);
  const int number = sig == "KILL"   ? SIGKILL
                     : sig == "INT"  ? SIGINT
                     : sig == "TERM" ? SIGTERM
                     : sig == "HUP"  ? SIGHUP
                                     : 0;
  if (number != 0) std::raise(number);
}

}  // namespace velmora::knowledge_store
