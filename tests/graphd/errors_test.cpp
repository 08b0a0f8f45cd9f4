// Errors carry Neo4j's status codes; what the engine does not run is refused, never guessed.
#include <gtest/gtest.h>

#include "graph_fixture.h"

namespace velmora::graphd {
namespace {

// One row of the table below: a statement that must fail and the full status code it must fail
// with. Both point to string literals, so they stay valid for the whole run.
struct ErrorCase {
  const char* query;
  const char* code;
};

TEST(GraphErrors, CodesForBadStatements) {
  // Some rows turn on a detail. 9223372036854775807 is the largest 64-bit integer, so adding 1
  // must be an error and not wrap to a negative number. London is at +01:00 in July, so a time
  // marked Z contradicts its zone. A list property may not mix types, as [1, 'a'] does. The
  // three-part UNION row fails because it mixes UNION ALL with UNION. RuntimeUnsupportedError
  // marks real Cypher that the engine declines, as opposed to text that is not valid Cypher.
  const std::vector<ErrorCase> cases = {
      {"RETRUN 1", "Neo.ClientError.Statement.SyntaxError"},
      {"MATCH (n) RETURN m", "Neo.ClientError.Statement.SyntaxError"},
      {"MATCH (n)", "Neo.ClientError.Statement.SyntaxError"},
      {"RETURN 'unterminated", "Neo.ClientError.Statement.SyntaxError"},
      {"MATCH (n) WHERE count(n) > 1 RETURN n", "Neo.ClientError.Statement.SyntaxError"},
      {"RETURN count(count(1))", "Neo.ClientError.Statement.SyntaxError"},
      {"MATCH (n) RETURN n.x, count(*) + n.y", "Neo.ClientError.Statement.SyntaxError"},
      {"MATCH (n) WITH n.x RETURN 1", "Neo.ClientError.Statement.SyntaxError"},
      {"RETURN nofunction(1)", "Neo.ClientError.Statement.SyntaxError"},
      {"CREATE (a)-[:R]-(b)", "Neo.ClientError.Statement.SyntaxError"},
      {"CREATE (a)-[:R|S]->(b)", "Neo.ClientError.Statement.SyntaxError"},
      {"RETURN $x", "Neo.ClientError.Statement.ParameterMissing"},
      {"RETURN 'a' * 2", "Neo.ClientError.Statement.TypeError"},
      {"CREATE (n {m: {a: 1}})", "Neo.ClientError.Statement.TypeError"},
      {"CREATE (n {m: [1, 'a']})", "Neo.ClientError.Statement.TypeError"},
      {"RETURN 1 / 0", "Neo.ClientError.Statement.ArithmeticError"},
      {"RETURN 9223372036854775807 + 1", "Neo.ClientError.Statement.ArithmeticError"},
      {"MERGE (n:X {id: null})", "Neo.ClientError.Statement.SemanticError"},
      {"UNWIND [1] AS x RETURN x LIMIT -1", "Neo.ClientError.Statement.ArgumentError"},
      {"RETURN datetime('not a date')", "Neo.ClientError.Statement.ArgumentError"},
      {"RETURN datetime('2024-01-20T10:30[Mars/Olympus_Mons]')", "Neo.ClientError.Statement.ArgumentError"},
      {"RETURN datetime('2024-07-20T10:30Z[Europe/London]')", "Neo.ClientError.Statement.ArgumentError"},
      {"LOAD CSV FROM 'file:///x' AS l RETURN l", "Neo.ClientError.Statement.RuntimeUnsupportedError"},
      {"MATCH (a) RETURN a UNION MATCH (b) RETURN b", "Neo.ClientError.Statement.SyntaxError"},
      {"RETURN 1 AS x UNION ALL RETURN 2 AS x UNION RETURN 3 AS x", "Neo.ClientError.Statement.SyntaxError"},
      {"CALL { RETURN 1 AS x UNION RETURN 2 AS x } RETURN x", "Neo.ClientError.Statement.RuntimeUnsupportedError"},
      {"MATCH p = shortestPath((a)-[*]-(b)) RETURN p", "Neo.ClientError.Statement.RuntimeUnsupportedError"},
      {"RETURN 'a' =~ 'a'", "Neo.ClientError.Statement.RuntimeUnsupportedError"},
      {"EXPLAIN MATCH (n) RETURN n", "Neo.ClientError.Statement.RuntimeUnsupportedError"},
      {"CREATE TEXT INDEX FOR (n:A) ON (n.x)", "Neo.ClientError.Statement.RuntimeUnsupportedError"},
      {"CALL dbms.components()", "Neo.ClientError.Procedure.ProcedureNotFound"},
      {"RETURN duration('P1D')", "Neo.ClientError.Statement.RuntimeUnsupportedError"},
      {"RETURN apoc.coll.sum([1])", "Neo.ClientError.Statement.RuntimeUnsupportedError"},
      {"DROP INDEX nope", "Neo.ClientError.Schema.IndexDropFailed"},
      {"DROP CONSTRAINT nope", "Neo.ClientError.Schema.ConstraintDropFailed"},
  };
  // The store holds no nodes, so a bad MATCH row such as the one returning m yields no record to
  // evaluate; its error has to come from checking the statement itself.
  auto db = Database::open_in_memory();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    try {
      db->run(c.query);
      // ADD_FAILURE records the failure and lets the loop go on, so one accepted statement does
      // not hide the rows after it. FAIL would return from the test.
      ADD_FAILURE() << "no error";
    } catch (const CypherError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
    }
  }
}

TEST(GraphErrors, SyntaxErrorsGiveThePosition) {
  auto db = Database::open_in_memory();
  try {
    db->run("MATCH (n)\nRETURN n ORDER n");
    FAIL();
  } catch (const CypherError& e) {
    // The first line and its newline take offsets 0 to 9, so RETURN starts at 10. The n standing
    // where BY belongs is 15 characters further on: offset 25, column 16 counted from one.
    EXPECT_NE(std::string(e.what()).find("line 2, column 16 (offset: 25)"), std::string::npos) << e.what();
  }
}

TEST(GraphErrors, DeepNestingIsAnErrorNotACrash) {
  auto db = Database::open_in_memory();
  // The brackets are never closed, so they are malformed at any depth. The run of minus signs
  // before 1 is well formed, so only a limit on nesting can refuse it. A stack overflow would kill
  // the test process instead of failing the expectation.
  for (const char* open : {"(", "[", "-", "NOT "}) {
    std::string q = "RETURN ";
    for (int i = 0; i < 100000; ++i) q += open;
    q += "1";
    EXPECT_THROW(db->run(q), CypherError) << open;
  }
}

TEST(GraphErrors, DeletingAConnectedNodeNeedsDetach) {
  auto db = Database::open_in_memory();
  db->run("CREATE (:A)-[:R]->(:B)");
  try {
    db->run("MATCH (a:A) DELETE a");
    FAIL();
  } catch (const CypherError& e) {
    EXPECT_EQ(e.code(), "Neo.ClientError.Schema.ConstraintValidationFailed");
  }
  // The node is listed before its relationship, so the check for remaining relationships must take
  // in the whole statement, not the moment a is deleted. Only the :B node is left, hence the count
  // of 1.
  EXPECT_NO_THROW(db->run("MATCH (a:A)-[r]->() DELETE a, r"));
  EXPECT_EQ(testing::run_text(*db, "MATCH (n) RETURN count(n)"), std::vector<std::string>{"1"});
}

TEST(GraphErrors, DuplicateKeyIsAConstraintFailure) {
  auto db = Database::open_in_memory();
  db->run("CREATE CONSTRAINT FOR (n:U) REQUIRE (n.id) IS UNIQUE");
  db->run("CREATE (:U {id: 1})");
  try {
    db->run("CREATE (:U {id: 1})");
    FAIL();
  } catch (const CypherError& e) {
    EXPECT_EQ(e.code(), "Neo.ClientError.Schema.ConstraintValidationFailed");
    EXPECT_NE(std::string(e.what()).find("already exists with label `U` and property `id` = 1"), std::string::npos);
  }
  // An equivalent index without IF NOT EXISTS is refused; a constraint over duplicates cannot be made.
  db->run("CREATE (:D {k: 1}), (:D {k: 1})");
  try {
    // Here the data came first and the rule second: both :D nodes already hold k = 1. That is
    // reported as a failed creation, a different code from the one for a write that breaks an
    // existing constraint.
    db->run("CREATE CONSTRAINT FOR (n:D) REQUIRE n.k IS UNIQUE");
    FAIL();
  } catch (const CypherError& e) {
    EXPECT_EQ(e.code(), "Neo.ClientError.Schema.ConstraintCreationFailed");
  }
}

}  // namespace
}  // namespace velmora::graphd
