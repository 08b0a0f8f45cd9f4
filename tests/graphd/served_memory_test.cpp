// The memory limits of a served database, as `velmora start` serves it: what a statement takes
// over Bolt (its parameters included) ends it at its transaction's limit, the connection and
// the server go on, and the server as a whole runs under a limit of its own.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "platform/neo4j/driver.h"
#include "platform/neo4j/errors.h"
#include "support/graphd_server.h"

namespace velmora::graphd {
namespace {

namespace neo = platform::neo4j;
using test::GraphdServer;

constexpr const char* kMemoryError = "Neo.TransientError.General.MemoryPoolOutOfMemoryError";

TEST(ServedMemory, WhatAStatementTakesOverBoltEndsItAtTheLimitAndTheServerGoesOn) {
  if (!GraphdServer::available()) GTEST_SKIP() << "velmora-graphd has not been built";
  GraphdServer server({"--transaction-memory-max", "16m"});
  neo::Driver driver(server.uri(), neo::basic_auth(server.user(), server.password()));
  neo::Session s = driver.session();
  s.run(
       "UNWIND range(1, 12) AS i CREATE (:D {i: i}) WITH collect(i) AS done "
       "MATCH (a:D), (b:D) WHERE a <> b CREATE (a)-[:R]->(b)")
      .consume();
  struct Case {
    const char* what;
    std::string query;
    neo::Map params;
  };
  const std::vector<Case> cases = {
      {"a list of small values", "UNWIND $l AS x RETURN count(x) AS n", neo::Map{{"l", neo::List(200000, 7)}}},
      {"every path of linked nodes", "MATCH p = (a:D {i: 1})-[*]->(b) RETURN count(p) AS n", {}},
      {"lists built inside lists",
       "RETURN size([x IN range(1, 500) | [y IN range(1, 500) | [z IN range(1, 500) | z]]]) AS n",
       {}},
      {"a string doubled", "RETURN size(toUpper(reduce(s = 'a', i IN range(1, 31) | s + s))) AS n", {}},
  };
  for (const Case& c : cases) {
    try {
      s.run(c.query, c.params).consume();
      ADD_FAILURE() << c.what << " ran";
    } catch (const neo::Neo4jError& e) {
      EXPECT_EQ(e.code(), kMemoryError) << c.what << ": " << e.what();
    }
    EXPECT_EQ(s.run("MATCH (n:D) RETURN count(n) AS n").single()->get("n").as_int(), 12) << c.what;
  }
  // The server as a whole is bounded too: twice the transactions' limit and room for the rest.
#if !defined(__SANITIZE_ADDRESS__)
  rlimit data{};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_DATA, nullptr, &data), 0);
  EXPECT_EQ(data.rlim_cur, (rlim_t{32} << 20) + (rlim_t{4} << 30));
#endif
}

// Past the server's own limit an allocation fails the statement that asked for it, here while
// its text is read, and the server goes on. 400m holds the request as it arrives (about 230 MB
// with the server's own) but not the copies that reading its 100 MB literal makes.
TEST(ServedMemory, PastTheServersOwnLimitTheStatementFailsAndTheServerGoesOn) {
  if (!GraphdServer::available()) GTEST_SKIP() << "velmora-graphd has not been built";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the server sets no memory limit under the address sanitizer";
#endif
  GraphdServer server({"--transaction-memory-max", "1g", "--memory-max", "400m"});
  neo::Driver driver(server.uri(), neo::basic_auth(server.user(), server.password()));
  neo::Session s = driver.session();
  try {
    s.run("RETURN size('" + std::string(size_t{100} << 20, 'a') + "') AS n").consume();
    ADD_FAILURE() << "a text past the server's memory was read";
  } catch (const neo::Neo4jError& e) {
    EXPECT_EQ(e.code(), kMemoryError) << e.what();
  }
  EXPECT_EQ(s.run("RETURN 1 AS n").single()->get("n").as_int(), 1);
}

}  // namespace
}  // namespace velmora::graphd
