// neo4j:// drivers against scripted cluster members: which member each session reaches, and what
// happens to the routing table when members fail or it runs out of time.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/neo4j/driver.h"
#include "scripted_peer.h"
#include "support/redis_server.h"

namespace velmora::platform::neo4j {
namespace {

using test::Reply;
using test::ScriptedPeer;

Reply answer(const std::string& q, const Map&) {
  if (q == "NOT A LEADER")
    return Reply{{}, {}, "Neo.ClientError.Cluster.NotALeader", "No write operations are allowed on this member", {}};
  return Reply{{"ok"}, {List{1}}, "", "", {}};
}

struct Roles {
  std::vector<std::string> routers, readers, writers;
};

Map routing_table(std::int64_t ttl, const Roles& roles, const std::string& db = "neo4j") {
  auto entry = [](const char* role, const std::vector<std::string>& addresses) {
    List list;
    for (const auto& a : addresses) list.emplace_back(a);
    return Value(Map{{"addresses", std::move(list)}, {"role", role}});
  };
  return Map{
      {"ttl", ttl},
      {"db", db},
      {"servers", List{entry("ROUTE", roles.routers), entry("READ", roles.readers), entry("WRITE", roles.writers)}}};
}

std::string at(const ScriptedPeer& p) { return "127.0.0.1:" + std::to_string(p.port()); }

int count(const ScriptedPeer& p, const std::string& event) {
  const auto e = p.events();
  return static_cast<int>(std::count(e.begin(), e.end(), event));
}

// A router that also writes, and a reader; `dead` is an address where nobody listens.
class RoutingTest : public ::testing::Test {
 protected:
  ScriptedPeer router{answer};
  ScriptedPeer reader{answer};
  std::string dead = "127.0.0.1:" + std::to_string(velmora::test::free_port());

  void serve(std::int64_t ttl, Roles roles) {
    router.route_with(
        [ttl, roles](const std::string& db) { return routing_table(ttl, roles, db.empty() ? "neo4j" : db); });
  }
  Driver driver(const std::string& query = "") {
    return Driver("neo4j://" + at(router) + query, basic_auth("neo4j", "secret"));
  }
  static void run(Driver& d, AccessMode mode, const std::string& q = "RETURN 1",
                  std::optional<std::string> db = std::nullopt) {
    d.session({std::move(db), mode}).run(q).consume();
  }
};

TEST_F(RoutingTest, ReadsGoToReadersAndWritesToWriters) {
  serve(300, {{at(router)}, {at(reader)}, {at(router)}});
  Driver d = driver("?region=eu");
  run(d, AccessMode::kRead, "READ");
  run(d, AccessMode::kWrite, "WRITE");
  run(d, AccessMode::kRead, "READ");
  EXPECT_EQ(count(reader, "RUN READ"), 2);
  EXPECT_EQ(count(reader, "RUN WRITE"), 0);
  EXPECT_EQ(count(router, "RUN WRITE"), 1);
  EXPECT_EQ(count(router, "RUN READ"), 0);
  EXPECT_EQ(count(router, "ROUTE "), 1);  // one table for the default database, within its time to live
  const auto contexts = router.routing_contexts();
  ASSERT_FALSE(contexts.empty());
  EXPECT_EQ(contexts[0].at("region"), Value("eu"));
  EXPECT_EQ(contexts[0].at("address"), Value(at(router)));
}

TEST_F(RoutingTest, ADownMemberIsDroppedAndTheOthersServe) {
  serve(300, {{at(router)}, {dead, at(reader)}, {dead, at(router)}});
  Driver d = driver();
  for (int i = 0; i < 4; ++i) {
    run(d, AccessMode::kRead, "READ");
    run(d, AccessMode::kWrite, "WRITE");
  }
  EXPECT_EQ(count(reader, "RUN READ"), 4);
  EXPECT_EQ(count(router, "RUN WRITE"), 4);
  // Members were left, so the table was not asked for again.
  EXPECT_EQ(count(router, "ROUTE "), 1);
}

TEST_F(RoutingTest, WhenNoMemberAnswersTheTableIsAskedAgainThenServiceUnavailable) {
  serve(300, {{at(router)}, {dead}, {at(router)}});
  Driver d = driver();
  try {
    run(d, AccessMode::kRead);
    FAIL() << "a dead reader answered";
  } catch (const ServiceUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("No read server of the default database answered"), std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find(dead), std::string::npos) << e.what();
  }
  EXPECT_EQ(count(router, "ROUTE "), 2);
  run(d, AccessMode::kWrite);  // writers are still there
}

TEST_F(RoutingTest, TablesExpireWithTheirTimeToLiveAndAreKeptPerDatabase) {
  serve(0, {{at(router)}, {at(reader)}, {at(router)}});
  Driver d = driver();
  run(d, AccessMode::kRead);
  run(d, AccessMode::kRead);
  EXPECT_EQ(count(router, "ROUTE "), 2);

  ScriptedPeer lasting{answer};
  const std::string self = at(lasting);
  lasting.route_with([self](const std::string& db) { return routing_table(300, {{self}, {self}, {self}}, db); });
  Driver l("neo4j://" + at(lasting), basic_auth("neo4j", "secret"));
  for (const char* db : {"alpha", "beta", "alpha", "beta"}) run(l, AccessMode::kWrite, "RETURN 1", db);
  EXPECT_EQ(count(lasting, "ROUTE alpha"), 1);
  EXPECT_EQ(count(lasting, "ROUTE beta"), 1);
}

TEST_F(RoutingTest, AWriterThatLostItsLeadershipIsDroppedAndTheTableAskedAnew) {
  serve(300, {{at(router)}, {at(reader)}, {at(router)}});
  Driver d = driver();
  EXPECT_THROW(run(d, AccessMode::kWrite, "NOT A LEADER"), ClientError);
  run(d, AccessMode::kRead);  // readers stay: no new table needed
  EXPECT_EQ(count(router, "ROUTE "), 1);
  run(d, AccessMode::kWrite);
  EXPECT_EQ(count(router, "ROUTE "), 2);
}

TEST_F(RoutingTest, UnreachableRoutersAreServiceUnavailableNamingEach) {
  Driver d("neo4j://" + dead, basic_auth("neo4j", "secret"));
  try {
    d.verify_connectivity();
    FAIL() << "nobody listens there";
  } catch (const ServiceUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("Unable to retrieve routing information"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(dead), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace velmora::platform::neo4j
