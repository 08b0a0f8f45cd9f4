#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "graphd_process.h"
#include "platform/neo4j/driver.h"
#include "support/redis_server.h"
#include "support/temp_home.h"

namespace velmora::graphd::test {
namespace {

namespace neo = platform::neo4j;
namespace fs = std::filesystem;

constexpr const char* kPassword = "s3cret-pw";

class GraphdServerTest : public ::testing::Test {
 protected:
  velmora::test::TempHome home;
  fs::path data = home / "db";
  std::unique_ptr<GraphdProcess> server = std::make_unique<GraphdProcess>(data, kPassword);
  neo::Driver driver{server->uri(), neo::basic_auth("neo4j", kPassword)};

  std::int64_t count(const std::string& label) {
    return driver.session().run("MATCH (n:" + label + ") RETURN count(n) AS c").single()->get("c").as_int();
  }
};

TEST_F(GraphdServerTest, ValuesAndParametersGoBothWays) {
  const neo::Value values[] = {
      neo::Value(),
      true,
      std::int64_t{-7},
      std::int64_t{1} << 50,
      2.5,
      "héllo \"q\"\n",
      neo::List{1, "a", neo::List{}},
      neo::Map{{"k", neo::Map{{"n", 1}}}, {"z", neo::Value()}},
      neo::Date::from_civil(2024, 2, 29),
      neo::LocalDateTime::from_civil(2023, 12, 31, 23, 59, 59, 5),
      neo::DateTime{1'700'000'000, 250'000'000, 3600, ""},
  };
  neo::Session s = driver.session();
  for (const neo::Value& v : values) {
    auto rec = s.run("RETURN $x AS x", neo::Map{{"x", v}}).single();
    ASSERT_TRUE(rec) << v.type_name();
    EXPECT_EQ((*rec)["x"], v) << v.type_name();
  }
  try {
    s.run("RETURN $x AS x", neo::Map{{"x", neo::Duration{1, 0, 0, 0}}});
    FAIL() << "a duration parameter was accepted";
  } catch (const neo::ClientError& e) {
    EXPECT_EQ(e.code(), "Neo.ClientError.Statement.TypeError");
  }

  s.run("CREATE (:Person {name: $a})-[:KNOWS {since: 2001}]->(:Person {name: $b})",
        neo::Map{{"a", "Ada"}, {"b", "Bob"}});
  auto rec = s.run("MATCH p = (a:Person)-[r:KNOWS]->(b) RETURN a, r, b, p").single();
  ASSERT_TRUE(rec);
  const auto& a = (*rec)["a"].as<neo::Node>();
  const auto& r = (*rec)["r"].as<neo::Relationship>();
  const auto& b = (*rec)["b"].as<neo::Node>();
  const auto& p = (*rec)["p"].as<neo::Path>();
  EXPECT_EQ(a.labels, std::vector<std::string>{"Person"});
  EXPECT_EQ(a.properties.at("name").as_string(), "Ada");
  EXPECT_EQ(r.type, "KNOWS");
  EXPECT_EQ(r.properties.at("since").as_int(), 2001);
  EXPECT_EQ(r.start_element_id, a.element_id);
  EXPECT_EQ(r.end_element_id, b.element_id);
  EXPECT_EQ(p.start(), a);
  EXPECT_EQ(p.end(), b);
  EXPECT_EQ(p.relationships.at(0), r);
  const neo::ResultSummary sum = s.run("CREATE (:Tmp), (:Tmp)").consume();
  EXPECT_EQ(sum.counters.nodes_created, 2);
}

// A temporal value reads the same through the engine's toString(), the driver and the shell's
// plain format: the text Neo4j 5 gives.
TEST_F(GraphdServerTest, TemporalTextIsOneOnEveryPath) {
  struct Case {
    const char* expr;
    const char* text;
  } cases[] = {
      {"date('2024-05-01')", "2024-05-01"},
      {"localdatetime('2024-01-20T10:30')", "2024-01-20T10:30"},
      {"localdatetime('2024-01-20T10:30:00')", "2024-01-20T10:30"},
      {"localdatetime('2024-01-20T10:30:45.5')", "2024-01-20T10:30:45.500"},
      {"datetime('2024-01-20T10:30:00Z')", "2024-01-20T10:30Z"},
      {"datetime('2024-01-20T10:30:05+01:00')", "2024-01-20T10:30:05+01:00"},
      {"datetime('2024-01-20T10:30:00.645876-09:30')", "2024-01-20T10:30:00.645876-09:30"},
      {"datetime('2024-01-20T00:00:00.000000001Z')", "2024-01-20T00:00:00.000000001Z"},
      {"datetime('2024-01-20T10:30:45[Europe/London]')", "2024-01-20T10:30:45Z[Europe/London]"},
      {"datetime('2024-07-20T10:30:45[Europe/London]')", "2024-07-20T10:30:45+01:00[Europe/London]"},
      {"datetime('2024-07-20T10:30:45+01:00[Europe/London]')", "2024-07-20T10:30:45+01:00[Europe/London]"},
      {"datetime('2024-03-31T01:30[Europe/London]')", "2024-03-31T02:30+01:00[Europe/London]"},
      {"datetime('2024-01-20T10:30[Asia/Kolkata]')", "2024-01-20T10:30+05:30[Asia/Kolkata]"},
      {"datetime('2024-01-20T10:30[UTC]')", "2024-01-20T10:30Z[UTC]"},
  };
  neo::Session s = driver.session();
  std::string shell_statement = "RETURN ", shell_want_header, shell_want_row;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto rec = s.run(std::string("RETURN toString(") + c.expr + ") AS s, " + c.expr + " AS v").single();
    ASSERT_TRUE(rec) << c.expr;
    EXPECT_EQ((*rec)["s"].as_string(), c.text) << "toString of " << c.expr;
    EXPECT_EQ(std::visit(
                  [](const auto& v) -> std::string {
                    if constexpr (requires { v.to_string(); })
                      return v.to_string();
                    else
                      return "not a temporal value";
                  },
                  (*rec)["v"].storage()),
              c.text)
        << "the driver's text of " << c.expr;
    const std::string col = "c" + std::to_string(i);
    shell_statement += (i ? ", " : "") + std::string(c.expr) + " AS " + col;
    shell_want_header += (i ? ", " : "") + col;
    shell_want_row += (i ? ", " : "") + std::string(c.text);
  }
  auto shell = run_graphd({"shell", "-a", server->uri(), "-u", "neo4j", "--format", "plain", shell_statement},
                          {{"NEO4J_PASSWORD", kPassword}});
  EXPECT_EQ(shell.exit_code, 0) << shell.err;
  EXPECT_EQ(shell.out, shell_want_header + "\n" + shell_want_row + "\n");
}

TEST_F(GraphdServerTest, TransactionsCommitRollBackAndFailWhole) {
  neo::Session s = driver.session();
  {
    neo::Transaction tx = s.begin_transaction();
    tx.run("CREATE (:T {n: 1})");
    tx.rollback();
  }
  EXPECT_EQ(count("T"), 0);
  {
    neo::Transaction tx = s.begin_transaction();
    tx.run("CREATE (:T {n: 1})");
    EXPECT_EQ(tx.run("MATCH (t:T) RETURN count(t) AS c").single()->get("c").as_int(), 1);
    tx.commit();
  }
  EXPECT_EQ(count("T"), 1);
  {
    neo::Transaction tx = s.begin_transaction();
    tx.run("CREATE (:T {n: 2})");
    EXPECT_THROW(tx.run("RETURN nosuchfunction(1)"), neo::ClientError);
    EXPECT_FALSE(tx.is_open());
  }
  EXPECT_EQ(count("T"), 1) << "the failed transaction left nothing";
}

TEST_F(GraphdServerTest, ErrorsCarryTheirCodes) {
  try {
    driver.session().run("RETRUN 1");
    FAIL();
  } catch (const neo::ClientError& e) {
    EXPECT_EQ(e.code(), "Neo.ClientError.Statement.SyntaxError");
  }
  neo::Driver wrong(server->uri(), neo::basic_auth("neo4j", "nope"));
  try {
    wrong.session().run("RETURN 1");
    FAIL();
  } catch (const neo::AuthError& e) {
    EXPECT_EQ(e.code(), "Neo.ClientError.Security.Unauthorized");
  }
  neo::Driver other_user(server->uri(), neo::basic_auth("admin", kPassword));
  EXPECT_THROW(other_user.verify_connectivity(), neo::AuthError);
  std::ifstream log(data / "velmora-graphd.log");
  const std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(logged.find("authentication failed for user 'admin'"), std::string::npos);
  EXPECT_EQ(logged.find("nope"), std::string::npos) << "no password in the log";
  neo::Driver closed("bolt://127.0.0.1:" + std::to_string(velmora::test::free_port()),
                     neo::basic_auth("neo4j", kPassword));
  try {
    closed.verify_connectivity();
    FAIL();
  } catch (const neo::ServiceUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find("Connection refused"), std::string::npos);
  }
}

TEST_F(GraphdServerTest, ManyConnectionsReadWhileOneWrites) {
  driver.session().run("UNWIND range(1, 50) AS i CREATE (:R {i: i})");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto rec = driver.session().run("MATCH (r:R) RETURN count(r) AS c").single();
        if (!rec || rec->get("c").as_int() < 50) ++failures;
      }
    });
  threads.emplace_back([&] {
    for (int i = 0; i < 25; ++i) driver.session().run("CREATE (:R {i: 100})");
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count("R"), 75);
}

TEST_F(GraphdServerTest, StopMidSessionThenRestartKeepsCommittedWork) {
  neo::Session s = driver.session();
  s.run("CREATE (:Kept {v: 1})");
  neo::Transaction tx = s.begin_transaction();
  tx.run("CREATE (:Lost {v: 1})");
  ASSERT_TRUE(server->stop()) << "SIGTERM must end the server";
  EXPECT_THROW(tx.run("RETURN 1"), neo::ServiceUnavailable);
  EXPECT_THROW(driver.session().run("RETURN 1"), neo::ServiceUnavailable);
  EXPECT_FALSE(fs::exists(data / "velmora-graphd.pid"));
  EXPECT_TRUE(fs::exists(data / "velmora-graphd.log"));

  server = std::make_unique<GraphdProcess>(data, kPassword);
  neo::Driver again(server->uri(), neo::basic_auth("neo4j", kPassword));
  auto rec = again.session().run("MATCH (k:Kept) OPTIONAL MATCH (l:Lost) RETURN count(k) AS k, count(l) AS l").single();
  EXPECT_EQ(rec->get("k").as_int(), 1);
  EXPECT_EQ(rec->get("l").as_int(), 0);
}

TEST_F(GraphdServerTest, StartIsRefusedWithoutAPasswordOrTwiceOnOneDirectory) {
  const std::string other = (home / "other").string();
  auto no_password = run_graphd({"serve", "--data", other, "--port", "1"}, {{"VELMORA_GRAPHD_PASSWORD", ""}});
  EXPECT_NE(no_password.exit_code, 0);
  EXPECT_NE(no_password.err.find("VELMORA_GRAPHD_PASSWORD"), std::string::npos);

  const fs::path auth = home / "auth";
  std::ofstream(auth) << "pw\n";
  ::chmod(auth.c_str(), 0644);
  auto open_file = run_graphd({"serve", "--data", other, "--port", "1", "--auth-file", auth.string()});
  EXPECT_NE(open_file.exit_code, 0);
  EXPECT_NE(open_file.err.find("chmod 600"), std::string::npos);

  auto twice = run_graphd({"serve", "--data", data.string(), "--port", std::to_string(velmora::test::free_port())},
                          {{"VELMORA_GRAPHD_PASSWORD", kPassword}});
  EXPECT_NE(twice.exit_code, 0);
  EXPECT_NE(twice.err.find("in use by another process"), std::string::npos) << twice.err;
}

// --transaction-memory-max bounds what one transaction holds, as db.memory.transaction.max does on
// Neo4j: past it the statement fails with Neo4j's memory error and the server keeps serving.
TEST(GraphdServe, TheTransactionMemoryLimitIsASetting) {
  velmora::test::TempHome home;
  const char* holder = "UNWIND range(1, 300000) AS x RETURN collect(x) AS c";
  for (const char* size : {"1m", "1 MiB", "1048576"}) {
    GraphdProcess small(home / ("db-" + std::string(size)), kPassword,
                        GraphdOptions{{"--transaction-memory-max", size}});
    neo::Driver driver{small.uri(), neo::basic_auth("neo4j", kPassword)};
    neo::Session s = driver.session();
    try {
      s.run(holder).consume();
      ADD_FAILURE() << "no memory error at " << size;
    } catch (const neo::Neo4jError& e) {
      EXPECT_EQ(e.code(), "Neo.TransientError.General.MemoryPoolOutOfMemoryError") << size;
    }
    EXPECT_EQ(driver.session().run("RETURN 1 AS x").single()->get("x").as_int(), 1) << size;
  }
  GraphdProcess unlimited(home / "db-unlimited", kPassword, GraphdOptions{{"--transaction-memory-max", "0"}});
  neo::Driver driver{unlimited.uri(), neo::basic_auth("neo4j", kPassword)};
  EXPECT_EQ(driver.session().run(holder).single()->get("c").as<neo::List>().size(), 300000u);

  for (const char* bad : {"2x", "-1", "", "99999999999t"}) {
    auto refused =
        run_graphd({"serve", "--data", (home / "db-bad").string(), "--port", "1", "--transaction-memory-max", bad},
                   {{"VELMORA_GRAPHD_PASSWORD", kPassword}});
    EXPECT_NE(refused.exit_code, 0) << bad;
    EXPECT_NE(refused.err.find("--transaction-memory-max"), std::string::npos) << bad << ": " << refused.err;
  }
}

TEST_F(GraphdServerTest, ShellRunsScriptsAndReportsErrors) {
  const std::map<std::string, std::string> env = {{"NEO4J_PASSWORD", kPassword}};
  const std::vector<std::string> base = {"shell", "-a", server->uri(), "-u", "neo4j", "--format", "plain"};
  auto script = run_graphd(base, env,
                           ":begin\nCREATE (:S {name: 'a;b', tags: ['X', 'Y']});\nCREATE (:S {name: \"q\\\"\"});\n"
                           ":commit\nMATCH (s:S) RETURN s.name AS name, s.tags AS tags ORDER BY name;\n");
  EXPECT_EQ(script.exit_code, 0) << script.err;
  EXPECT_EQ(script.out, "name, tags\n\"a;b\", [\"X\", \"Y\"]\n\"q\\\"\", NULL\n");

  auto one = run_graphd({"shell", "-a", server->uri(), "RETURN 1 as test"}, env);
  EXPECT_EQ(one.exit_code, 0);
  EXPECT_EQ(one.out, "test\n1\n");

  auto bad = run_graphd(base, env, "CREATE (:S {name: 'before'});\nRETRUN 1;\nCREATE (:S {name: 'after'});\n");
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("Invalid input 'RETRUN'"), std::string::npos) << bad.err;
  EXPECT_EQ(count("S"), 3) << "the shell stops at the first error";

  auto wrong = run_graphd({"shell", "-a", server->uri(), "RETURN 1"}, {{"NEO4J_PASSWORD", "nope"}});
  EXPECT_EQ(wrong.exit_code, 1);
  EXPECT_EQ(wrong.err, "The client is unauthorized due to authentication failure.\n");

  const std::string closed = "bolt://127.0.0.1:" + std::to_string(velmora::test::free_port());
  auto down = run_graphd({"shell", "-a", closed, "RETURN 1"}, env);
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_NE(down.err.find("Unable to connect to"), std::string::npos);
}

// The shell sends a script's transactions to the server several at a time; a failure must still
// end the script exactly where it would end with one server transaction per script transaction.
TEST_F(GraphdServerTest, ShellScriptTransactionsCommitWholeUpToTheFailingOne) {
  driver.session().run("CREATE CONSTRAINT g_name FOR (g:G) REQUIRE g.name IS UNIQUE").consume();
  const std::map<std::string, std::string> env = {{"NEO4J_PASSWORD", kPassword}};
  const std::vector<std::string> base = {"shell", "-a", server->uri(), "-u", "neo4j", "--format", "plain"};
  std::string script;
  for (const char* name : {"one", "two"})
    script += ":begin\nCREATE (:G {name: '" + std::string(name) + "'});\nRETURN '" + name + "' AS done;\n:commit\n";
  script += ":begin\nCREATE (:G {name: 'three'});\nCREATE (:G {name: 'one'});\n:commit\n";
  script += ":begin\nCREATE (:G {name: 'four'});\n:commit\n";
  auto failed = run_graphd(base, env, script);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(failed.err.find("already exists"), std::string::npos) << failed.err;
  EXPECT_EQ(failed.out, "done\n\"one\"\ndone\n\"two\"\n") << "each committed transaction's output once";
  auto names = driver.session().run("MATCH (g:G) RETURN g.name AS n ORDER BY n");
  std::vector<std::string> got;
  for (const auto& r : names) got.push_back(r.get("n").as_string());
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"})) << "nothing of the failing transaction, nothing after it";

  std::string many;
  for (int i = 0; i < 600; ++i) many += ":begin\nCREATE (:G {name: 'm" + std::to_string(i) + "'});\n:commit\n";
  many += ":begin\nCREATE (:G {name: 'open'});\n";  // never committed: rolled back at the end
  auto ok = run_graphd(base, env, many);
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(count("G"), 602);
}

TEST_F(GraphdServerTest, AdminDumpsAndLoadsAStoppedDatabase) {
  driver.session().run("CREATE (:D {v: 'dumped'})");
  const std::string dump = (home / "dumps" / "neo4j.dump").string();
  auto busy = run_graphd({"admin", "dump", "--data", data.string(), "--to", dump});
  EXPECT_NE(busy.exit_code, 0);
  EXPECT_NE(busy.err.find("in use"), std::string::npos);

  server->stop();
  auto dumped = run_graphd({"admin", "dump", "--data", data.string(), "--to", dump});
  ASSERT_EQ(dumped.exit_code, 0) << dumped.err;

  const fs::path copy = home / "copy";
  auto loaded = run_graphd({"admin", "load", "--data", copy.string(), "--from", dump});
  ASSERT_EQ(loaded.exit_code, 0) << loaded.err;
  auto again = run_graphd({"admin", "load", "--data", copy.string(), "--from", dump});
  EXPECT_NE(again.exit_code, 0) << "an existing database is replaced only when asked";

  const fs::path junk = home / "junk.dump";
  std::ofstream(junk) << "not a database";
  auto bad = run_graphd({"admin", "load", "--data", copy.string(), "--from", junk.string(), "--overwrite-destination"});
  EXPECT_NE(bad.exit_code, 0);

  GraphdProcess restored(copy, kPassword);
  neo::Driver d(restored.uri(), neo::basic_auth("neo4j", kPassword));
  auto rec = d.session().run("MATCH (n:D) RETURN n.v AS v").single();
  ASSERT_TRUE(rec) << "the bad load left the loaded database in place";
  EXPECT_EQ(rec->get("v").as_string(), "dumped");
}

}  // namespace
}  // namespace velmora::graphd::test
