#include "velmora/utils/process_supervisor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/port_listeners.h"
#include "velmora/utils/runtime_internal.h"

namespace velmora::utils {

namespace fs = std::filesystem;
namespace proc = velmora::platform::process;
namespace listeners = velmora::platform::port_listeners;
using namespace std::chrono_literals;

bool pid_runs_program(long pid, std::string_view program) {
  if (pid <= 1 || pid == static_cast<long>(::getpid())) return false;
  if (!proc::pid_alive(static_cast<pid_t>(pid))) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string first;
  if (!in || !std::getline(in, first, '\0')) return false;
  // A server may rewrite its title ("redis-server 127.0.0.1:6379"): the program is the first word.
  first = first.substr(0, first.find(' '));
  return fs::path(first).filename() == program;
}

namespace {

// A killed process is gone once the kernel has taken back its memory, which for a large one
// under memory pressure takes seconds.
constexpr auto kKilledWait = 10s;

// Waits up to `limit` for the pid to end; true when it has.
bool wait_gone(pid_t p, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (proc::pid_alive(p) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  return !proc::pid_alive(p);
}

// SIGTERM, a bounded wait, then SIGKILL, each only while `ours` still holds for the pid: it may
// have ended and been reused meanwhile. Whether it was signalled, and whether it is gone.
struct Ended {
  bool signalled = false;
  bool gone = false;
};
template <typename Ours>
Ended end_process(long pid, Ours ours, std::chrono::milliseconds grace) {
  if (!ours(pid)) return {false, true};
  const auto p = static_cast<pid_t>(pid);
  const bool signalled = ::kill(p, SIGTERM) == 0;
  if (wait_gone(p, grace)) return {signalled, true};
  if (ours(pid)) ::kill(p, SIGKILL);
  // Another process under the pid by now is not the one asked to end.
  return {signalled, wait_gone(p, kKilledWait) || !ours(pid)};
}

}  // namespace

bool end_server(long pid, const ServerIdentity& who, std::chrono::milliseconds grace) {
  return end_process(
             pid, [&](long p) { return pid_is_server(p, who); }, grace)
      .gone;
}

std::optional<long> read_pid(const fs::path& pid_file) {
  std::ifstream in(pid_file);
  long pid = 0;
  if (!(in >> pid)) return std::nullopt;
  return pid;
}

bool port_answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

ServerStart start_server(const proc::ProcessSpec& spec, const fs::path& pid_file, const ServerIdentity& identity,
                         std::chrono::steady_clock::time_point deadline) {
  const pid_t pid = proc::spawn_detached(spec);
  platform::fs::write_file_atomic(pid_file, std::to_string(pid) + "\n");
  // Like compose, report once the service is there: the port answers, or the process died.
  while (true) {
    std::error_code ec;
    if (!proc::pid_alive(pid)) {
      fs::remove(pid_file, ec);
      return {std::nullopt, false, "the process ended"};
    }
    if (identity.port && port_answers(*identity.port)) return {pid, false, ""};
    if (std::chrono::steady_clock::now() >= deadline) {
      end_server(pid, identity, 2s);
      fs::remove(pid_file, ec);
      return {std::nullopt, true, "port " + std::to_string(identity.port.value_or(0)) + " never answered"};
    }
    std::this_thread::sleep_for(50ms);
  }
}

bool stop_pid_file(const fs::path& pid_file, std::string_view program, std::chrono::milliseconds grace) {
  std::error_code ec;
  auto pid = read_pid(pid_file);
  bool signalled = pid && end_process(
                              *pid, [&](long p) { return pid_runs_program(p, program); }, grace)
                              .signalled;
  fs::remove(pid_file, ec);
  return signalled;
}

bool pid_is_server(long pid, const ServerIdentity& identity) {
  if (!pid_runs_program(pid, identity.program)) return false;
  const fs::path proc_dir = "/proc/" + std::to_string(pid);
  std::error_code ec;
  const fs::path cwd = fs::read_symlink(proc_dir / "cwd", ec);
  if (ec) return false;
  const fs::path wanted = fs::weakly_canonical(identity.directory, ec);
  if (ec || cwd != wanted) return false;
  if (!identity.port) return true;
  // The port as an argument ("--port N") or in a title the server gave itself ("host:N").
  std::ifstream in(proc_dir / "cmdline", std::ios::binary);
  std::vector<std::string> words;
  for (std::string arg; std::getline(in, arg, '\0');)
    for (auto& w : detail::split_words(arg)) words.push_back(w);
  const std::string port = std::to_string(*identity.port);
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--port" && i + 1 < words.size() && words[i + 1] == port) return true;
    const auto colon = words[i].rfind(':');
    if (colon != std::string::npos && words[i].substr(colon + 1) == port) return true;
  }
  return false;
}

std::optional<long> find_server(const ServerIdentity& identity) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::stol(name);
    if (pid_is_server(pid, identity)) return pid;
  }
  return std::nullopt;
}

namespace {

// The listening sockets already proven to be a server's. A process that connects again asks the
// kernel which sockets listen, a fraction of a millisecond, but proves who holds them only when
// they changed: a listener that replaced the server meanwhile is a new socket.
struct Proven {
  int port;
  fs::path directory;
  std::vector<std::uint64_t> inodes;  // sorted, as found
};

class ProvenListeners {
 public:
  bool contains(int port, const fs::path& directory, const std::vector<std::uint64_t>& inodes) {
    std::lock_guard lock(mutex_);
    return std::any_of(proven_.begin(), proven_.end(), [&](const Proven& p) {
      return p.port == port && p.directory == directory && p.inodes == inodes;
    });
  }
  void add(int port, const fs::path& directory, std::vector<std::uint64_t> inodes) {
    std::lock_guard lock(mutex_);
    std::erase_if(proven_, [&](const Proven& p) { return p.port == port && p.directory == directory; });
    proven_.push_back({port, directory, std::move(inodes)});
  }

 private:
  std::mutex mutex_;
  std::vector<Proven> proven_;
};

ProvenListeners& proven_listeners() {
  static ProvenListeners proven;
  return proven;
}

}  // namespace

PortListener port_listener(int port, const ServerIdentity& server, const fs::path& pid_file) {
  const auto found = listeners::loopback_listeners(port);
  if (found.inodes.empty()) return {};
  if (proven_listeners().contains(port, server.directory, found.inodes)) return {PortListener::Holder::server, {}};
  std::optional<long> pid = read_pid(pid_file);
  if (!pid || !pid_is_server(*pid, server)) pid = find_server(server);
  if (pid && listeners::holds_all(*pid, found.inodes)) {
    proven_listeners().add(port, server.directory, found.inodes);
    return {PortListener::Holder::server, std::nullopt};
  }
  for (const std::uint64_t inode : found.inodes)
    if (!pid || !listeners::holds_all(*pid, {inode}))
      return {PortListener::Holder::stranger, listeners::holder_of(inode)};
  return {PortListener::Holder::stranger, std::nullopt};
}

bool loopback_port_taken(int port) { return !listeners::loopback_listeners(port).inodes.empty(); }

ExclusiveLock::ExclusiveLock(const fs::path& file) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open the lock " + file.string());
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd_);
    throw std::system_error(err, std::generic_category(), "cannot lock " + file.string());
  }
}

ExclusiveLock::~ExclusiveLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace velmora::utils
