#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/neo4j/driver.h"
#include "scripted_peer.h"
#include "support/redis_server.h"

namespace velmora::platform::neo4j {
namespace {

using test::Reply;
using test::ScriptedPeer;

// Statements the peer understands: RETURN $x echoes a parameter; "ROWS n" gives n rows;
// "FAIL" fails as a syntax error; "STATS" reports two created nodes.
Reply script(const std::string& q, const Map& params) {
  if (q == "RETURN $x") return Reply{{"x"}, {List{params.at("x")}}, "", "", {}};
  if (q.rfind("ROWS ", 0) == 0) {
    Reply r{{"i", "sq"}, {}, "", "", {}};
    for (int i = 0; i < std::stoi(q.substr(5)); ++i) r.rows.push_back(List{i, i * i});
    return r;
  }
  if (q == "FAIL") return Reply{{}, {}, "Neo.ClientError.Statement.SyntaxError", "Invalid input 'F'", {}};
  if (q == "STATS") return Reply{{}, {}, "", "", Map{{"stats", Map{{"nodes-created", 2}}}, {"type", "w"}}};
  return Reply{{"ok"}, {List{1}}, "", "", {}};
}

struct VersionCase {
  const char* name;
  bolt::VersionRange range;
};

class DriverTest : public ::testing::TestWithParam<VersionCase> {
 protected:
  ScriptedPeer peer{script, {GetParam().range}};
  Driver driver{peer.uri(), basic_auth("neo4j", "secret")};
};

TEST_P(DriverTest, EveryValueTypeGoesThereAndBack) {
  Node a{1, {"Person"}, Map{{"name", "Ada"}}, "1"};
  Node b{2, {}, {}, "2"};
  Relationship r{9, 2, 1, "KNOWS", Map{{"w", 0.5}}, "9", "2", "1"};
  const Value values[] = {
      Value(),
      true,
      -1,
      std::int64_t{1} << 40,
      2.5,
      "text ✓",
      Bytes{std::string("\x00\x01", 2)},
      List{1, "two", List{}},
      Map{{"k", Map{{"n", 1}}}},
      a,
      r,
      Path{{a, b}, {r}},
      Date::from_civil(2024, 2, 29),
      LocalDateTime::from_civil(2024, 1, 2, 3, 4, 5, 6),
      DateTime{1'700'000'000, 123, 3600, ""},
      Duration{1, 2, 3, 4},
      Point{7203, 1, 2, 0, false},
  };
  Session s = driver.session();
  for (const Value& v : values) {
    auto rec = s.run("RETURN $x", Map{{"x", v}}).single();
    ASSERT_TRUE(rec) << v.type_name();
    EXPECT_EQ((*rec)["x"], v) << v.type_name();
  }
}

TEST_P(DriverTest, RecordsArriveInOrderAcrossBatches) {
  DriverConfig small;
  small.fetch_size = 2;
  Driver d(peer.uri(), basic_auth("neo4j", "secret"), small);
  Session s = d.session();
  Result result = s.run("ROWS 5");
  EXPECT_EQ(result.keys(), (std::vector<std::string>{"i", "sq"}));
  std::int64_t expected = 0;
  for (const Record& rec : result) {
    EXPECT_EQ(rec["i"].as_int(), expected);
    EXPECT_EQ(rec[1].as_int(), expected * expected);
    const Map row = rec.data();
    EXPECT_EQ(row.entries()[0].first, "i");
    EXPECT_EQ(row.entries()[1].first, "sq");
    ++expected;
  }
  EXPECT_EQ(expected, 5);

  // single(): the first of many, or nothing; the rest is dropped and the session goes on.
  EXPECT_EQ(s.run("ROWS 7").single()->get("i").as_int(), 0);
  EXPECT_FALSE(s.run("ROWS 0").single().has_value());
  EXPECT_EQ(s.run("ROWS 3").list().size(), 3u);
  // A result left unread is kept when the next statement runs.
  Result first = s.run("ROWS 3");
  Result second = s.run("ROWS 1");
  EXPECT_EQ(second.list().size(), 1u);
  EXPECT_EQ(first.list().size(), 3u);
  EXPECT_THROW((void)s.run("ROWS 1").single()->operator[]("nope"), std::out_of_range);
  EXPECT_EQ(peer.connections(), 1);
}

TEST_P(DriverTest, ConsumeGivesTheCounters) {
  Session s = driver.session();
  ResultSummary sum = s.run("STATS").consume();
  EXPECT_EQ(sum.counters.nodes_created, 2);
  EXPECT_TRUE(sum.counters.contains_updates());
  EXPECT_EQ(sum.query_type, "w");
  EXPECT_EQ(sum.query, "STATS");
  Result r = s.run("ROWS 4000");
  (void)r.next();
  EXPECT_FALSE(r.consume().counters.contains_updates());
  EXPECT_FALSE(r.next().has_value());
}

TEST_P(DriverTest, TransactionsCommitRollBackAndEndOnFailure) {
  Session s = driver.session();
  {
    Transaction tx = s.begin_transaction();
    EXPECT_EQ(tx.run("RETURN $x", Map{{"x", 1}}).single()->get("x").as_int(), 1);
    EXPECT_THROW(s.run("ROWS 1"), TransactionError);
    tx.commit();
    EXPECT_FALSE(tx.is_open());
    EXPECT_THROW(tx.commit(), TransactionError);
  }
  {
    Transaction tx = s.begin_transaction();
    tx.run("ROWS 2");
  }  // left open: rolled back
  {
    Transaction tx = s.begin_transaction();
    EXPECT_THROW(tx.run("FAIL"), ClientError);
    EXPECT_FALSE(tx.is_open());
    EXPECT_THROW(tx.commit(), TransactionError);
  }
  EXPECT_EQ(s.run("ROWS 1").list().size(), 1u);
  const std::vector<std::string> want = {"BEGIN",    "RUN RETURN $x", "COMMIT",   "BEGIN",     "RUN ROWS 2",
                                         "ROLLBACK", "BEGIN",         "RUN FAIL", "RUN ROWS 1"};
  std::vector<std::string> got = peer.events();
  got.erase(got.begin());  // the login
  EXPECT_EQ(got, want);
}

TEST_P(DriverTest, ServerFailuresKeepTheirCodeAndTheConnection) {
  Session s = driver.session();
  try {
    s.run("FAIL");
    FAIL() << "no error";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.code(), "Neo.ClientError.Statement.SyntaxError");
    EXPECT_EQ(e.message(), "Invalid input 'F'");
    EXPECT_STREQ(e.what(), "{code: Neo.ClientError.Statement.SyntaxError} {message: Invalid input 'F'}");
    EXPECT_EQ(e.type_name(), "ClientError");
  }
  EXPECT_EQ(s.run("RETURN $x", Map{{"x", 5}}).single()->get("x").as_int(), 5);
  EXPECT_EQ(peer.connections(), 1);
}

TEST_P(DriverTest, LoginIsLazyAndSendsTheToken) {
  Driver lazy(peer.uri(), basic_auth("neo4j", "secret"));
  EXPECT_EQ(peer.connections(), 0);
  lazy.verify_connectivity();
  ASSERT_EQ(peer.auth_tokens().size(), 1u);
  const Map token = peer.auth_tokens()[0];
  EXPECT_EQ(token.at("scheme").as_string(), "basic");
  EXPECT_EQ(token.at("principal").as_string(), "neo4j");
  // From 5.1 on credentials travel in LOGON, apart from HELLO's user agent.
  const bool before_logon = GetParam().range.newest < bolt::Version{5, 1};
  EXPECT_EQ(token.contains("user_agent"), before_logon);
}

TEST_P(DriverTest, WrongPasswordIsAnAuthError) {
  Driver bad(peer.uri(), basic_auth("neo4j", "wrong"));
  try {
    bad.session().run("RETURN 1");
    FAIL() << "no error";
  } catch (const AuthError& e) {
    EXPECT_EQ(e.code(), "Neo.ClientError.Security.Unauthorized");
    EXPECT_EQ(e.type_name(), "AuthError");
    EXPECT_EQ(std::string(e.what()).find("wrong"), std::string::npos) << "no secret in the text";
  }
}

TEST_P(DriverTest, AStoppedServerIsServiceUnavailableAndTheBrokenConnectionIsDropped) {
  Session s = driver.session();
  Transaction tx = s.begin_transaction();
  tx.run("ROWS 1");
  peer.drop_connections();
  try {
    tx.run("ROWS 1");
    FAIL() << "no error";
  } catch (const ServiceUnavailable& e) {
    EXPECT_EQ(e.type_name(), "ServiceUnavailable");
  }
  EXPECT_FALSE(tx.is_open());
  // The listener still answers: a fresh connection is made instead of reusing the dead one.
  EXPECT_EQ(s.run("ROWS 2").list().size(), 2u);
  EXPECT_EQ(driver.session().run("ROWS 1").list().size(), 1u);
  EXPECT_EQ(peer.connections(), 2);
  // An idle pooled connection the server closed is noticed before use.
  peer.drop_connections();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(driver.session().run("ROWS 1").list().size(), 1u);
  EXPECT_EQ(peer.connections(), 3);
}

TEST_P(DriverTest, ConcurrentSessionsEachGetAConnection) {
  std::atomic<int> rows{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) rows += static_cast<int>(driver.session().run("ROWS 3").list().size());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(rows.load(), 6 * 20 * 3);
  EXPECT_LE(peer.connections(), 6);
}

INSTANTIATE_TEST_SUITE_P(Versions, DriverTest,
                         ::testing::Values(VersionCase{"bolt54", {{5, 4}, 0}}, VersionCase{"bolt50", {{5, 0}, 0}},
                                           VersionCase{"bolt44", {{4, 4}, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Driver, ClosedPortIsServiceUnavailableWithConnectionRefused) {
  Driver d("bolt://127.0.0.1:" + std::to_string(velmora::test::free_port()), basic_auth("neo4j", "x"));
  try {
    d.session().run("RETURN 1");
    FAIL() << "no error";
  } catch (const ServiceUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("Connection refused"), std::string::npos) << e.what();
  }
}

TEST(Driver, AddressesAreParsedOrRefused) {
  struct Case {
    const char* uri;
    const char* host;
    std::uint16_t port;
    bool routing, encrypted;
  } good[] = {{"bolt://localhost:7688", "localhost", 7688, false, false},
              {"bolt://db.example", "db.example", 7687, false, false},
              {"neo4j://127.0.0.1:1/ignored?x=1", "127.0.0.1", 1, true, false},
              {"bolt://[::1]:9000", "::1", 9000, false, false},
              {"bolt+s://h:1", "h", 1, false, true},
              {"bolt+ssc://h", "h", 7687, false, true},
              {"neo4j+s://cluster.example?region=eu&policy=fast", "cluster.example", 7687, true, true},
              {"neo4j+ssc://[::1]:7000", "::1", 7000, true, true}};
  for (const auto& c : good) {
    Driver d(c.uri, basic_auth("u", "p"));
    EXPECT_EQ(d.address().host, c.host) << c.uri;
    EXPECT_EQ(d.address().port, c.port) << c.uri;
    EXPECT_EQ(d.routing(), c.routing) << c.uri;
    EXPECT_EQ(d.encrypted(), c.encrypted) << c.uri;
  }
  for (const char* bad :
       {"localhost:7687", "http://localhost:7687", "bolt+x://h:1", "bolt+s+ssc://h", "neo4js://h", "bolt://h:0",
        "bolt://h:70000", "bolt://h:12x", "bolt://h?region=eu", "neo4j://h?=1", "neo4j://h?region"})
    EXPECT_THROW(Driver(bad, basic_auth("u", "p")), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace velmora::platform::neo4j
