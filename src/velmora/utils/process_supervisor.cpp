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
#include <system_error>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "velmora/utils/runtime_internal.h"

namespace velmora::utils {

namespace fs = std::filesystem;
namespace proc = velmora::platform::process;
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

// The inodes of the sockets that listen on `port` at an address that takes connections to
// 127.0.0.1, read from the kernel's tables (/proc/net/tcp, /proc/net/tcp6).
std::vector<std::string> listening_inodes(int port) {
  static const char* const kLoopbackOrAny[] = {"0100007F", "00000000", "00000000000000000000000000000000",
                                               "0000000000000000FFFF00000100007F"};
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, "%04X", static_cast<unsigned>(port));
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      const auto f = detail::split_words(line);
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      if (f.size() < 10 || f[3] != "0A") continue;
      const auto colon = f[1].find(':');
      if (colon == std::string::npos || f[1].substr(colon + 1) != port_hex) continue;
      const std::string address = f[1].substr(0, colon);
      if (std::find(std::begin(kLoopbackOrAny), std::end(kLoopbackOrAny), address) != std::end(kLoopbackOrAny))
        inodes.push_back(f[9]);
    }
  }
  return inodes;
}

// The process among those this one may see that holds one of the sockets.
std::optional<long> socket_holder(const std::vector<std::string>& inodes) {
  std::vector<std::string> wanted;
  for (const auto& i : inodes) wanted.push_back("socket:[" + i + "]");
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (fs::directory_iterator fd(it->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end; fd.increment(fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd->path(), link_ec).string();
      if (!link_ec && std::find(wanted.begin(), wanted.end(), target) != wanted.end()) return std::stol(name);
    }
  }
  return std::nullopt;
}

}  // namespace

PortListener port_listener(int port) {
  PortListener l;
  const auto inodes = listening_inodes(port);
  l.listening = !inodes.empty();
  if (l.listening) l.pid = socket_holder(inodes);
  return l;
}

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
