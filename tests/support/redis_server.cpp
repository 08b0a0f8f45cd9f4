/*
 * Starts redis-server as a child process in a temporary directory of its own and polls it with
 * PING until it answers. A child that exits early or stays silent is cleaned up and another port
 * is tried, up to five times. Once running, the process and directory belong to the object, whose
 * destructor stops the one before removing the other.
 */
#include "support/redis_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/process.h"

// posix_spawn takes the environment as an argument; passing this one gives the child the test's
// own variables.
extern char** environ;

namespace velmora::test {

namespace {

using namespace std::chrono_literals;

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool answers_ping(int port) {
  int fd = connect_loopback(port);
  if (fd < 0) return false;
  // The timeout keeps a listener that accepts but never replies from blocking the start loop for
  // good.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const char ping[] = "*1\r\n$4\r\nPING\r\n";
  // The array's size includes the closing NUL, which must not be sent.
  bool ok = ::send(fd, ping, sizeof ping - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof ping - 1);
  char buf[64] = {0};
  ok = ok && ::recv(fd, buf, sizeof buf - 1, 0) > 0 && std::string(buf).rfind("+PONG", 0) == 0;
  ::close(fd);
  return ok;
}

// A true result also reaps the child, so its pid must not be signalled or waited for afterwards.
bool exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Allows 500 waits of 10 ms, about 5 seconds, for a clean exit before SIGKILL. The last wait
// blocks, so no zombie is left.
void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 500; ++i) {
    if (exited(pid)) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 makes the kernel choose one, which getsockname then reads back into addr.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // close() may overwrite errno, so it is saved first.
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "bind");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool RedisServer::available() { return platform::process::which("redis-server"); }

RedisServer::RedisServer() {
  auto program = platform::process::find_program("redis-server");
  if (!program) throw std::runtime_error("RedisServer: redis-server is not on PATH");
  std::string templ = (std::filesystem::temp_directory_path() / "velmora-redis-XXXXXX").string();
  // mkdtemp replaces the X characters in place and so needs a writable, NUL-terminated buffer.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  dir_ = buf.data();

  // The port is free when picked but may be taken before redis binds it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    std::vector<std::string> args = {
        "redis-server", "--port", std::to_string(port_), "--bind",    "127.0.0.1",
        "--save",       "",       "--appendonly",        "no",        "--daemonize",
        "no",           "--dir",  dir_.string(),         "--logfile", (dir_ / "redis.log").string()};
    std::vector<char*> argv;
    // argv points into the strings of args, which must stay unchanged until the spawn call
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // A failed spawn ends the attempts at once, since another port would not help.
    if (rc != 0) break;
    for (int i = 0; i < 500; ++i) {
      if (answers_ping(port_)) {
        pid_ = pid;
        return;
      }
      if (exited(pid)) {
        // exited() has already reaped this child, so clearing pid keeps stop() from signalling a
        // number that may be reused.
        pid = -1;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (pid > 0) stop(pid);
  }
  // The destructor does not run when a constructor throws, so the directory is removed here.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  throw std::runtime_error("RedisServer: redis-server did not start");
}

RedisServer::~RedisServer() {
  if (pid_ > 0) stop(pid_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string RedisServer::url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

std::optional<int> test_redis_port() {
  const char* v = std::getenv("VELMORA_TEST_REDIS_PORT");
  if (v == nullptr || *v == '\0') return std::nullopt;
  try {
    std::size_t used = 0;
    int port = std::stoi(v, &used);
    // stoi stops at the first non-digit: "6379x" gives 6379 with 4 of 5 characters used and is
    // rejected, as are 0 and 65536.
    if (used != std::string(v).size() || port <= 0 || port > 65535) return std::nullopt;
    return port;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace velmora::test
