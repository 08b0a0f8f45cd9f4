// The shared velmora-graphd fixture with the conveniences the investigation and lifecycle tests
// use: drivers with a chosen password, one-statement runs, and emptying the database.
#pragma once

#include <string>
#include <vector>

#include "platform/neo4j/driver.h"
#include "support/graphd_server.h"

namespace velmora::core::testing {

class GraphdServer {
 public:
  static std::filesystem::path binary() { return velmora::test::GraphdServer::binary(); }

  std::string uri() const { return server_.uri(); }
  static constexpr const char* kUser = "neo4j";
  static constexpr const char* kPassword = velmora::test::GraphdServer::kPassword;
  platform::neo4j::Driver driver(const std::string& password = kPassword) const;
  // Runs one statement and returns its rows.
  std::vector<platform::neo4j::Record> run(const std::string& query, platform::neo4j::Map params = {}) const;
  // Empties the database.
  void clear() const;

 private:
  velmora::test::GraphdServer server_;
};

}  // namespace velmora::core::testing
