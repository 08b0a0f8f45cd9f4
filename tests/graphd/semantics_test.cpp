// Cypher semantics that are easy to get wrong: null logic, OPTIONAL MATCH rows, MERGE,
// aggregation, ordering across types, path uniqueness, property updates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "graph_fixture.h"

namespace velmora::graphd {
namespace {

using testing::run_text;

// One row of the table that TableOfCases walks. The setup and the query are each passed to a
// single run call, so a setup that needs several clauses has to hold them in one statement.
struct SemanticsCase {
  // Shown by SCOPED_TRACE when a check fails, so it should tell the case apart from its
  // neighbours.
  const char* name;
  const char* setup;  // may be empty
  const char* query;
  // One string per result row, with the columns joined by " | " and string values in double
  // quotes. The order of rows counts, because the whole vector is compared. An empty vector means
  // no row at all, which differs from one row holding "null", as an OPTIONAL MATCH without a match
  // gives.
  std::vector<std::string> expected;
};

// The table is built on the first call and lives until the program ends, so the reference stays
// valid. Where a query has no ORDER BY, its expected rows are listed in the order the engine
// yields them, so a change to scan or expansion order can fail a case whose set of rows is still
// right.
const std::vector<SemanticsCase>& cases() {
  // Some expected values need working out. Undirected [*] over two relationships between nodes 1
  // and 2 gives four paths: either one out, then the other back. In the MERGE with ON CREATE and
  // ON MATCH, the second row's SET lands on the node the first row made, so both rows read 1 | 1.
  // The OPTIONAL MATCHes off one node give 2 x 2 x 1 = 4 rows, the last factor being the row of
  // nulls. In the rand() case each of 200 rows counts 0, 1 or 2 matches, so equal counts
  // throughout are practically impossible unless one draw is reused.
  static const std::vector<SemanticsCase> k = {
      {"null logic",
       "",
       "RETURN null = null, null <> 1, 1 < null, NOT null, null AND false, null OR true, null IN [1], "
       "1 IN [null, 1], 2 IN [null, 1], [1, 2] = [1, null], [1, 2] = [3, null]",
       {"null | null | null | null | false | true | null | true | null | null | false"}},
      {"comparisons across types",
       "",
       "RETURN 1 = 1.0, 1 = '1', 'a' < 1, true < false, date('2024-01-01') < date('2024-01-02'), 1 < 2 < 3",
       {"true | false | null | false | true | true"}},
      {"WHERE drops rows whose predicate is null",
       "CREATE (:N {v: 1}), (:N {v: 'x'}), (:N)",
       "MATCH (n:N) WHERE n.v > 0 RETURN count(n)",
       {"1"}},
      {"OPTIONAL MATCH keeps the row when its own WHERE fails",
       "CREATE (:A {id: 1})-[:R]->(:B {v: 1})",
       "MATCH (a:A) OPTIONAL MATCH (a)-->(b) WHERE b.v = 2 RETURN a.id, b",
       {"1 | null"}},
      {"OPTIONAL MATCH gives one row per match",
       "CREATE (a:A {id: 1})-[:R]->(:B {v: 1}), (a)-[:R]->(:B {v: 2})",
       "MATCH (a:A) OPTIONAL MATCH (a)-->(b) RETURN a.id, b.v ORDER BY b.v",
       {"1 | 1", "1 | 2"}},
      {"OPTIONAL MATCH as the first clause on an empty graph",
       "",
       "OPTIONAL MATCH (n) RETURN n, count(*)",
       {"null | 1"}},
      {"MERGE sees its own writes",
       "",
       "UNWIND [1, 1, 2] AS x MERGE (n:M {id: x}) WITH count(*) AS rows MATCH (m:M) RETURN rows, count(m)",
       {"3 | 2"}},
      {"MERGE with ON CREATE and ON MATCH",
       "",
       "UNWIND [1, 1] AS x MERGE (n:M {id: x}) ON CREATE SET n.c = 1 ON MATCH SET n.m = coalesce(n.m, 0) + 1 "
       "RETURN n.c, n.m",
       {"1 | 1", "1 | 1"}},
      {"MERGE of a relationship makes at most one",
       "CREATE (:A {id: 1}), (:B {id: 2})",
       "MATCH (a:A), (b:B) MERGE (a)-[:R]->(b) MERGE (a)-[:R]->(b) WITH a MATCH (a)-[r]->() RETURN count(r)",
       {"1"}},
      {"undirected MERGE finds a relationship either way",
       "CREATE (:A {id: 1})<-[:R]-(:B {id: 2})",
       "MATCH (a:A), (b:B) MERGE (a)-[:R]-(b) WITH a MATCH (a)-[r]-() RETURN count(r)",
       {"1"}},
      {"aggregates over no rows",
       "",
       "MATCH (n:Nothing) RETURN count(n), count(*), sum(n.x), avg(n.x), collect(n), min(n.x)",
       {"0 | 0 | 0 | null | [] | null"}},
      {"grouped aggregation over no rows gives no rows", "", "MATCH (n:Nothing) RETURN n.x, count(*)", {}},
      {"grouping is by value, not by node",
       "CREATE (:P {c: 'a'}), (:P {c: 'a'}), (:P {c: 'b'})",
       "MATCH (p:P) RETURN p.c, count(*) ORDER BY p.c",
       {"\"a\" | 2", "\"b\" | 1"}},
      {"integers and floats group together",
       "",
       "UNWIND [1, 1.0, 2] AS x RETURN x, count(*) ORDER BY x",
       {"1 | 2", "2 | 1"}},
      {"ORDER BY across types, ascending",
       "",
       "UNWIND [2, 'b', null, true, 1.5, [1], date('2024-01-01'), {a: 1}] AS x RETURN x ORDER BY x",
       {"{a: 1}", "[1]", "date('2024-01-01')", "\"b\"", "true", "1.5", "2", "null"}},
      {"ORDER BY descending puts nulls first",
       "",
       "UNWIND [2, null, 'b', 1] AS x RETURN x ORDER BY x DESC",
       {"null", "2", "1", "\"b\""}},
      {"ties keep their order",
       "",
       "UNWIND [[1, 'x'], [0, 'y'], [1, 'z']] AS p RETURN p[1] ORDER BY p[0]",
       {"\"y\"", "\"x\"", "\"z\""}},
      {"variable length never reuses a relationship",
       "CREATE (a:V {id: 1})-[:E]->(b:V {id: 2})-[:E]->(a)",
       "MATCH p = (x:V {id: 1})-[:E*]->(y) RETURN length(p), y.id ORDER BY length(p)",
       {"1 | 2", "2 | 1"}},
      {"undirected variable length",
       "CREATE (a:V {id: 1})-[:E]->(b:V {id: 2})-[:E]->(a)",
       "MATCH p = (x:V {id: 1})-[*]-(y) RETURN length(p), y.id ORDER BY length(p), y.id",
       {"1 | 2", "1 | 2", "2 | 1", "2 | 1"}},
      {"variable length with zero hops",
       "CREATE (:V {id: 1})-[:E]->(:V {id: 2})",
       "MATCH (x:V {id: 1})-[:E*0..1]->(y) RETURN y.id ORDER BY y.id",
       {"1", "2"}},
      {"a variable repeated inside one pattern closes a cycle",
       "CREATE (a:V {id: 1})-[:E]->(b:V {id: 2})-[:E]->(a)",
       "MATCH (a:V)-[:E]->(b)-[:E]->(a) RETURN a.id, b.id ORDER BY a.id",
       {"1 | 2", "2 | 1"}},
      {"a node repeated across the parts of CREATE is made once",
       "",
       "CREATE (a:C)-[:R]->(:D), (a)-[:S]->(:D) WITH a MATCH (a)-->(d) RETURN count(DISTINCT a), count(d)",
       {"1 | 2"}},
      {"relationships are distinct across pattern parts",
       "CREATE (:V {id: 1})-[:E]->(:V {id: 2})",
       "MATCH (a)-[r1]->(b), (c)-[r2]->(d) RETURN count(*)",
       {"0"}},
      {"SET += removes keys whose value is null",
       "CREATE (:S {a: 1, b: 2})",
       "MATCH (s:S) SET s += {a: null, c: 3} RETURN s.a, s.b, s.c, keys(s)",
       {"null | 2 | 3 | [\"b\", \"c\"]"}},
      {"SET = replaces every property",
       "CREATE (:S {a: 1, b: 2})",
       "MATCH (s:S) SET s = {z: 1} RETURN keys(s)",
       {"[\"z\"]"}},
      {"SET to null removes", "CREATE (:S {a: 1, b: 2})", "MATCH (s:S) SET s.a = null RETURN keys(s)", {"[\"b\"]"}},
      {"SET on a null variable does nothing",
       "",
       "OPTIONAL MATCH (n:Nope) SET n.x = 1, n:L REMOVE n.y DETACH DELETE n RETURN n",
       {"null"}},
      {"labels added and removed",
       "CREATE (:S {a: 1})",
       "MATCH (s:S) SET s:T:U REMOVE s:S RETURN labels(s), s:T, s:S",
       {"[\"T\", \"U\"] | true | false"}},
      {"more labels than a node keeps in place",
       "CREATE (:A:B:C {a: 1})",
       "MATCH (n:A) SET n:D:E REMOVE n:B, n:A WITH n MATCH (m:E) RETURN labels(m), m:C, m:A, m:D",
       {"[\"C\", \"D\", \"E\"] | true | false | true"}},
      {"DISTINCT treats 1 and 1.0 as the same",
       "",
       "UNWIND [1, 1.0, 2, null, null] AS x RETURN DISTINCT x",
       {"1", "2", "null"}},
      // Rows that repeat what a match or a DISTINCT reads: the answers must not change when
      // the repeat is recognised and the earlier work handed on.
      {"a match repeated for the same outer node is found again each time",
       "CREATE (a:A {id: 1})-[:R]->(:B {v: 1}), (a)-[:R]->(:B {v: 2})",
       "MATCH (a:A) UNWIND [1, 2, 3] AS k OPTIONAL MATCH (a)-->(b) RETURN k, b.v",
       {"1 | 1", "1 | 2", "2 | 1", "2 | 2", "3 | 1", "3 | 2"}},
      {"a match whose WHERE reads an outer variable follows it",
       "CREATE (a:A {id: 1})-[:R]->(:B {v: 1}), (a)-[:R]->(:B {v: 2})",
       "MATCH (a:A) UNWIND [1, 1, 2, 3, 1] AS k OPTIONAL MATCH (a)-->(b) WHERE b.v = k RETURN k, b.v",
       {"1 | 1", "1 | 1", "2 | 2", "3 | null", "1 | 1"}},
      {"a match whose properties read an outer variable follows it",
       "CREATE (:B {v: 1}), (:B {v: 2})",
       "UNWIND [1, 1, 2, 3, 3] AS k OPTIONAL MATCH (b:B {v: k}) RETURN k, b.v",
       {"1 | 1", "1 | 1", "2 | 2", "3 | null", "3 | null"}},
      {"a match whose WHERE draws rand() is asked again for every row",
       "CREATE (a:A {id: 1})-[:R]->(:B {v: 1}), (a)-[:R]->(:B {v: 2})",
       "MATCH (a:A) UNWIND range(1, 200) AS k OPTIONAL MATCH (a)-->(b) WHERE rand() < 0.5 "
       "WITH k, count(b) AS n RETURN count(DISTINCT n) > 1",
       {"true"}},
      {"an optional match without matches repeats its row of nulls",
       "CREATE (:A {id: 1})",
       "MATCH (a:A) UNWIND [1, 2] AS k OPTIONAL MATCH (a)-->(b) RETURN k, b",
       {"1 | null", "2 | null"}},
      {"DISTINCT of a property counts values, not the nodes that hold them",
       "CREATE (:F {id: 'x'})-[:R]->(:F {id: 'x'})-[:R]->(:F {id: 'y'})",
       "MATCH (f:F) UNWIND [1, 2] AS k WITH f, k ORDER BY k RETURN collect(DISTINCT f.id), count(DISTINCT f), "
       "count(*)",
       {"[\"x\", \"y\"] | 3 | 6"}},
      {"DISTINCT of relationships",
       "CREATE (:F {id: 'x'})-[:R]->(:F {id: 'x'})-[:R]->(:F {id: 'y'})",
       "MATCH ()-[r]->() UNWIND [1, 2] AS k WITH r, k ORDER BY k RETURN count(DISTINCT r), count(*)",
       {"2 | 4"}},
      {"OPTIONAL MATCHes off one node collected with DISTINCT",
       "CREATE (i:I {id: 'i'}), (i)-[:F]->(:X {id: 'f1'}), (i)-[:F]->(:X {id: 'f2'}), (i)-[:H]->(:Y {id: 'h1'}), "
       "(i)-[:H]->(:Y {id: 'h2'})",
       "MATCH (i:I) OPTIONAL MATCH (i)-[:F]->(f) OPTIONAL MATCH (i)-[:H]->(h) OPTIONAL MATCH (i)-[:C]->(c) "
       "RETURN collect(DISTINCT f.id), collect(DISTINCT h.id), collect(DISTINCT c.id), count(DISTINCT f), "
       "count(DISTINCT h.id), count(*)",
       {"[\"f1\", \"f2\"] | [\"h1\", \"h2\"] | [] | 2 | 2 | 4"}},
      {"WITH ... LIMIT", "", "UNWIND range(1, 5) AS x WITH x LIMIT 2 RETURN collect(x)", {"[1, 2]"}},
      {"SKIP", "", "UNWIND range(1, 5) AS x RETURN x SKIP 3", {"4", "5"}},
      {"MATCH followed by SKIP and LIMIT",
       "CREATE (:N {v: 'a'}), (:N {v: 'b'})",
       "UNWIND range(1, 5) AS x MATCH (n:N) RETURN x, n.v SKIP 1 LIMIT 2",
       {"1 | \"b\"", "2 | \"a\""}},
      {"ORDER BY a variable that is not returned",
       "CREATE (:O {k: 2, v: 'b'}), (:O {k: 1, v: 'a'})",
       "MATCH (o:O) RETURN o.v AS v ORDER BY o.k",
       {"\"a\"", "\"b\""}},
      {"FOREACH over an empty CASE list does nothing",
       "",
       "OPTIONAL MATCH (n:Nope) FOREACH (_ IN CASE WHEN n IS NOT NULL THEN [1] ELSE [] END | CREATE (:Made)) "
       "WITH 1 AS one MATCH (m:Made) RETURN count(m)",
       {"0"}},
      {"FOREACH creates once per element",
       "",
       "FOREACH (x IN [1, 2, 3] | MERGE (:F {v: x})) WITH 1 AS one MATCH (f:F) RETURN sum(f.v)",
       {"6"}},
      {"one datetime() per statement",
       "",
       "UNWIND range(1, 500) AS x WITH collect(datetime()) AS ds RETURN size(ds), all(d IN ds WHERE d = ds[0])",
       {"500 | true"}},
      {"back-quoted names",
       "CREATE (`my node`:`Odd Label` {`a b`: 1})",
       "MATCH (`my node`:`Odd Label`) RETURN `my node`.`a b`, labels(`my node`)",
       {"1 | [\"Odd Label\"]"}},
      {"keywords as variable names",
       "",
       "CREATE (start:K)-[type:T]->(end:K) WITH start, end, type RETURN count(start), count(end), count(type)",
       {"1 | 1 | 1"}},
      {"string and number functions",
       "",
       "RETURN toString(1.0), toString(0.1), toInteger('42'), toFloat('2.5'), toUpper('ab'), trim('  x  '), "
       "size('h\u00e9llo'), toString(1e20), toInteger('x'), toUpper('\u00e9t\u00e9'), round(-2.55, 1)",
       {"\"1.0\" | \"0.1\" | 42 | 2.5 | \"AB\" | \"x\" | 5 | \"1.0E20\" | null | \"\u00c9T\u00c9\" | -2.6"}},
      {"arithmetic", "", "RETURN 7 / 2, 7 / 2.0, 7 % 3, 2 ^ 3, -7 / 2, 'a' + 1", {"3 | 3.5 | 1 | 8.0 | -3 | \"a1\""}},
      {"CASE forms",
       "",
       "RETURN CASE 2 WHEN 1 THEN 'one' WHEN 2 THEN 'two' ELSE 'many' END, CASE WHEN false THEN 1 END",
       {"\"two\" | null"}},
      {"reduce, slices and randomUUID",
       "",
       "WITH [1, 2, 3, 4] AS l RETURN reduce(acc = 0, x IN l | acc + x), l[1..3], l[..-1], l[2..], l[5..9], "
       "size(randomUUID())",
       {"10 | [2, 3] | [1, 2, 3] | [3, 4] | [] | 36"}},
      {"list comprehension inside an aggregating item",
       "CREATE (:P {c: 'a'}), (:P {c: 'b'})",
       "MATCH (p:P) RETURN [x IN collect(p.c) WHERE x <> 'a' | x + '!'] AS l",
       {"[\"b!\"]"}},
      {"map projection",
       "CREATE (:M {a: 1, b: 2})",
       "MATCH (m:M) WITH m, 3 AS c RETURN m {.a, .missing, c, d: m.b * 2}, m {.*}",
       {"{a: 1, c: 3, d: 4, missing: null} | {a: 1, b: 2}"}},
      {"UNION removes duplicate rows, UNION ALL keeps them",
       "CREATE (:A {v: 1}), (:B {v: 1}), (:B {v: 2})",
       "MATCH (a:A) RETURN a.v AS v UNION MATCH (b:B) RETURN b.v AS v",
       {"1", "2"}},
      {"UNION ALL",
       "CREATE (:A {v: 1}), (:B {v: 1})",
       "MATCH (a:A) RETURN a.v AS v UNION ALL MATCH (b:B) RETURN b.v AS v",
       {"1", "1"}},
      {"nested property access on maps",
       "",
       "WITH {start: {_id: 7}} AS row RETURN row.start._id, row['start']",
       {"7 | {_id: 7}"}},
      {"temporal values and their text",
       "",
       "RETURN toString(datetime('2024-01-20T10:30:45.123Z')), toString(date('2024-01-20')), "
       "toString(localdatetime('2024-01-20T10:30')), datetime('2024-01-20T10:30:45+01:00') = "
       "datetime('2024-01-20T09:30:45Z')",
       {"\"2024-01-20T10:30:45.123Z\" | \"2024-01-20\" | \"2024-01-20T10:30\" | true"}},
      {"a map literal that repeats a key keeps its last value; a null one sets nothing",
       "",
       "CREATE (n:N {b: 1, a: 2, b: 3, c: null}) RETURN n.a, n.b, size(keys(n))",
       {"2 | 3 | 2"}},
      {"MERGE finds a node whatever the order of its map's keys",
       "CREATE (:N {a: 1, b: 2})",
       "MERGE (n:N {b: 2, a: 1}) WITH n MATCH (m:N) RETURN n.a, count(m)",
       {"1 | 1"}},
      {"writing clauses alone, FOREACH among them",
       "CREATE (a:W {v: 1}) FOREACH (x IN [1, 2] | CREATE (:W {v: x + 1})) "
       "MERGE (b:W {v: 9}) SET b.w = a.v",
       "MATCH (w:W) RETURN w.v, w.w ORDER BY w.v",
       {"1 | null", "2 | null", "3 | null", "9 | 1"}},
      {"function arguments read where they are",
       "",
       "WITH 'ab' AS s UNWIND [1, 2] AS i RETURN coalesce(null, s), substring(s, i - 1, [x IN [1] | size(s)][0]), "
       "left('xyz', i)",
       {"\"ab\" | \"ab\" | \"x\"", "\"ab\" | \"b\" | \"xy\""}},
      {"CREATE INDEX IF NOT EXISTS is idempotent",
       "CREATE INDEX f_id IF NOT EXISTS FOR (f:Finding) ON (f.id)",
       "CREATE INDEX f_id IF NOT EXISTS FOR (f:Finding) ON (f.id)",
       {}},
  };
  return k;
}

// Each case gets a new in-memory database, so labels such as :A or :N can recur in the table
// without one case seeing another's nodes.
TEST(GraphSemantics, TableOfCases) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto db = Database::open_in_memory();
    // Tests the first character: an empty setup runs nothing and the query meets an empty graph.
    if (*c.setup) db->run(c.setup);
    // Declared outside the assertion because the macro runs its statement in a scope of its own,
    // while the comparison below still needs the rows.
    std::vector<std::string> got;
    // A query that throws ends the whole test here, leaving later cases unrun. A wrong answer is
    // only recorded by the EXPECT_EQ below, and the loop goes on.
    ASSERT_NO_THROW(got = run_text(*db, c.query)) << c.query;
    EXPECT_EQ(got, c.expected);
  }
}

// Neo4j 5's default zone is UTC whatever the machine's: TZ changes neither the reading of
// zone-less text nor the zone of datetime().
TEST(GraphSemantics, ZonelessTextIsReadInUtcWhateverTheMachinesZone) {
  // The pointer leads into the environment, which setenv may change, so the text is copied before
  // TZ is touched. Afterwards the pointer serves only to tell whether TZ was set at all.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  // Berlin is one hour ahead of UTC in January and two in July. Reading either text in the
  // machine's zone would therefore shift it, and trying both seasons also catches a fixed offset
  // applied all year.
  setenv("TZ", "Europe/Berlin", 1);
  // The C library keeps its own copy of the zone, and tzset makes it read TZ again. The database
  // is opened only after this, so anything it takes from the zone at opening would be Berlin's.
  tzset();
  auto db = Database::open_in_memory();
  // The five columns cover a winter and a summer text without a zone, equality with the same text
  // marked Z, the offset of the current time, and a localdatetime turned into a datetime. The rows
  // are kept and compared only once the zone is back.
  auto got = run_text(*db,
                      "RETURN toString(datetime('2024-01-20T10:30:45')), toString(datetime('2024-07-20T10:30:00')), "
                      "datetime('2024-01-20T10:30:45') = datetime('2024-01-20T10:30:45Z'), "
                      "datetime().offsetSeconds, toString(datetime(localdatetime('2024-01-20T10:30')))");
  // An unset TZ and an empty one are different states, so a variable that was absent is removed
  // again rather than set to the empty copy.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // Needed a second time so that the C library drops Berlin for the tests that follow in this
  // process.
  tzset();
  // Seconds that are zero are left out of the text: 10:30:00 in July comes back as 10:30Z, while
  // 10:30:45 keeps its seconds. The offset of 0 shows that datetime() itself is in UTC.
  EXPECT_EQ(got, std::vector<std::string>{
                     "\"2024-01-20T10:30:45Z\" | \"2024-07-20T10:30Z\" | true | 0 | \"2024-01-20T10:30Z\""});
}

// Runs one list of queries against the same data without and with an index on k. Both passes share
// a single expected answer, so an index may change how nodes are found but not which ones.
TEST(GraphSemantics, IndexedLookupsAgreeWithScans) {
  // The key 1.0 has to find both the integer 1 and the float 1.0. A null key finds nothing, not
  // even the node without k. In the last query the key is a division by zero behind a false
  // condition: working the key out early for an index look-up would raise an error where a scan
  // gives no rows.
  const std::vector<std::pair<const char*, std::vector<std::string>>> queries = {
      {"MATCH (n:I {k: 1.0}) RETURN n.v ORDER BY n.v", {"\"int\"", "\"one\""}},
      {"MATCH (n:I) WHERE n.k = 1 AND n.v <> 'one' RETURN n.v", {"\"int\""}},
      {"MATCH (n:I) WHERE 'a' = n.k RETURN n.v", {"\"text\""}},
      {"MATCH (n:I) WHERE n.k = null RETURN n.v", {}},
      {"MATCH (m:I {v: 'text'}) MATCH (n:I) WHERE n.k = m.k RETURN n.v", {"\"text\""}},
      {"OPTIONAL MATCH (n:I) WHERE n.k = 'zzz' RETURN n", {"null"}},
      {"MATCH (n:I) WHERE false AND n.k = 1 / 0 RETURN n", {}},
  };
  for (bool indexed : {false, true}) {
    auto db = Database::open_in_memory();
    // The index is made before the nodes, so it is filled by the CREATE that follows rather than
    // from existing data.
    if (indexed) db->run("CREATE INDEX i_k FOR (n:I) ON (n.k)");
    // The fourth node has no k, so it must not turn up in any look-up by k, whether by equality
    // with a value or with null.
    db->run("CREATE (:I {k: 1, v: 'int'}), (:I {k: 1.0, v: 'one'}), (:I {k: 'a', v: 'text'}), (:I {v: 'none'})");
    for (const auto& [q, expected] : queries) {
      SCOPED_TRACE(std::string(q) + (indexed ? " (indexed)" : ""));
      EXPECT_EQ(run_text(*db, q), expected);
    }
  }
}

// The `id` index keeps one node a value in place and several on the side: looking a value up,
// with a label and without, must follow its nodes as they come, go, change and are rolled back.
TEST(GraphSemantics, AnIndexedValueFollowsTheNodesThatHoldIt) {
  // One write and the state expected after it. The steps build on one another in a single
  // database, so moving or removing one changes what the later ones should find.
  struct Step {
    std::string write;
    // When true the write is undone, and the two lists must equal those of the step before.
    bool rolled_back;
    // Names of the nodes whose id equals 1, sorted: first those labelled :S, then those found
    // without naming a label. The second list includes the first.
    std::vector<std::string> labeled, anywhere;
  };
  // The second step brings the holders of 1 to four: a, b, c with 1.0, and u without a label.
  // Deleting b, moving a to 2 and removing c's id leaves u alone, so the labelled list shrinks to
  // nothing before a returns. Later u gains the label and a loses it, which changes the first list
  // but not the second. The last step deletes both holders and is rolled back, so both must be
  // found again.
  const std::vector<Step> steps = {
      {"CREATE (:S {id: 1, n: 'a'})", false, {"a"}, {"a"}},
      {"CREATE (:S {id: 1, n: 'b'}), (:S {id: 1.0, n: 'c'}), ({id: 1, n: 'u'})",
       false,
       {"a", "b", "c"},
       {"a", "b", "c", "u"}},
      {"MATCH (n:S {n: 'b'}) DELETE n", false, {"a", "c"}, {"a", "c", "u"}},
      {"MATCH (n:S {n: 'a'}) SET n.id = 2", false, {"c"}, {"c", "u"}},
      {"MATCH (n:S {n: 'c'}) REMOVE n.id", false, {}, {"u"}},
      {"MATCH (n:S {n: 'a'}) SET n.id = 1", false, {"a"}, {"a", "u"}},
      {"MATCH (n {n: 'u'}) SET n:S", false, {"a", "u"}, {"a", "u"}},
      {"MATCH (n:S {n: 'a'}) REMOVE n:S", false, {"u"}, {"a", "u"}},
      {"MATCH (n {id: 1}) DETACH DELETE n", true, {"u"}, {"a", "u"}},
  };
  auto db = Database::open_in_memory();
  // Takes the raw string of the first column, so the names come without the quotes run_text puts
  // around them. It needs a query whose first column is a string in every row.
  auto names = [&](const std::string& query) {
    std::vector<std::string> out;
    for (const auto& row : db->run(query).rows) out.push_back(row[0].as_string());
    return out;
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.write);
    // An explicit transaction lets both kinds of step share one path. It is closed before the
    // look-ups, which run on the database itself and so see only what was committed or restored.
    auto tx = db->begin();
    tx->run(step.write);
    if (step.rolled_back)
      tx->rollback();
    else
      tx->commit();
    EXPECT_EQ(names("MATCH (n:S {id: 1}) RETURN n.n ORDER BY n.n"), step.labeled);
    EXPECT_EQ(names("MATCH (n {id: 1}) RETURN n.n ORDER BY n.n"), step.anywhere);
  }
}

// Covers both ways of breaking a uniqueness constraint, creating a node with a taken value and
// changing an existing node to one, and checks that a refused statement leaves nothing behind.
TEST(GraphSemantics, UniquenessConstraintIsEnforcedAndIndexUsed) {
  auto db = Database::open_in_memory();
  db->run("CREATE CONSTRAINT f_id IF NOT EXISTS FOR (f:Finding) REQUIRE f.id IS UNIQUE");
  // The same statement again must be accepted and do nothing; the single row of SHOW CONSTRAINTS
  // below confirms that no second constraint was made.
  db->run("CREATE CONSTRAINT f_id IF NOT EXISTS FOR (f:Finding) REQUIRE f.id IS UNIQUE");
  db->run("UNWIND range(1, 100) AS x CREATE (:Finding {id: 'f' + x})");
  EXPECT_EQ(run_text(*db, "MATCH (f:Finding {id: 'f42'}) RETURN f.id"), std::vector<std::string>{"\"f42\""});
  EXPECT_THROW(db->run("CREATE (:Finding {id: 'f7'})"), CypherError);
  // Node f8 exists and f9 is held by another node, so the SET collides although no node is added.
  EXPECT_THROW(db->run("MATCH (f:Finding {id: 'f8'}) SET f.id = 'f9'"), CypherError);
  // A node without the label, or without the property, is not constrained.
  EXPECT_NO_THROW(db->run("CREATE (:Other {id: 'f7'}), (:Finding)"));
  // The 100 nodes of the UNWIND plus the one :Finding without an id. The refused CREATE of f7
  // would have made it 102.
  EXPECT_EQ(run_text(*db, "MATCH (f:Finding) RETURN count(f)"), std::vector<std::string>{"101"});
  auto shown = run_text(*db, "SHOW CONSTRAINTS");
  // Stops the test unless there is exactly one row, because the next line reads shown[0].
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].find("\"f_id\""), std::string::npos);
}

// A node is created with its whole property map at once: repeated keys, null values, indexed
// and constrained keys, and a rollback that must take the node out of every index it entered.
TEST(GraphSemantics, ANodeIsCreatedWithItsWholeMapAndUndoneWhole) {
  auto db = Database::open_in_memory();
  db->run("CREATE CONSTRAINT k_id FOR (k:K) REQUIRE k.id IS UNIQUE");
  db->run("CREATE INDEX k_name FOR (k:K) ON (k.name)");
  // The id appears twice and gone is null. The later id wins in the earlier one's place, and the
  // null key is not stored, which leaves id, name and z.
  auto r = db->run("CREATE (k:K {id: 1, name: 'a', gone: null, id: 2, z: [1, 2]}) RETURN keys(k), k.id");
  EXPECT_EQ(testing::rows_text(r), std::vector<std::string>{R"(["id", "name", "z"] | 2)"});
  // Counts the properties stored, not the entries written in the map: five entries with one repeat
  // and one null make 3.
  EXPECT_EQ(r.summary.counters.properties_set, 3);
  // Created by MERGE, then given more properties in the same statement, one reading another.
  db->run("MERGE (k:K {id: 3}) ON CREATE SET k.name = 'c', k.twice = k.id * 2 SET k.seen = k.twice + 1");
  // This node has no label, so it is outside the constraint and the index on :K and is looked up
  // by id alone.
  db->run("CREATE ({id: 'loose', other: null})");
  // The look-up of id 1 must count 0: the value that was overwritten inside the map may not linger
  // in an index. The merged node has twice = 3 * 2 = 6 and seen = 6 + 1 = 7, so each SET item
  // reads what the ones before it wrote.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"MATCH (k:K {id: 2}) RETURN k.name", {R"("a")"}},
      {"MATCH (k:K {name: 'a'}) RETURN k.id", {"2"}},
      {"MATCH (k:K {id: 1}) RETURN count(k)", {"0"}},
      {"MATCH (k:K {id: 3}) RETURN k.name, k.twice, k.seen", {R"("c" | 6 | 7)"}},
      {"MATCH (n {id: 'loose'}) RETURN keys(n)", {R"(["id"])"}},
  };
  for (const auto& [query, rows] : cases) EXPECT_EQ(run_text(*db, query), rows) << query;
  // The second node breaks the constraint: the statement goes, the first node with it.
  EXPECT_THROW(db->run("CREATE (:K {id: 9, name: 'x'}), (:K {id: 2, name: 'y'})"), CypherError);
  auto tx = db->begin();
  tx->run("CREATE (:K {id: 10, name: 'b'})");
  tx->rollback();
  // x and y come from the statement that broke the constraint, b from the rolled-back transaction.
  // Searching by name and then by id checks that each node has left both the index and the
  // constraint's key.
  for (const std::string name : {"x", "y", "b"})
    EXPECT_EQ(run_text(*db, "MATCH (k:K {name: $n}) RETURN count(k)", {{"n", name}}), std::vector<std::string>{"0"});
  // The loop variable is int64_t so that the parameter is built from a 64-bit integer, not from
  // the int of the list.
  for (int64_t id : {9, 10})
    EXPECT_EQ(run_text(*db, "MATCH (k:K {id: $id}) RETURN count(k)", {{"id", id}}), std::vector<std::string>{"0"});
  // What is left is the node with id 2 and the merged one with id 3.
  EXPECT_EQ(run_text(*db, "MATCH (k:K) RETURN count(k)"), std::vector<std::string>{"2"});
}

// A transaction's undo log and id lists keep their room for the next writer: what one leaves
// behind (committed, rolled back, failed, or too large to keep) never leaks into the next.
TEST(GraphSemantics, TransactionsAfterOneAnotherShareNoChanges) {
  // Large, rolled-back, failed and committed transactions follow one another on one database. The
  // order matters: each reuses ids that the one before should have given up, so a leftover change
  // would show as a constraint error or a wrong value.
  auto db = Database::open_in_memory();
  db->run("CREATE CONSTRAINT t_id FOR (t:T) REQUIRE t.id IS UNIQUE");
  // One statement creating 20000 nodes makes a large set of changes before the small transactions
  // start. These nodes are counted again at the end to show that no later rollback reached them.
  db->run("UNWIND range(1, 20000) AS i CREATE (:Big {i: i})");
  auto tx = db->begin();
  tx->run("UNWIND range(1, 3000) AS i CREATE (:T {id: i})");
  tx->rollback();
  tx = db->begin();
  // Ids 1 to 5 were among the 3000 just rolled back. Creating them again succeeds only if the
  // rollback also freed them in the uniqueness constraint.
  tx->run("UNWIND range(1, 5) AS i CREATE (:T {id: i})");
  // A failed statement closes the whole transaction, not just itself, so the five nodes created
  // above go too and the next transaction must be able to make them afresh.
  EXPECT_THROW(tx->run("CREATE (:T {id: 1})"), CypherError);
  EXPECT_FALSE(tx->is_open());
  tx = db->begin();
  // Nothing with these ids exists by now, so every MERGE creates, and v becomes 10 to 50.
  tx->run("UNWIND range(1, 5) AS i MERGE (t:T {id: i}) SET t.v = i * 10");
  // Deletes a node made earlier in the same transaction; after the commit only ids 1 to 4 may
  // remain.
  tx->run("MATCH (t:T {id: 5}) DELETE t");
  tx->commit();
  tx = db->begin();
  // Overwrites a committed value and then rolls back, so node 1 must read 10 again below, not -1.
  tx->run("MATCH (t:T {id: 1}) SET t.v = -1");
  tx->rollback();
  EXPECT_EQ(run_text(*db, "MATCH (t:T) RETURN t.id, t.v ORDER BY t.id"),
            (std::vector<std::string>{"1 | 10", "2 | 20", "3 | 30", "4 | 40"}));
  // The sum of 1 to 20000 is 20000 * 20001 / 2 = 200010000, so the sum reveals a changed value
  // that the count alone would miss.
  EXPECT_EQ(run_text(*db, "MATCH (b:Big) RETURN count(b), sum(b.i)"), std::vector<std::string>{"20000 | 200010000"});
}

// A SET right after a MERGE that creates is taken in as the node is made: whatever its items,
// the node, its key order, the counters and the errors are those of the SET applied after the
// MERGE (kept apart here by a WITH between them), for a node created and one matched.
TEST(GraphSemantics, ASetTakenInByACreatingMergeActsAsTheSetAfterIt) {
  // Each entry is the item list of one SET. Among them are keys set and then cleared, keys set
  // twice, changes to the id the MERGE looks for, items that read earlier items, values computed
  // from parameters, and maps given as values.
  const std::vector<std::string> tails = {
      "n.a = 1, n.b = $p, n.a = null, n.c = 'c'",
      "n.id = 'other', n.a = 1",
      "n.id = null, n.x = [1, 2], n.x = [3]",
      "n.t = datetime($ts), n.s = toString($i) + 'x', n.f = -$f",
      "n.a = 1, n.a = 1, n.gone = null",
      "n.b = n.id, n.c = n.b + '!'",
      "n.m = {a: 1}",
      "n.a = 1, n.m = $bad",
      "n.a = null, n.b = $p, n.c = null, n.d = 1.5",
      "n.a = $p, n.a = $i, n.b = 'lit', n.b = $f, n.id = $p",
  };
  // One map serves every tail, so each run also gets parameters its query does not mention.
  const Map params = {{"id", "k1"},      {"p", "pee"}, {"ts", "2024-01-20T10:30:45Z"},
                      {"i", int64_t{7}}, {"f", 1.5},   {"bad", Map{{"x", int64_t{1}}}}};
  // Turns one run into a single text: the count of properties set or the error message, followed
  // by every :F node. Comparing two such texts compares everything at once.
  auto outcome = [&](Database& db, const std::string& query) {
    std::string text;
    try {
      auto r = db.run(query, params);
      text = "set " + std::to_string(r.summary.counters.properties_set);
    } catch (const CypherError& e) {
      text = std::string("error ") + e.what();
    }
    // Read after success and failure alike, so what an error leaves in the graph is compared too.
    // keys(n) shows the key order and properties(n) the values.
    for (const auto& row : run_text(db, "MATCH (n:F) RETURN keys(n), properties(n)")) text += " / " + row;
    return text;
  };
  for (const auto& tail : tails) {
    // Each form gets its own database, since both merge the same id and would otherwise find each
    // other's node.
    auto folded = Database::open_in_memory(), apart = Database::open_in_memory();
    // Both rounds use the same two databases. Where a tail changes n.id, the second round does not
    // find k1 and makes another node; the two forms must agree on that as well.
    for (int round = 0; round < 2; ++round)  // created, then matched
      EXPECT_EQ(outcome(*folded, "MERGE (n:F {id: $id}) SET " + tail),
                outcome(*apart, "MERGE (n:F {id: $id}) WITH n SET " + tail))
          << tail << " round " << round;
  }
}

// A MERGE that finds no node has its index take the new one in where the look-up ended: each
// batch of MERGEs, run in one transaction, must leave every node found through every index of
// its labels by the value it ended up with, and only by that, as a scan finds it.
TEST(GraphSemantics, AMergeIndexesTheNodeItMakesByTheValueItEndsWith) {
  // A MERGE text and the ids it is run with, one after another, in the same transaction.
  struct Case {
    const char* merge;
    std::vector<Value> ids;
  };
  std::vector<Value> many;  // enough to grow the index's table while the batch runs
  // Every third value is an integer and the others are strings such as "k1", so 100 integers and
  // 200 strings share the index.
  for (int64_t i = 0; i < 300; ++i) many.emplace_back(i % 3 == 0 ? Value(i) : Value("k" + std::to_string(i)));
  // When the SET moves the id, the node must be found under 'moved' and not under the value the
  // MERGE looked for: the runs with first, x and y each make one, so three nodes end up sharing
  // that id. In the fifth case 1 and 1.0 are equal, so the second run finds the first one's node.
  // The UNWIND case repeats a value within one statement as well as across runs.
  const std::vector<Case> cases = {
      {"MERGE (n:A {id: $id}) SET n.v = 1", many},
      {"MERGE (n:A:B {id: $id}) SET n.v = 1", {Value("x"), Value("y"), Value("x"), Value(int64_t{1})}},
      {"MERGE (n:A {id: $id}) SET n.id = 'moved', n.v = 1", {Value("x"), Value("moved"), Value("y")}},
      {"MERGE (n:A {id: $id}) SET n.id = null", {Value("x"), Value("x")}},
      {"MERGE (n:A {id: $id})", {Value(int64_t{1}), Value(1.0), Value(int64_t{2}), Value(2.5)}},
      {"UNWIND [$id, $id, 'z'] AS x MERGE (n:A:B {id: x})", {Value("x"), Value("z")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.merge);
    auto db = Database::open_in_memory();
    auto tx = db->begin();
    // The first run plans the match; the ones after it start from the plan kept.
    tx->run(c.merge, {{"id", "first"}});
    for (const auto& id : c.ids) tx->run(c.merge, {{"id", id}});
    tx->commit();
    // Nodes made as :A:B must be found through either label. For cases that make only :A nodes,
    // the pass for B has no rows to check.
    for (const char* label : {"A", "B"}) {
      const std::string l = label;
      // Each row is the text of one id, with strings already in quotes, so it can be put into the
      // next two queries as a literal.
      for (const auto& row : run_text(*db, "MATCH (n:" + l + ") WHERE n.id IS NOT NULL RETURN DISTINCT n.id")) {
        // The comparison sits inside the sum rather than in the pattern or a WHERE, so every node
        // with the label is visited and no look-up by id can answer it.
        const std::string by_scan = "MATCH (n:" + l + ") RETURN sum(CASE WHEN n.id = " + row + " THEN 1 ELSE 0 END)";
        const std::string by_index = "MATCH (n:" + l + " {id: " + row + "}) RETURN count(n)";
        // Fewer nodes by look-up than by scan means an entry is missing; more means a node is
        // still listed under a value it no longer has.
        EXPECT_EQ(run_text(*db, by_index), run_text(*db, by_scan)) << row;
      }
    }
  }
}

// The node a statement makes stands in its row for that node alone, whether the statement is
// one of a batch that makes a node each time, makes several, or hands its rows on.
TEST(GraphSemantics, EachNodeAStatementMakesStaysItsOwn) {
  // A query run three times in one transaction with $i = 0, 1 and 2, of which only the last result
  // is compared.
  struct Case {
    const char* query;
    std::vector<std::string> expected;  // of the third run in the transaction
  };
  // In the third run $i is 2. The first case also expects internal id 2: ids count from 0 in the
  // new database and each run makes one node. The UNWIND case makes 2 and 12. In the last case the
  // collected list holds just this run's node, while the MATCH after it sees all three made so far
  // in the open transaction.
  const std::vector<Case> cases = {
      {"MERGE (f:F {id: $i}) SET f.i = $i RETURN f.i, id(f)", {"2 | 2"}},
      {"MERGE (f:F {id: $i}) SET f.i = $i WITH f MERGE (g:G {id: $i}) RETURN f.i, g.id, f = g", {"2 | 2 | false"}},
      {"CREATE (a:F {id: $i}) CREATE (b:F {id: -$i}) RETURN a.id, b.id, a = b", {"2 | -2 | false"}},
      {"UNWIND [$i, $i + 10] AS x MERGE (f:F {id: x}) RETURN f.id ORDER BY f.id", {"2", "12"}},
      {"MERGE (f:F {id: $i}) WITH collect(f) AS fs MATCH (g:F) RETURN size(fs), count(g)", {"1 | 3"}},
  };
  for (const auto& c : cases) {
    auto db = Database::open_in_memory();
    auto tx = db->begin();
    Result last;
    for (int64_t i = 0; i < 3; ++i) last = tx->run(c.query, {{"i", i}});
    // The rows are turned into text only after this rollback, so the result must hold its values
    // without the transaction that produced them.
    tx->rollback();
    EXPECT_EQ(testing::rows_text(last), c.expected) << c.query;
  }
}

// A MERGE run again in a transaction starts from the index it found the last time for as long
// as the indexes stay as they were: one made or dropped in the transaction, and made or dropped
// again while a reader takes the transaction's changes out of the graph and puts them back,
// leaves every run finding what the graph holds.
TEST(GraphSemantics, AMergeRunAgainFindsItsNodesWhateverBecomesOfTheIndexes) {
  // Two schema statements, either of which may be empty: one run before the transaction begins,
  // the other as its first statement.
  struct Case {
    std::string committed, in_transaction;
  };
  // The pairs cover no index at all, an index or constraint made inside the transaction, one
  // dropped inside it, and an index on another key added beside the one the MERGE can use.
  const std::vector<Case> cases = {
      {"", ""},
      {"", "CREATE INDEX f_name FOR (f:F) ON (f.name)"},
      {"", "CREATE CONSTRAINT f_unique FOR (f:F) REQUIRE f.name IS UNIQUE"},
      {"CREATE INDEX f_name FOR (f:F) ON (f.name)", "DROP INDEX f_name"},
      {"CREATE CONSTRAINT f_unique FOR (f:F) REQUIRE f.name IS UNIQUE", "DROP CONSTRAINT f_unique"},
      {"CREATE INDEX f_name FOR (f:F) ON (f.name)", "CREATE INDEX f_id FOR (f:F) ON (f.id)"},
  };
  // Also sets f.id when it creates, so that the index on f.id made in the last case receives
  // entries as well.
  const std::string merge = "MERGE (f:F {name: $name}) ON CREATE SET f.id = $name";
  for (const auto& c : cases) {
    auto db = Database::open_in_memory();
    if (!c.committed.empty()) db->run(c.committed);
    auto tx = db->begin();
    if (!c.in_transaction.empty()) tx->run(c.in_transaction);
    // How many nodes each run created, in order. For x, x, x, y, y this must be 1, 0, 0, 1, 0: a
    // second 1 for the same name would mean the MERGE missed a node that is there.
    std::vector<int64_t> created;
    auto run = [&](const char* name) {
      created.push_back(tx->run(merge, {{"name", name}}).summary.counters.nodes_created);
    };
    run("x");
    run("x");
    // A reader parks the transaction's changes, schema and nodes, and the next run puts them back.
    EXPECT_EQ(run_text(*db, "MATCH (f:F) RETURN count(f)"), std::vector<std::string>{"0"}) << c.in_transaction;
    // Runs straight after the read from outside the transaction. It must find the x made before
    // that read, so it adds 0.
    run("x");
    // A name not used so far, to check that creating still works after the changes were put back;
    // the repeat after it checks that the new node is found.
    run("y");
    run("y");
    tx->commit();
    EXPECT_EQ(created, (std::vector<int64_t>{1, 0, 0, 1, 0})) << c.in_transaction;
    EXPECT_EQ(run_text(*db, "MATCH (f:F) RETURN f.name ORDER BY f.name"), (std::vector<std::string>{"\"x\"", "\"y\""}))
        << c.in_transaction;
    // Repeats the MERGE outside the transaction: x must also be found through whichever indexes
    // the commit left in place.
    EXPECT_EQ(db->run(merge, {{"name", "x"}}).summary.counters.nodes_created, 0) << c.in_transaction;
  }
}

}  // namespace
}  // namespace velmora::graphd
