// Statements that would run or grow without end: each stops with Neo4j's code, its
// transaction is rolled back, and the database goes on serving. The runaway statements here
// would each take a minute or more if nothing stopped them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "graph_fixture.h"
#include "support/temp_home.h"

namespace velmora::graphd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::run_text;

constexpr const char* kTimedOut = "Neo.ClientError.Transaction.TransactionTimedOut";
constexpr const char* kTerminated = "Neo.TransientError.Transaction.Terminated";
constexpr const char* kMemoryError = "Neo.TransientError.General.MemoryPoolOutOfMemoryError";

// Runaway shapes: rows that stream, a pattern walk, list loops inside one row, a write, and
// rows that each do much work on one list.
struct Runaway {
  const char* what;
  const char* query;
};
const Runaway kRunaways[] = {
    {"rows streaming into an aggregate", "UNWIND range(1, 20000) AS x UNWIND range(1, 20000) AS y RETURN count(*)"},
    {"a cartesian pattern", "MATCH (a:Dot), (b:Dot), (c:Dot) RETURN count(*)"},
    {"list loops in one row", "RETURN size([x IN range(1, 500000) WHERE any(y IN range(1, 1000) WHERE y = x + 5000)])"},
    {"a write that filters every row",
     "UNWIND range(1, 20000) AS x UNWIND range(1, 20000) AS y WITH x, y WHERE y < 0 CREATE (:Never)"},
    {"a long list built in every row", "UNWIND range(1, 100000) AS x RETURN sum(size(range(x, x + 1000000)))"},
    {"a long list searched in every row",
     "WITH range(1, 3000000) AS l UNWIND range(1, 100000) AS x RETURN count(CASE WHEN -x IN l THEN 1 END)"},
};

// 600 nodes to walk; every runaway above reads or writes far more than that.
void add_dots(Database& db) { db.run("UNWIND range(1, 600) AS i CREATE (:Dot {i: i})"); }

// The code a call fails with and how long it took; "" when it succeeded.
template <typename F>
std::pair<std::string, Clock::duration> failure_of(F&& f) {
  const auto t0 = Clock::now();
  try {
    f();
  } catch (const CypherError& e) {
    return {e.code(), Clock::now() - t0};
  }
  return {"", Clock::now() - t0};
}

TEST(GraphLimits, RunawayStatementsStopAtTheTransactionTimeout) {
  DatabaseOptions options;
  options.transaction_timeout = 300ms;
  auto db = Database::open_in_memory(options);
  add_dots(*db);
  for (const Runaway& r : kRunaways) {
    SCOPED_TRACE(r.what);
    auto [code, took] = failure_of([&] { db->run(r.query); });
    EXPECT_EQ(code, kTimedOut);
    EXPECT_LT(took, 3s);
    // In an explicit transaction the time counts from its start, and its earlier work is undone.
    auto tx = db->begin();
    tx->run("CREATE (:Undone)");
    std::tie(code, took) = failure_of([&] { tx->run(r.query); });
    EXPECT_EQ(code, kTimedOut);
    EXPECT_LT(took, 3s);
    EXPECT_FALSE(tx->is_open());
    EXPECT_EQ(run_text(*db, "MATCH (n:Undone) RETURN count(n)"), std::vector<std::string>{"0"});
  }
  // A transaction past its time refuses its next statement, however small.
  auto tx = db->begin();
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(failure_of([&] { tx->run("RETURN 1"); }).first, kTimedOut);
  EXPECT_EQ(run_text(*db, "MATCH (n:Dot) RETURN count(n)"), std::vector<std::string>{"600"});
}

// Another thread ends a statement while it runs: the client went away, or the database shuts down.
TEST(GraphLimits, AStatementStopsWhenItsClientGoesOrTheDatabaseShutsDown) {
  velmora::test::TempHome home;
  const auto file = home / "graph.db";
  {
    auto db = Database::open(file);
    add_dots(*db);
    ClientGone gone{false};
    for (const Runaway& r : kRunaways) {
      SCOPED_TRACE(r.what);
      gone = false;
      auto running = std::async(std::launch::async, [&] { return failure_of([&] { db->run(r.query, {}, &gone); }); });
      std::this_thread::sleep_for(100ms);
      const auto raised = Clock::now();
      gone = true;
      ASSERT_EQ(running.wait_for(3s), std::future_status::ready);
      EXPECT_EQ(running.get().first, kTerminated);
      EXPECT_LT(Clock::now() - raised, 2s);
    }
    // Another client's statements are not touched by that one's flag.
    EXPECT_EQ(run_text(*db, "MATCH (n:Dot) RETURN count(n)"), std::vector<std::string>{"600"});

    auto tx = db->begin();
    tx->run("CREATE (:Uncommitted)");
    auto running = std::async(std::launch::async, [&] { return failure_of([&] { db->run(kRunaways[0].query); }); });
    std::this_thread::sleep_for(100ms);
    db->shut_down();
    ASSERT_EQ(running.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(running.get().first, kTerminated);
    EXPECT_EQ(failure_of([&] { db->run("RETURN 1"); }).first, kTerminated);
    tx->rollback();
  }
  auto reopened = Database::open(file);
  EXPECT_EQ(run_text(*reopened, "MATCH (n:Dot) RETURN count(n)"), std::vector<std::string>{"600"});
  EXPECT_EQ(run_text(*reopened, "MATCH (n:Uncommitted) RETURN count(n)"), std::vector<std::string>{"0"});
}

TEST(GraphLimits, ValuesBuiltByExpressionsCountAgainstTheMemoryLimit) {
  DatabaseOptions options;
  options.transaction_memory_max = size_t{50} << 20;
  auto db = Database::open_in_memory(options);
  const Map params{{"a", std::string(8192, 'a')}, {"long", std::string(size_t{2} << 20, 'x')}};
  const char* const kTooBig[] = {
      "RETURN size(range(1, 100000000))",
      "RETURN size(range(1, 5000000))",
      "RETURN size([x IN range(1, 1000000) | toString(x) + ' and some padding'])",
      "RETURN size(split($long, ''))",
      "RETURN size(replace($a, 'a', $a))",
      "RETURN size(reduce(s = 'x', i IN range(1, 40) | s + s))",
      "RETURN size(reduce(l = [0], i IN range(1, 40) | l + l))",
      "RETURN size(range(-9223372036854775808, 9223372036854775807))",
  };
  for (const char* query : kTooBig) {
    SCOPED_TRACE(query);
    EXPECT_EQ(failure_of([&] { db->run(query, params); }).first, kMemoryError);
  }
  // What fits is built, and the database serves on.
  EXPECT_EQ(run_text(*db, "RETURN size(range(1, 1000000))"), std::vector<std::string>{"1000000"});
  EXPECT_EQ(run_text(*db, "RETURN size(replace($a, 'a', 'bb')), size(split($a, ''))", params),
            std::vector<std::string>{"16384 | 8192"});
  EXPECT_EQ(run_text(*db, "RETURN range(10, 1, -4), range(-2, 2, 3), range(3, 1)"),
            std::vector<std::string>{"[10, 6, 2] | [-2, 1] | []"});
  // Without a memory limit a range too long to build is refused all the same, the whole 64-bit
  // span (one more element than a count holds) among them.
  DatabaseOptions no_limit;
  no_limit.transaction_memory_max = 0;
  auto unlimited = Database::open_in_memory(no_limit);
  for (const char* query : {"RETURN size(range(-9223372036854775808, 9223372036854775807))",
                            "RETURN size(range(9223372036854775807, -9223372036854775808, -1))",
                            "RETURN size(range(0, 9223372036854775807, 2))"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(failure_of([&] { unlimited->run(query); }).first, "Neo.ClientError.Statement.ArgumentError");
  }
}

// What comes before execution answers to the time-out too: reading a long text, building its
// literals, a query of many parts; and what a statement did past its time-out is undone.
TEST(GraphLimits, TheTimeOutHoldsFromTheFirstByteToTheCommit) {
  DatabaseOptions options;
  options.transaction_timeout = 300ms;
  auto db = Database::open_in_memory(options);
  db->run("CREATE (:Target)");
  // Read, built and set in one pass each, these keys take some five times the time-out.
  std::string many_keys = "MATCH (n:Target) SET n += {";
  for (int i = 0; i < 500000; ++i) many_keys += (i ? ", k" : "k") + std::to_string(i) + ": " + std::to_string(i);
  many_keys += "}";
  std::string many_parts = "RETURN 0 AS x";
  for (int i = 1; i < 30000; ++i) many_parts += " UNION RETURN " + std::to_string(i) + " AS x";
  const std::string long_literal = "RETURN size('" + std::string(size_t{64} << 20, 'a') + "')";
  for (const std::string* query : std::vector<const std::string*>{&many_keys, &many_parts, &long_literal}) {
    SCOPED_TRACE(query->substr(0, 40));
    auto [code, took] = failure_of([&] { db->run(*query); });
    EXPECT_EQ(code, kTimedOut);
    EXPECT_LT(took, 10s);
    // A client already gone stops it before its text is read.
    ClientGone gone{true};
    EXPECT_EQ(failure_of([&] { db->run(*query, {}, &gone); }).first, kTerminated);
  }
  EXPECT_EQ(run_text(*db, "MATCH (n:Target) RETURN size(keys(n))"), std::vector<std::string>{"0"});
  // An explicit transaction whose time ran out while it waited is rolled back at its commit.
  auto tx = db->begin();
  tx->run("CREATE (:Late)");
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(failure_of([&] { tx->commit(); }).first, kTimedOut);
  EXPECT_FALSE(tx->is_open());
  EXPECT_EQ(run_text(*db, "MATCH (n:Late) RETURN count(n)"), std::vector<std::string>{"0"});
}

// Whatever takes the memory, the statement ends at the limit and the database serves on: its
// parameters, the paths a walk holds, lists built inside lists, a string grown step by step.
TEST(GraphLimits, WhatAStatementAllocatesCountsWhereverItIsTaken) {
  DatabaseOptions options;
  options.transaction_memory_max = size_t{64} << 20;
  auto db = Database::open_in_memory(options);
  db->run("UNWIND range(1, 25) AS i CREATE (:D {i: i})");
  db->run("MATCH (a:D), (b:D) WHERE a <> b CREATE (a)-[:R]->(b)");
  const Map params{{"small_values", List(size_t{2} << 20, Value(int64_t{7}))}};
  const char* const kTooBig[] = {
      "UNWIND $small_values AS x RETURN count(x)",
      "MATCH p = (a:D {i: 1})-[*]->(b) RETURN count(p)",
      "MATCH (a:D {i: 1})-[r*]->(b) RETURN count(r)",
      "RETURN size([x IN range(1, 2000) | [y IN range(1, 2000) | [z IN range(1, 2000) | z]]])",
      "RETURN size(toUpper(reduce(s = 'a', i IN range(1, 31) | s + s)))",
  };
  for (const char* query : kTooBig) {
    SCOPED_TRACE(query);
    EXPECT_EQ(failure_of([&] { db->run(query, params); }).first, kMemoryError);
    EXPECT_EQ(run_text(*db, "MATCH (n:D) RETURN count(n)"), std::vector<std::string>{"25"});
  }
  // The same shapes at a size that fits.
  EXPECT_EQ(run_text(*db, "MATCH p = (a:D {i: 1})-[*2]->(b) RETURN count(p)"), std::vector<std::string>{"576"});
  EXPECT_EQ(run_text(*db, "RETURN size([x IN range(1, 20) | [y IN range(1, 20) | [z IN range(1, 20) | z]]])"),
            std::vector<std::string>{"20"});
  EXPECT_EQ(run_text(*db, "RETURN size(toUpper(reduce(s = 'a', i IN range(1, 20) | s + s)))"),
            std::vector<std::string>{"1048576"});
}

// A list or string a statement shares among its rows is copied for each entity it is stored
// on (written out for each, held by each once the store is read again): counted for each.
TEST(GraphLimits, StoredValuesCountForEachEntityTheyAreStoredOn) {
  DatabaseOptions options;
  options.transaction_memory_max = size_t{16} << 20;
  auto db = Database::open_in_memory(options);
  // FOREACH writes from one row: no rows are held that could count the value for it.
  const char* const kTooMuch[] = {
      "WITH range(1, 10000) AS l FOREACH (i IN range(1, 1000) | CREATE (:Big {p: l}))",
      "WITH reduce(s = 'x', i IN range(1, 16) | s + s) AS s FOREACH (i IN range(1, 1000) | CREATE (:Big {p: s}))",
      "WITH range(1, 10000) AS l FOREACH (i IN range(1, 1000) | CREATE (:Big)-[:R {p: l}]->(:Big))",
      "CREATE (n:Big) WITH n, range(1, 10000) AS l FOREACH (i IN range(1, 1000) | SET n.p = l)",
      "CREATE (n:Big) WITH n, range(1, 10000) AS l FOREACH (i IN range(1, 1000) | SET n += {p: l})",
      "WITH [x IN range(1, 1000) | toString(x) + ' pad'] AS l FOREACH (i IN range(1, 1000) | MERGE (n:Big {i: i}) SET n.p = l)",
  };
  for (const char* query : kTooMuch) {
    SCOPED_TRACE(query);
    EXPECT_EQ(failure_of([&] { db->run(query); }).first, kMemoryError);
  }
  EXPECT_EQ(run_text(*db, "MATCH (n:Big) RETURN count(n)"), std::vector<std::string>{"0"});
  // What fits is stored.
  EXPECT_EQ(run_text(*db,
                     "WITH range(1, 100) AS l UNWIND range(1, 100) AS i CREATE (n:Small {p: l}) "
                     "RETURN count(n), sum(size(n.p))"),
            std::vector<std::string>{"100 | 10000"});
}

}  // namespace
}  // namespace velmora::graphd
