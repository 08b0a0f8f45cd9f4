// A statement text is parsed and bound once and then run from its kept form: the answers must be
// those of a fresh parse, whatever the parameters, the schema meanwhile or an earlier failure.
#include <gtest/gtest.h>

#include "graph_fixture.h"
#include "graphd/binder/binder.h"
#include "graphd/parser/parser.h"
#include "graphd/parser/statement_cache.h"

namespace velmora::graphd {
namespace {

using testing::run_text;

std::string code_of(Database& db, const std::string& query, const Map& params = {}) {
  try {
    db.run(query, params);
  } catch (const CypherError& e) {
    return e.code();
  }
  return "";
}

TEST(StatementCache, TheSameTextTakesEachRunsParameters) {
  auto db = Database::open_in_memory();
  // Parameter names out of their sorted order, one of them used twice.
  const std::string merge = "MERGE (n:F {id: $id}) SET n.v = $v, n.w = $a + $v RETURN n.id AS id, n.v AS v, n.w AS w";
  EXPECT_EQ(run_text(*db, merge, {{"id", "x"}, {"v", 1}, {"a", 10}}), std::vector<std::string>{"\"x\" | 1 | 11"});
  EXPECT_EQ(run_text(*db, merge, {{"id", "y"}, {"v", 2}, {"a", 20}, {"unused", true}}),
            std::vector<std::string>{"\"y\" | 2 | 22"});
  EXPECT_EQ(run_text(*db, merge, {{"id", "x"}, {"v", "s"}, {"a", "t"}}),
            std::vector<std::string>{"\"x\" | \"s\" | \"ts\""});
  EXPECT_EQ(run_text(*db, "MATCH (n:F) RETURN n.id AS id, n.v AS v ORDER BY id"),
            (std::vector<std::string>{"\"x\" | \"s\"", "\"y\" | 2"}));
  // A parameter the kept statement needs and this run lacks is still missing.
  EXPECT_EQ(code_of(*db, merge, {{"id", "z"}, {"v", 3}}), "Neo.ClientError.Statement.ParameterMissing");
  EXPECT_EQ(run_text(*db, "MATCH (n:F {id: 'z'}) RETURN n"), std::vector<std::string>{});
  // Parameters beside the row's variables (a match that streams keeps what its inputs read).
  const std::string beside = "UNWIND [$p1, $p2] AS x MATCH (n:F {id: $p5}) RETURN x, n.v AS v, $p3 + $p4 AS s";
  EXPECT_EQ(run_text(*db, beside, {{"p1", 1}, {"p2", 2}, {"p3", 3}, {"p4", 4}, {"p5", "y"}}),
            (std::vector<std::string>{"1 | 2 | 7", "2 | 2 | 7"}));
  // A relationship merged by a parameter: created on the first run, matched on the next.
  const std::string link =
      "MATCH (a:F {id: 'x'}), (b:F {id: 'y'}) MERGE (a)-[r:L {w: $w}]->(b) "
      "ON CREATE SET r.made = $at ON MATCH SET r.seen = $at RETURN r.w AS w, r.made AS made, r.seen AS seen";
  EXPECT_EQ(run_text(*db, link, {{"w", 1}, {"at", 1}}), std::vector<std::string>{"1 | 1 | null"});
  EXPECT_EQ(run_text(*db, link, {{"w", 1}, {"at", 2}}), std::vector<std::string>{"1 | 1 | 2"});
  EXPECT_EQ(run_text(*db, link, {{"w", 2}, {"at", 3}}), std::vector<std::string>{"2 | 3 | null"});
  EXPECT_EQ(code_of(*db, link, {{"w", Value()}, {"at", 4}}), "Neo.ClientError.Statement.SemanticError");
  // Parameters as a whole property map, in a pattern and in a list.
  const std::string create = "CREATE (n:G $props) RETURN n.k AS k, [$k, $props.k] AS both";
  EXPECT_EQ(run_text(*db, create, {{"props", Map{{"k", 1}}}, {"k", "a"}}), std::vector<std::string>{"1 | [\"a\", 1]"});
  EXPECT_EQ(run_text(*db, create, {{"props", Map{{"k", 2}}}, {"k", "b"}}), std::vector<std::string>{"2 | [\"b\", 2]"});
}

// Each parameter is matched to a given one by its whole name, of any length: given names that
// differ from it in one character anywhere, or are one longer or shorter, are other parameters.
TEST(StatementCache, AParameterIsFoundByItsWholeName) {
  auto db = Database::open_in_memory();
  for (size_t n = 1; n <= 20; ++n) {
    std::string name(n, 'p');
    for (size_t i = 0; i < n; ++i) name[i] = static_cast<char>('a' + i % 26);
    Map near;
    for (size_t i = 0; i < n; ++i) {  // sorted before and after it
      for (char c : {'A', 'z'}) {
        std::string other = name;
        other[i] = c;
        if (other != name) near[other] = "near";
      }
    }
    near[name + "z"] = "longer";
    if (n > 1) near[name.substr(0, n - 1)] = "shorter";
    const std::string query = "RETURN $" + name + " AS v, $" + name + " = 'it' AS same";
    SCOPED_TRACE(name);
    EXPECT_EQ(code_of(*db, query, near), "Neo.ClientError.Statement.ParameterMissing");
    Map given = near;
    given[name] = "it";
    EXPECT_EQ(run_text(*db, query, given), std::vector<std::string>{"\"it\" | true"});
  }
}

TEST(StatementCache, SchemaMadeAfterTheFirstRunHolds) {
  auto db = Database::open_in_memory();
  const std::string create = "CREATE (:U {id: $id})";
  const std::string find = "MATCH (u:U {id: $id}) RETURN count(u) AS c";
  db->run(create, {{"id", 1}});
  EXPECT_EQ(run_text(*db, find, {{"id", 1}}), std::vector<std::string>{"1"});
  db->run("CREATE CONSTRAINT u_id FOR (u:U) REQUIRE u.id IS UNIQUE");
  EXPECT_EQ(code_of(*db, create, {{"id", 1}}), "Neo.ClientError.Schema.ConstraintValidationFailed");
  db->run(create, {{"id", 2}});
  // The look-up reads through the constraint's index now, and by label again once it is gone.
  EXPECT_EQ(run_text(*db, find, {{"id", 1}}), std::vector<std::string>{"1"});
  EXPECT_EQ(run_text(*db, find, {{"id", 2}}), std::vector<std::string>{"1"});
  db->run("DROP CONSTRAINT u_id");
  db->run(create, {{"id", 1}});
  EXPECT_EQ(run_text(*db, find, {{"id", 1}}), std::vector<std::string>{"2"});
  db->run("CREATE INDEX u_idx FOR (u:U) ON (u.id)");
  EXPECT_EQ(run_text(*db, find, {{"id", 1}}), std::vector<std::string>{"2"});
  EXPECT_EQ(run_text(*db, find, {{"id", 3}}), std::vector<std::string>{"0"});
}

TEST(StatementCache, AFailedRunLeavesNothingBehind) {
  auto db = Database::open_in_memory();
  // Refused by the parser or the binder: refused again, the same way.
  for (const std::string bad : {"MATCH (n) RETURN m", "RETRUN 1", "RETURN nofunction(1)"}) {
    EXPECT_EQ(code_of(*db, bad), "Neo.ClientError.Statement.SyntaxError") << bad;
    EXPECT_EQ(code_of(*db, bad), "Neo.ClientError.Statement.SyntaxError") << bad;
  }
  // Failing as it runs: the next run with good values works and the failed one wrote nothing.
  const std::string divide = "CREATE (n:D {q: 10 / $d}) RETURN n.q AS q";
  EXPECT_EQ(code_of(*db, divide, {{"d", 0}}), "Neo.ClientError.Statement.ArithmeticError");
  EXPECT_EQ(run_text(*db, divide, {{"d", 5}}), std::vector<std::string>{"2"});
  auto tx = db->begin();
  EXPECT_THROW(tx->run(divide, {{"d", 0}}), CypherError);
  EXPECT_FALSE(tx->is_open());
  auto again = db->begin();
  EXPECT_EQ(testing::rows_text(again->run(divide, {{"d", 2}})), std::vector<std::string>{"5"});
  again->commit();
  EXPECT_EQ(run_text(*db, "MATCH (n:D) RETURN n.q AS q ORDER BY q"), (std::vector<std::string>{"2", "5"}));
}

// A transaction running one statement over and over (a batch) keeps what the statement learnt
// of the graph between runs: what it matched and made, and names it did not find at first.
TEST(StatementCache, OneStatementRunAgainInATransactionSeesWhatItsRunsWrote) {
  auto db = Database::open_in_memory();
  // `late` and `Late` are unknown to the graph until a run that matches sets them.
  const std::string merge =
      "MERGE (n:F {id: $id}) ON MATCH SET n.late = $v, n:Late "
      "RETURN n.late AS late, n:Late AS tagged, exists((n)--()) AS linked";
  const std::string link = "MATCH (a:F {id: $a}), (b:F {id: $b}) MERGE (a)-[:L]->(b)";
  struct Run {
    std::string text;
    Map params;
    std::vector<std::string> rows;
  };
  const std::vector<Run> runs = {
      {merge, {{"id", "x"}, {"v", 1}}, {"null | false | false"}},
      {merge, {{"id", "y"}, {"v", 2}}, {"null | false | false"}},
      {merge, {{"id", "x"}, {"v", 3}}, {"3 | true | false"}},
      {merge, {{"id", "y"}, {"v", 4}}, {"4 | true | false"}},
      {link, {{"a", "x"}, {"b", "y"}}, {}},
      // After another statement: the first one is taken up afresh.
      {merge, {{"id", "x"}, {"v", 5}}, {"5 | true | true"}},
      {merge, {{"id", "z"}, {"v", 6}}, {"null | false | false"}},
  };
  auto tx = db->begin();
  for (const auto& run : runs) EXPECT_EQ(testing::rows_text(tx->run(run.text, run.params)), run.rows) << run.text;
  tx->commit();
  EXPECT_EQ(run_text(*db, "MATCH (n:F) RETURN n.id AS id, n.late AS late, labels(n) AS l ORDER BY id"),
            (std::vector<std::string>{"\"x\" | 5 | [\"F\", \"Late\"]", "\"y\" | 4 | [\"F\", \"Late\"]",
                                      "\"z\" | null | [\"F\"]"}));
}

std::shared_ptr<const ast::Statement> bound(const std::string& text) {
  auto st = parse_statement(text);
  bind_statement(*st, text);
  return std::shared_ptr<const ast::Statement>(std::move(st));
}

TEST(StatementCache, KeepsTheTextsAskedLatestWithinItsBound) {
  StatementCache cache(3);
  for (const char* t : {"RETURN 1", "RETURN 2", "RETURN 3"}) cache.insert(t, bound(t));
  ASSERT_NE(cache.find("RETURN 1"), nullptr);  // now the latest asked
  cache.insert("RETURN 4", bound("RETURN 4"));
  EXPECT_EQ(cache.find("RETURN 2"), nullptr);
  for (const char* t : {"RETURN 1", "RETURN 3", "RETURN 4"}) EXPECT_NE(cache.find(t), nullptr) << t;
  // A text put twice keeps its first statement.
  auto first = cache.find("RETURN 4");
  cache.insert("RETURN 4", bound("RETURN 4"));
  EXPECT_EQ(cache.find("RETURN 4"), first);
  for (int i = 0; i < 5000; ++i) {
    const std::string t = "RETURN " + std::to_string(i) + " AS x";
    cache.insert(t, bound(t));
  }
  EXPECT_EQ(cache.size(), 3u);

  // Long texts are bounded by their bytes: a one-off longer than a 64th of them is not kept,
  // and shorter ones make room for one another.
  StatementCache small(1000, 1024);
  const std::string one_off = "RETURN '" + std::string(200, 'a') + "' AS x";
  small.insert(one_off, bound(one_off));
  EXPECT_EQ(small.find(one_off), nullptr);
  for (int i = 0; i < 200; ++i) {
    const std::string t = "RETURN " + std::to_string(i) + " AS x";
    small.insert(t, bound(t));
  }
  EXPECT_LE(small.size(), 1024u / std::string("RETURN 0 AS x").size());
  EXPECT_NE(small.find("RETURN 199 AS x"), nullptr);
}

TEST(StatementCache, ManyDistinctTextsStillAnswerRight) {
  auto db = Database::open_in_memory();
  const std::string first = "RETURN $x + 1 AS y";
  EXPECT_EQ(run_text(*db, first, {{"x", 1}}), std::vector<std::string>{"2"});
  for (int i = 0; i < 3000; ++i)
    ASSERT_EQ(run_text(*db, "RETURN " + std::to_string(i) + " AS x"), std::vector<std::string>{std::to_string(i)});
  EXPECT_EQ(run_text(*db, first, {{"x", 41}}), std::vector<std::string>{"42"});
}

}  // namespace
}  // namespace velmora::graphd
