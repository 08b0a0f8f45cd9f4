// The shared velmora-graphd fixture with the conveniences the investigation and lifecycle tests
// use: drivers with a chosen password, one-statement runs, emptying the database, and a suite
// fixture around one server.
#pragma once

#include <gtest/gtest.h>

#include <memory>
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

// A suite against one velmora-graphd started for the whole suite: every test starts on an empty
// database with a driver to it, and every test is skipped when the server is not built. A
// fixture that sets up more calls GraphdSuite::SetUp() first and stops there when IsSkipped().
class GraphdSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (GraphdServer::binary().empty()) return;
    server_ = std::make_unique<GraphdServer>();
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (!server_) GTEST_SKIP() << "velmora-graphd is not built";
    server_->clear();
    driver_ = std::make_unique<platform::neo4j::Driver>(server_->driver());
  }

  static inline std::unique_ptr<GraphdServer> server_;
  std::unique_ptr<platform::neo4j::Driver> driver_;
};

}  // namespace velmora::core::testing
