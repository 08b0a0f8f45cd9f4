#include "core/graphd_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/build_paths.h"
#include "support/redis_server.h"

extern char** environ;

namespace velmora::core::testing {

namespace neo4j = platform::neo4j;

std::filesystem::path GraphdServer::binary() {
  const auto p = velmora::test::build_dir() / "bin" / "velmora-graphd";
  std::error_code ec;
  return std::filesystem::exists(p, ec) ? p : std::filesystem::path();
}

GraphdServer::GraphdServer() : dir_("velmora-graphd-test-") {
  const auto program = binary();
  if (program.empty()) throw std::runtime_error("velmora-graphd has not been built");
  port_ = velmora::test::free_port();
  const auto data = dir_ / "data";
  std::filesystem::create_directories(data);

  std::vector<std::string> args = {program.string(), "serve", "--data", data.string(), "--port",
                                   std::to_string(port_), "--listen", "127.0.0.1"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "VELMORA_GRAPHD_", 15) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back(std::string("VELMORA_GRAPHD_USER=") + kUser);
  env_text.push_back(std::string("VELMORA_GRAPHD_PASSWORD=") + kPassword);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const auto log = (dir_ / "server.out").string();
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start velmora-graphd: " + std::string(std::strerror(rc)));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("velmora-graphd exited at start: " + platform::fs::read_file(log));
    }
    try {
      auto d = driver();
      d.verify_connectivity();
      return;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  throw std::runtime_error("velmora-graphd did not answer on port " + std::to_string(port_));
}

GraphdServer::~GraphdServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

neo4j::Driver GraphdServer::driver(const std::string& password) const {
  return neo4j::Driver(uri(), neo4j::basic_auth(kUser, password));
}

std::vector<neo4j::Record> GraphdServer::run(const std::string& query, neo4j::Map params) const {
  auto d = driver();
  auto session = d.session();
  return session.run(query, std::move(params)).list();
}

void GraphdServer::clear() const { run("MATCH (n) DETACH DELETE n"); }

}  // namespace velmora::core::testing
