// A real velmora-graphd from the build on a free loopback port, with a throw-away data
// directory and its password in the environment; stopped when the object goes.
//
//   if (!GraphdServer::available()) GTEST_SKIP() << "velmora-graphd has not been built";
//   GraphdServer server;
//   Driver driver(server.uri(), basic_auth(server.user(), server.password()));
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/neo4j/driver.h"

namespace velmora::test {

class GraphdServer {
 public:
  // <build>/bin/velmora-graphd, or an empty path when it has not been built.
  static std::filesystem::path binary();
  static bool available() { return !binary().empty(); }

  // Starts the server (it inherits this process's environment, TZ included) and waits until it
  // accepts Bolt; throws std::runtime_error, with the server's own output, when it does not.
  // `serve_options` go after serve's own arguments ("--transaction-memory-max", "64m").
  explicit GraphdServer(const std::vector<std::string>& serve_options = {});
  ~GraphdServer();  // SIGTERM, then SIGKILL when it lingers
  GraphdServer(const GraphdServer&) = delete;
  GraphdServer& operator=(const GraphdServer&) = delete;

  int port() const { return port_; }
  std::string uri() const { return "bolt://127.0.0.1:" + std::to_string(port_); }
  std::string user() const { return "neo4j"; }
  static constexpr const char* kPassword = "graphd-test-password";
  std::string password() const { return kPassword; }
  const std::filesystem::path& data_dir() const { return data_; }
  pid_t pid() const { return pid_; }

  // Stops the server and waits for it to end; the tests of a server that went away use it.
  void stop();

 private:
  platform::fs::TempDir dir_;
  std::filesystem::path data_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// One server for a whole test suite, with a driver on it, this process and the server in the
// given time zone (so that stored local times are checked away from UTC). Header-only: the
// suites that use it link the driver.
class GraphdSuite {
 public:
  explicit GraphdSuite(const std::string& time_zone) {
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
    ::setenv("TZ", time_zone.c_str(), 1);
    ::tzset();
    server_ = std::make_unique<GraphdServer>();
    driver_ = std::make_unique<platform::neo4j::Driver>(
        server_->uri(), platform::neo4j::basic_auth(server_->user(), server_->password()));
  }
  ~GraphdSuite() {
    driver_.reset();
    server_.reset();
    if (old_tz_)
      ::setenv("TZ", old_tz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  GraphdSuite(const GraphdSuite&) = delete;
  GraphdSuite& operator=(const GraphdSuite&) = delete;

  GraphdServer& server() { return *server_; }
  platform::neo4j::Driver& driver() { return *driver_; }
  // One statement in a session of its own; its rows.
  std::vector<platform::neo4j::Record> run(const std::string& query, platform::neo4j::Map params = {}) {
    auto session = driver_->session();
    return session.run(query, std::move(params)).list();
  }
  void clear() { run("MATCH (n) DETACH DELETE n"); }

 private:
  std::optional<std::string> old_tz_;
  std::unique_ptr<GraphdServer> server_;
  std::unique_ptr<platform::neo4j::Driver> driver_;
};

}  // namespace velmora::test
