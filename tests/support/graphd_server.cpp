#include "support/graphd_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include "platform/process.h"
#include "support/build_paths.h"
#include "support/redis_server.h"

extern char** environ;

namespace velmora::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Whether something on the port answers the Bolt handshake with a version it speaks.
bool accepts_bolt(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (ok) {
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The magic preamble, then proposals 5.4 (with 4 minors below it) and 4.4.
    const unsigned char hello[20] = {0x60, 0x60, 0xB0, 0x17, 0, 4, 4, 5, 0, 0, 4, 4, 0, 0, 0, 0, 0, 0, 0, 0};
    unsigned char answer[4] = {0, 0, 0, 0};
    ok = ::send(fd, hello, sizeof hello, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof hello) &&
         ::recv(fd, answer, sizeof answer, MSG_WAITALL) == static_cast<ssize_t>(sizeof answer) &&
         (answer[2] != 0 || answer[3] != 0);
  }
  ::close(fd);
  return ok;
}

std::map<std::string, std::string> environment_with_password(const std::string& user, const std::string& password) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) env[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
  }
  env["VELMORA_GRAPHD_USER"] = user;
  env["VELMORA_GRAPHD_PASSWORD"] = password;
  return env;
}

}  // namespace

fs::path GraphdServer::binary() {
  const auto p = build_dir() / "bin" / "velmora-graphd";
  std::error_code ec;
  return fs::is_regular_file(p, ec) ? p : fs::path();
}

GraphdServer::GraphdServer(const std::vector<std::string>& serve_options)
    : dir_("velmora-graphd-"), data_(dir_.get() / "data") {
  const auto program = binary();
  if (program.empty()) throw std::runtime_error("velmora-graphd has not been built");
  const fs::path log = dir_.get() / "server.log";
  // A port found free can be taken before the server binds it; the server then exits and
  // another port is tried.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    platform::process::ProcessSpec spec;
    spec.argv = {program.string(),      "serve",    "--data",   data_.string(), "--port",
                 std::to_string(port_), "--listen", "127.0.0.1"};
    spec.argv.insert(spec.argv.end(), serve_options.begin(), serve_options.end());
    spec.env = environment_with_password(user(), password());
    spec.stdout_file = log;
    spec.stderr_file = log;
    pid_ = platform::process::spawn_detached(spec);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline && platform::process::pid_alive(pid_)) {
      if (accepts_bolt(port_)) return;
      std::this_thread::sleep_for(10ms);
    }
    stop();
  }
  std::string output;
  try {
    output = platform::fs::read_file(log);
  } catch (const std::exception&) {
  }
  throw std::runtime_error("velmora-graphd did not start: " + output);
}

void GraphdServer::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 500 && platform::process::pid_alive(pid_); ++i) std::this_thread::sleep_for(10ms);
  if (platform::process::pid_alive(pid_)) ::kill(pid_, SIGKILL);
  for (int i = 0; i < 100 && platform::process::pid_alive(pid_); ++i) std::this_thread::sleep_for(10ms);
  pid_ = -1;
}

GraphdServer::~GraphdServer() { stop(); }

}  // namespace velmora::test
