// A real velmora-graphd from the build on a free loopback port with a throw-away database, for the
// tests that need a graph. When the build has no server binary the tests skip.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/fs.h"
#include "platform/neo4j/driver.h"

namespace velmora::core::testing {

class GraphdServer {
 public:
  // <build>/bin/velmora-graphd, or an empty path when it has not been built.
  static std::filesystem::path binary();

  // Starts the server and waits until it answers; throws std::runtime_error when it does not.
  GraphdServer();
  ~GraphdServer();
  GraphdServer(const GraphdServer&) = delete;
  GraphdServer& operator=(const GraphdServer&) = delete;

  std::string uri() const { return "bolt://127.0.0.1:" + std::to_string(port_); }
  static constexpr const char* kUser = "neo4j";
  static constexpr const char* kPassword = "test-password";
  platform::neo4j::Driver driver(const std::string& password = kPassword) const;
  // Runs one statement and returns its rows.
  std::vector<platform::neo4j::Record> run(const std::string& query, platform::neo4j::Map params = {}) const;
  // Empties the database.
  void clear() const;

 private:
  platform::fs::TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace velmora::core::testing
