// The engine at the sizes real investigations reach: rows stream from clause to clause, a
// transaction's memory is bounded, unlabelled look-ups by id use the id indexes, and the
// whole 64-bit integer range reads back.
#include <gtest/gtest.h>

#include "graph_fixture.h"

namespace velmora::graphd {
namespace {

using testing::run_text;

constexpr const char* kMemoryError = "Neo.TransientError.General.MemoryPoolOutOfMemoryError";

std::unique_ptr<Database> small_limit_db(size_t bytes) {
  DatabaseOptions options;
  options.transaction_memory_max = bytes;
  return Database::open_in_memory(options);
}

TEST(GraphScale, AggregationStreamsWithinTheMemoryLimit) {
  // Four million rows would take far more than the limit if any clause held them.
  auto db = small_limit_db(size_t{8} << 20);
  EXPECT_EQ(run_text(*db, "UNWIND range(1, 2000) AS a UNWIND range(1, 2000) AS b RETURN count(*)"),
            std::vector<std::string>{"4000000"});
  EXPECT_EQ(run_text(*db,
                     "UNWIND range(1, 2000) AS a UNWIND range(1, 2000) AS b WITH a, b WHERE b = 7 "
                     "RETURN count(DISTINCT a), sum(b)"),
            std::vector<std::string>{"2000 | 14000"});
  // ORDER BY with LIMIT keeps only the rows that can still make the cut.
  EXPECT_EQ(
      run_text(*db, "UNWIND range(1, 2000) AS a UNWIND range(1, 2000) AS b RETURN a * b AS p ORDER BY p DESC LIMIT 2"),
      (std::vector<std::string>{"4000000", "3998000"}));
}

TEST(GraphScale, PastTheMemoryLimitTheStatementFailsAndTheDatabaseGoesOn) {
  auto db = small_limit_db(size_t{8} << 20);
  db->run("CREATE (:Kept {id: 1})");
  const char* holders[] = {
      "UNWIND range(1, 2000) AS a UNWIND range(1, 2000) AS b RETURN a, b ORDER BY b",
      "UNWIND range(1, 2000) AS a UNWIND range(1, 2000) AS b RETURN DISTINCT a, b",
      "UNWIND range(1, 2000) AS a UNWIND range(1, 2000) AS b RETURN collect(a * b)",
      "UNWIND range(1, 2000) AS a UNWIND range(1, 2000) AS b RETURN a, b",
      "UNWIND range(1, 2000) AS a UNWIND range(1, 2000) AS b CREATE (:Lost {a: a, b: b})",
  };
  for (const char* q : holders) {
    try {
      db->run(q);
      ADD_FAILURE() << "no memory error: " << q;
    } catch (const CypherError& e) {
      EXPECT_EQ(e.code(), kMemoryError) << q;
      EXPECT_NE(std::string(e.what()).find("db.memory.transaction.max threshold reached"), std::string::npos)
          << e.what();
    }
  }
  EXPECT_EQ(run_text(*db, "MATCH (n) RETURN labels(n), count(*)"), std::vector<std::string>{"[\"Kept\"] | 1"});
  EXPECT_EQ(run_text(*db, "RETURN 1"), std::vector<std::string>{"1"});
}

TEST(GraphScale, WritingClausesSeeTheirWholeInputAndLimitStopsNoWrite) {
  auto db = Database::open_in_memory();
  db->run("UNWIND range(1, 3) AS i CREATE (:A {i: i})");
  // The CREATE takes every row of the MATCH before it writes: the new nodes are not matched.
  EXPECT_EQ(run_text(*db, "MATCH (a:A) CREATE (:A {i: a.i + 10}) RETURN count(*)"), std::vector<std::string>{"3"});
  // A MATCH after a writing clause sees all it wrote, from the first row on.
  EXPECT_EQ(run_text(*db, "UNWIND [1, 2] AS x CREATE (:B {x: x}) WITH x MATCH (b:B) RETURN x, count(b) ORDER BY x"),
            (std::vector<std::string>{"1 | 2", "2 | 2"}));
  // LIMIT 0 hands on no row, but the writes before it happen, as in Neo4j.
  EXPECT_TRUE(db->run("CREATE (c:C) RETURN c LIMIT 0").rows.empty());
  EXPECT_EQ(run_text(*db, "MATCH (c:C) RETURN count(c)"), std::vector<std::string>{"1"});
  // A LIMIT stops the clauses before it: the row that would divide by zero is never reached.
  EXPECT_EQ(run_text(*db, "MATCH (a:A) WHERE a.i < 10 RETURN 1 / (a.i - 2) AS q LIMIT 1"),
            std::vector<std::string>{"-1"});
}

TEST(GraphScale, ExpansionsFollowTypeAndDirection) {
  auto db = Database::open_in_memory();
  db->run(
      "CREATE (a:N {id: 'a'}), (b:N {id: 'b'}), (c:N {id: 'c'}), "
      "(a)-[:X {n: 1}]->(b), (a)-[:Y {n: 2}]->(c), (c)-[:X {n: 3}]->(a), (a)-[:Z {n: 4}]->(a)");
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"MATCH (:N {id: 'a'})-[r:X]->(m) RETURN r.n, m.id", {"1 | \"b\""}},
      {"MATCH (:N {id: 'a'})<-[r:X]-(m) RETURN r.n, m.id", {"3 | \"c\""}},
      {"MATCH (:N {id: 'a'})-[r:X]-(m) RETURN r.n, m.id", {"1 | \"b\"", "3 | \"c\""}},
      {"MATCH (:N {id: 'a'})-[r:X|Y]->(m) RETURN r.n, m.id", {"1 | \"b\"", "2 | \"c\""}},
      {"MATCH (:N {id: 'a'})-[r]->(m) RETURN r.n", {"1", "2", "4"}},
      {"MATCH (:N {id: 'a'})-[r]-(m) RETURN r.n", {"1", "2", "4", "3"}},
      {"MATCH (:N {id: 'a'})-[r:Z]-(m) RETURN r.n, m.id", {"4 | \"a\""}},
      {"MATCH (:N {id: 'a'})-[r:NONE]-(m) RETURN r.n", {}},
      {"MATCH (:N {id: 'b'})-[:X*1..3]-(m:N) RETURN m.id ORDER BY m.id", {"\"a\"", "\"c\""}},
  };
  for (const auto& [q, expected] : cases) EXPECT_EQ(run_text(*db, q), expected) << q;
  db->run("MATCH (:N {id: 'a'})-[r:X]->() DELETE r");
  EXPECT_EQ(run_text(*db, "MATCH (:N {id: 'a'})-[r]-() RETURN r.n"), (std::vector<std::string>{"2", "4", "3"}));
  db->run("MATCH (n:N {id: 'a'}) DETACH DELETE n");
  EXPECT_EQ(run_text(*db, "MATCH ()-[r]->() RETURN count(r)"), std::vector<std::string>{"0"});
}

// A pattern predicate between two bound nodes is checked from the end with fewer relationships
// (the members of a large investigation); it must answer as it would from either end.
TEST(GraphScale, PatternPredicatesBetweenBoundNodesAnswerFromEitherEnd) {
  auto db = Database::open_in_memory();
  db->run(
      "CREATE (i:I {id: 'i'}), (a:M {id: 'a'}), (b:M {id: 'b'}), (c:M {id: 'c'}), "
      "(i)-[:HAS]->(a), (i)-[:HAS]->(b), (a)-[:R]->(b), (a)-[:R]->(c), (b)-[:R]->(a), (a)-[:R]->(a)");
  db->run("MATCH (i:I) UNWIND range(1, 200) AS k CREATE (i)-[:HAS]->(:M {id: 'x' + k})");
  const std::string members = "MATCH (i:I {id: 'i'})-[:HAS]->(n1) MATCH (n1)-[r]->(n2) WHERE ";
  const std::string rows = " RETURN n1.id + ' ' + type(r) + ' ' + n2.id ORDER BY n1.id, n2.id";
  const std::vector<std::string> inside = {"\"a R a\"", "\"a R b\"", "\"b R a\""};
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"(i)-[:HAS]->(n2)", inside},
      {"(n2)<-[:HAS]-(i)", inside},
      {"(i)-[:HAS|OTHER]-(n2)", inside},
      {"(i)-->(n2)", inside},
      {"(i)<-[:HAS]-(n2)", {}},
      {"NOT (i)-[:HAS]->(n2)", {"\"a R c\""}},
      {"(i)-[:HAS]->(n2) AND (n1)-[:R]->(n2)", inside},
      {"(i)-[:HAS]->()<-[:R]-(n2)", {"\"a R a\"", "\"a R b\"", "\"b R a\""}},
  };
  for (const auto& [predicate, expected] : cases)
    EXPECT_EQ(run_text(*db, members + predicate + rows), expected) << predicate;
}

TEST(GraphScale, UnlabelledLookupByIdAgreesWithAScan) {
  auto db = Database::open_in_memory();
  db->run(
      "CREATE (:Finding {id: 'x', k: 1}), (:Challenge {id: 'x', k: 2}), (:Finding:Extra {id: 'y', k: 3}), "
      "(:Hypothesis {id: 1, k: 4})");
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"MATCH (n {id: 'x'}) RETURN n.k ORDER BY n.k", {"1", "2"}},
      {"MATCH (n {id: 'y'}) RETURN n.k", {"3"}},
      {"MATCH (n {id: 1.0}) RETURN n.k", {"4"}},
      {"MATCH (n {id: 'none'}) RETURN n.k", {}},
      {"MATCH (a {id: 'y'}), (b {id: 1}) RETURN a.k, b.k", {"3 | 4"}},
  };
  for (const auto& [q, expected] : cases) EXPECT_EQ(run_text(*db, q), expected) << q;
  // A node without any label is in no index; the look-up must still find it.
  db->run("CREATE ({id: 'x', k: 5})");
  EXPECT_EQ(run_text(*db, "MATCH (n {id: 'x'}) RETURN n.k ORDER BY n.k"), (std::vector<std::string>{"1", "2", "5"}));
  db->run("MATCH (n {k: 5}) SET n.id = 'z'");
  EXPECT_EQ(run_text(*db, "MATCH (n {id: 'z'}) RETURN n.k"), std::vector<std::string>{"5"});
  EXPECT_EQ(run_text(*db, "MATCH (n {id: 'x'}) RETURN n.k ORDER BY n.k"), (std::vector<std::string>{"1", "2"}));
  db->run("MATCH (n {k: 5}) SET n:Late");
  EXPECT_EQ(run_text(*db, "MATCH (n {id: 'z'}) RETURN labels(n)"), std::vector<std::string>{"[\"Late\"]"});
  db->run("MATCH (n {k: 5}) REMOVE n:Late");
  EXPECT_EQ(run_text(*db, "MATCH (n {id: 'z'}) RETURN n.k"), std::vector<std::string>{"5"});
  // Rolled back, a new unlabelled node leaves no trace in the look-up.
  auto tx = db->begin();
  tx->run("CREATE ({id: 'w'})");
  tx->rollback();
  EXPECT_TRUE(run_text(*db, "MATCH (n {id: 'w'}) RETURN n").empty());
}

TEST(GraphScale, IntegerLiteralsCoverTheWhole64BitRange) {
  auto db = Database::open_in_memory();
  EXPECT_EQ(
      run_text(*db, "RETURN -9223372036854775808, 9223372036854775807, -0x8000000000000000, - 9223372036854775808"),
      std::vector<std::string>{
          "-9223372036854775808 | 9223372036854775807 | -9223372036854775808 | -9223372036854775808"});
  for (const char* q : {"RETURN 9223372036854775808", "RETURN 0x8000000000000000", "RETURN 1 - 9223372036854775808",
                        "RETURN -9223372036854775809"}) {
    try {
      db->run(q);
      ADD_FAILURE() << q;
    } catch (const CypherError& e) {
      EXPECT_EQ(e.code(), codes::kSyntaxError) << q;
    }
  }
}

}  // namespace
}  // namespace velmora::graphd
