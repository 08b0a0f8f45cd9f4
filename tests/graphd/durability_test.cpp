// The SQLite copy: what was committed is there after reopening; what failed is nowhere.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>

#include "graph_fixture.h"

namespace velmora::graphd {
namespace {

using testing::run_text;

class GraphDurability : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("graphd-test-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    file_ = dir_ / "graph.db";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_, file_;
};

TEST_F(GraphDurability, ReopenSeesCommittedData) {
  {
    auto db = Database::open(file_);
    db->run("CREATE CONSTRAINT f_id FOR (f:Finding) REQUIRE f.id IS UNIQUE");
    db->run(
        "CREATE (i:Investigation {id: 'i1', n: 1, x: 1.0, ok: true, tags: ['a', 'b'], "
        "at: datetime('2024-01-20T10:30:45.5+02:00'), d: date('2024-01-20')})-[:HAS_FINDING {w: 0.5}]->"
        "(:Finding {id: 'f1'})");
    auto tx = db->begin();
    tx->run("MATCH (f:Finding {id: 'f1'}) SET f.statement = 'kept'");
    tx->commit();
  }
  auto db = Database::open(file_);
  EXPECT_EQ(run_text(*db,
                     "MATCH (i:Investigation)-[r]->(f:Finding) RETURN i.n, i.x, i.ok, i.tags, toString(i.at), i.d, "
                     "type(r), r.w, f.statement"),
            std::vector<std::string>{"1 | 1.0 | true | [\"a\", \"b\"] | \"2024-01-20T10:30:45.500+02:00\" | "
                                     "date('2024-01-20') | \"HAS_FINDING\" | 0.5 | \"kept\""});
  EXPECT_THROW(db->run("CREATE (:Finding {id: 'f1'})"), CypherError);
  EXPECT_EQ(run_text(*db, "SHOW INDEXES").size(), 1u);
}

// Every kind of value a property holds comes back from the file exactly, edge cases included.
TEST_F(GraphDurability, EveryPropertyValueReadsBackAfterReopen) {
  const std::vector<std::string> values = {"'plain'",
                                           "''",
                                           R"('quote \" backslash \\ tab \t newline \n nul-ish \u0001 end')",
                                           "'ünïcødé ✓ 𝄞'",
                                           "-9223372036854775807 - 1",
                                           "9223372036854775807",
                                           "0",
                                           "0.0",
                                           "-0.0",
                                           "1.0",
                                           "0.1",
                                           "1e300",
                                           "-2.5e-300",
                                           "4.9e-324",
                                           "0.0 / 0.0",
                                           "1.0 / 0.0",
                                           "-1.0 / 0.0",
                                           "true",
                                           "false",
                                           "[]",
                                           "[1, -2]",
                                           "[0.5, -0.0]",
                                           "['x', '', '\\\"']",
                                           "[true]",
                                           "date('1969-12-31')",
                                           "localdatetime('2024-01-20T10:30:45.123456789')",
                                           "datetime('2024-01-20T10:30:45.5+02:00')",
                                           "datetime('2024-07-01T12:00:00+02:00[Europe/Berlin]')"};
  std::vector<std::vector<std::string>> before;
  // Equal to the literal it was made from (NaN excepted), and the same text as before.
  auto read = [&](size_t i) { return "MATCH (v:V {i: " + std::to_string(i) + "}) RETURN v.p, v.p = " + values[i]; };
  {
    auto db = Database::open(file_);
    for (size_t i = 0; i < values.size(); ++i) {
      db->run("CREATE (:V {i: $i, p: " + values[i] + "})", {{"i", static_cast<int64_t>(i)}});
      before.push_back(run_text(*db, read(i)));
    }
  }
  auto db = Database::open(file_);
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(run_text(*db, read(i)), before[i]) << values[i];
}

// A character that needs an escape or the UTF-8 check, at every place of strings shorter than,
// as long as, and longer than the words of eight and sixteen looked at together (and several
// of them), reads back as it was.
TEST_F(GraphDurability, StringsWithACharacterToEscapeAnywhereReadBack) {
  std::vector<std::string> strings;
  for (const std::string special : {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "\xc3\xa9"})
    for (size_t length = 1; length <= 40; ++length)
      for (size_t at = 0; at < length; ++at)
        strings.push_back(std::string(at, 'a') + special + std::string(length - 1 - at, 'b'));
  {
    auto db = Database::open(file_);
    auto tx = db->begin();
    for (size_t i = 0; i < strings.size(); ++i)
      tx->run("CREATE (:S {i: $i, s: $s})", {{"i", static_cast<int64_t>(i)}, {"s", strings[i]}});
    tx->commit();
  }
  auto db = Database::open(file_);
  auto rows = db->run("MATCH (n:S) RETURN n.i AS i, n.s AS s ORDER BY i");
  ASSERT_EQ(rows.rows.size(), strings.size());
  for (size_t i = 0; i < strings.size(); ++i) EXPECT_EQ(rows.rows[i][1].as_string(), strings[i]) << i;
}

// The text of each row, byte for byte: earlier files and other readers rely on it, and one
// commit writes records whose labels and keys differ from row to row.
TEST_F(GraphDurability, RecordsAreStoredInTheirExactText) {
  {
    auto db = Database::open(file_);
    auto tx = db->begin();
    tx->run("CREATE (:A:B {`k\"ey`: 'a\"b\\\\c', `ü`: ['é', '\\n'], n: 1}), (:A {n: 2.0}), (:A:B), (:B {t: true})");
    tx->commit();
  }
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file_.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT labels, props FROM nodes ORDER BY id", -1, &st, nullptr), SQLITE_OK);
  std::vector<std::string> rows;
  while (sqlite3_step(st) == SQLITE_ROW)
    rows.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + " " +
                   reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
  sqlite3_finalize(st);
  sqlite3_close(raw);
  EXPECT_EQ(rows, (std::vector<std::string>{R"(["A","B"] {"k\"ey":"a\"b\\c","n":1,"ü":["é","\n"]})",
                                            R"(["A"] {"n":2.0})", R"(["A","B"] {})", R"(["B"] {"t":true})"}));
}

// A float is stored as the shortest text that reads back as it, as std::to_chars writes it
// (with ".0" after a whole number written without an exponent): short decimals, which take a
// way of their own, and any other double alike.
TEST_F(GraphDurability, FloatsAreStoredInTheirShortestText) {
  std::vector<double> values = {0.5,
                                -0.5,
                                0.85,
                                0.001,
                                0.0015,
                                0.000999,
                                1e-3 + 1e-18,
                                0.1 + 0.2,
                                12.5,
                                1.0,
                                100000.0,
                                1200000.0,
                                123456789012.5,
                                999999999999999.9,
                                1e15 - 0.5,
                                1e15,
                                3.0000000000000004,
                                0.123456,
                                0.1234567,
                                5e-324,
                                1.7976931348623157e308};
  std::mt19937_64 gen(11);
  for (int i = 0; i < 20000; ++i) {
    const double tens[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7};
    const double n = static_cast<double>(gen() % (i % 3 == 0 ? 1000 : 10000000000000000ULL));
    values.push_back((i % 2 ? -1 : 1) * n / tens[gen() % 8]);
    double any;
    const uint64_t bits = gen();
    std::memcpy(&any, &bits, sizeof any);
    if (std::isfinite(any)) values.push_back(any);
  }
  List list(values.begin(), values.end());
  {
    auto db = Database::open(file_);
    db->run("UNWIND $xs AS x CREATE (:F {x: x})", {{"xs", Value(list)}});
  }
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file_.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT props FROM nodes ORDER BY id", -1, &st, nullptr), SQLITE_OK);
  size_t i = 0;
  for (; sqlite3_step(st) == SQLITE_ROW && i < values.size(); ++i) {
    char buf[32];
    std::string text(buf, std::to_chars(buf, buf + sizeof buf, values[i]).ptr);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    ASSERT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "{\"x\":" + text + "}") << i;
  }
  sqlite3_finalize(st);
  sqlite3_close(raw);
  EXPECT_EQ(i, values.size());
}

// A file written by the engine's earlier text encoder (keys in name order, floats as nlohmann
// wrote them) opens with every value as it was.
TEST_F(GraphDurability, StoresWrittenBeforeStillOpen) {
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &raw), SQLITE_OK);
    const char* sql =
        "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "CREATE TABLE nodes(id INTEGER PRIMARY KEY, labels TEXT NOT NULL, props TEXT NOT NULL);"
        "CREATE TABLE relationships(id INTEGER PRIMARY KEY, type TEXT NOT NULL, start_id INTEGER NOT NULL, "
        "end_id INTEGER NOT NULL, props TEXT NOT NULL);"
        "CREATE TABLE schema_rules(name TEXT PRIMARY KEY, kind TEXT NOT NULL, label TEXT NOT NULL, property TEXT NOT NULL);"
        "INSERT INTO meta VALUES('store_id', 'a1b2c3d4-0000-4000-8000-000000000001'), ('next_node_id', '7'), "
        "('next_rel_id', '3');"
        "INSERT INTO nodes VALUES(2, '[\"Finding\"]', '{\"at\":{\"$datetime\":[1705739445,500000000,7200]},\"c\":1.0,"
        "\"id\":\"f1\",\"n\":{\"$float\":\"NaN\"},\"tags\":[\"a\",\"b\"]}'), (5, '[]', '{}');"
        "INSERT INTO relationships VALUES(1, 'SUPPORTS', 2, 5, '{\"w\":0.5}');"
        "INSERT INTO schema_rules VALUES('f_id', 'UNIQUENESS', 'Finding', 'id');";
    ASSERT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  auto db = Database::open(file_);
  EXPECT_EQ(run_text(*db,
                     "MATCH (f:Finding {id: 'f1'})-[r:SUPPORTS]->(e) RETURN toString(f.at), f.c, f.tags, "
                     "f.n <> f.n, r.w, id(e)"),
            std::vector<std::string>{"\"2024-01-20T10:30:45.500+02:00\" | 1.0 | [\"a\", \"b\"] | true | 0.5 | 5"});
  EXPECT_EQ(run_text(*db, "CREATE (n) RETURN id(n)"), std::vector<std::string>{"7"});
  EXPECT_THROW(db->run("CREATE (:Finding {id: 'f1'})"), CypherError);
}

// A store whose rows hold what the engine never writes (a missing key, a counter that is no number)
// is refused as damaged when it is opened, never read through.
TEST_F(GraphDurability, ADamagedStoreIsRefusedWhenOpened) {
  const char* damages[] = {
      "INSERT INTO meta VALUES(NULL, 'x')",
      "INSERT INTO schema_rules VALUES(NULL, 'UNIQUENESS', 'Finding', 'id')",
      "UPDATE meta SET value = 'seven' WHERE key = 'next_node_id'",
  };
  for (const char* damage : damages) {
    SCOPED_TRACE(damage);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    { Database::open(file_)->run("CREATE (:Finding {id: 'f1'})"); }
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &raw), SQLITE_OK);
    sqlite3_exec(raw, "INSERT OR IGNORE INTO meta VALUES('next_node_id', '1')", nullptr, nullptr, nullptr);
    ASSERT_EQ(sqlite3_exec(raw, damage, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
    try {
      Database::open(file_);
      ADD_FAILURE() << "a damaged store opened";
    } catch (const CypherError& e) {
      EXPECT_NE(std::string(e.what()).find("graph store is damaged"), std::string::npos) << e.what();
    }
  }
}

// Ids of deleted records are not handed out again, whichever record went and however many
// commits later the file is reopened.
TEST_F(GraphDurability, DeletedRecordIdsStayRetiredAcrossReopens) {
  {
    auto db = Database::open(file_);
    db->run("UNWIND range(1, 4) AS i CREATE (:N {i: i})");
    db->run("MATCH (a:N {i: 1}), (b:N {i: 2}) CREATE (a)-[:R]->(b), (a)-[:R]->(b)");
    db->run("MATCH (n:N {i: 4}) DELETE n");
    db->run("MATCH ()-[r:R]->() WITH r ORDER BY id(r) DESC LIMIT 1 DELETE r");
    db->run("MATCH (n:N {i: 3}) SET n.touched = true");
  }
  auto db = Database::open(file_);
  EXPECT_EQ(run_text(*db, "CREATE (n:N {i: 5}) RETURN id(n)"), std::vector<std::string>{"4"});
  EXPECT_EQ(run_text(*db, "MATCH (a:N {i: 1}), (b:N {i: 2}) CREATE (a)-[r:R]->(b) RETURN id(r)"),
            std::vector<std::string>{"2"});
}

// Setting the value a property already holds changes nothing but still counts, as in Neo4j;
// 0.0 and -0.0 are equal yet different values, and the new one is kept.
TEST_F(GraphDurability, SettingTheSameValueCountsAndKeepsTheValueExactly) {
  {
    auto db = Database::open(file_);
    db->run("CREATE (:P {id: 1, x: 0.0, l: [0.0], s: 'same'})");
    EXPECT_EQ(db->run("MATCH (p:P) SET p.s = 'same', p.id = 1").summary.counters.properties_set, 2);
    EXPECT_EQ(db->run("MATCH (p:P) SET p.x = -0.0, p.l = [-0.0]").summary.counters.properties_set, 2);
  }
  auto db = Database::open(file_);
  EXPECT_EQ(run_text(*db, "MATCH (p:P {id: 1}) RETURN toString(p.x), toString(p.l[0]), p.s"),
            std::vector<std::string>{"\"-0.0\" | \"-0.0\" | \"same\""});
}

// Records changed over and over, in turn, within one transaction are written once each, last
// state first to last.
TEST_F(GraphDurability, RecordsChangedManyTimesInTurnAreWrittenInTheirLastState) {
  {
    auto db = Database::open(file_);
    db->run("CREATE (:A {id: 1})-[:R]->(:A {id: 2})");
    db->run("UNWIND range(1, 5000) AS i MATCH (a:A {id: 1})-[r:R]->(b:A {id: 2}) SET a.x = i, b.x = -i, r.x = i");
  }
  auto db = Database::open(file_);
  EXPECT_EQ(run_text(*db, "MATCH (a:A)-[r:R]->(b:A) RETURN a.x, b.x, r.x"),
            std::vector<std::string>{"5000 | -5000 | 5000"});
}

// A transaction of more records than one write takes: deletions between the rows, label
// lists changing from row to row, and a bad string late in it refusing the whole of it.
TEST_F(GraphDurability, ALargeTransactionIsWrittenWholeOrNotAtAll) {
  const std::string everything = "MATCH (n) RETURN labels(n), n.i, n.f ORDER BY n.i";
  std::vector<std::string> before;
  {
    auto db = Database::open(file_);
    db->run("UNWIND range(0, 99) AS i CREATE (n:N {i: i}) WITH n, i WHERE i % 3 = 0 SET n:M");
    db->run("MATCH (n:N) WHERE n.i % 9 = 0 SET n:O:P");
    auto tx = db->begin();
    tx->run("MATCH (n:N) WHERE n.i % 7 = 0 DELETE n");
    tx->run("MATCH (n:N) WHERE n.i % 5 = 0 SET n.f = 'five'");
    tx->run("UNWIND range(100, 170) AS i CREATE (:N {i: i})");
    tx->commit();
    EXPECT_THROW(db->run("UNWIND range(200, 299) AS i CREATE (:N {i: i, f: CASE WHEN i = 270 THEN $bad ELSE 'x' END})",
                         {{"bad", std::string("bad \xff byte")}}),
                 CypherError);
    before = run_text(*db, everything);
  }
  ASSERT_EQ(before.size(), 171u - 15u);
  EXPECT_EQ(before[0], R"(["N"] | 1 | null)");
  EXPECT_EQ(before[2], R"(["N", "M"] | 3 | null)");
  EXPECT_EQ(before[4], R"(["N"] | 5 | "five")");
  EXPECT_NE(std::find(before.begin(), before.end(), R"(["N", "M", "O", "P"] | 9 | null)"), before.end());
  auto db = Database::open(file_);
  EXPECT_EQ(run_text(*db, everything), before);
}

// Every count of new records a commit can hold is written in full: they go many to a write,
// and the rest fewer at a time.
TEST_F(GraphDurability, CommitsOfEverySizeWriteEveryRecord) {
  const std::vector<int64_t> sizes = {1, 2, 3, 7, 31, 32, 33, 63, 100};
  std::vector<std::string> expected;
  {
    auto db = Database::open(file_);
    for (int64_t n : sizes) {
      db->run("UNWIND range(1, $n) AS i CREATE (:G {n: $n, i: i})", {{"n", n}});
      expected.push_back(std::to_string(n) + " | " + std::to_string(n) + " | " + std::to_string(n * (n + 1) / 2));
    }
  }
  auto db = Database::open(file_);
  EXPECT_EQ(run_text(*db, "MATCH (g:G) RETURN g.n AS n, count(*), sum(g.i) ORDER BY n"), expected);
}

TEST_F(GraphDurability, AStringThatIsNotUtf8IsRefusedAndNothingIsWritten) {
  {
    auto db = Database::open(file_);
    EXPECT_THROW(db->run("CREATE (:S {s: $s})", {{"s", std::string("bad \xff byte")}}), CypherError);
    EXPECT_EQ(run_text(*db, "MATCH (s:S) RETURN count(s)"), std::vector<std::string>{"0"});
    db->run("CREATE (:S {s: 'good'})");
  }
  auto db = Database::open(file_);
  EXPECT_EQ(run_text(*db, "MATCH (s:S) RETURN s.s"), std::vector<std::string>{"\"good\""});
}

TEST_F(GraphDurability, AFailedStatementChangesNothing) {
  {
    auto db = Database::open(file_);
    db->run("CREATE CONSTRAINT u_id FOR (u:U) REQUIRE u.id IS UNIQUE");
    db->run("CREATE (:U {id: 0})");
    EXPECT_THROW(db->run("UNWIND [1, 2, 1] AS x CREATE (:U {id: x})"), CypherError);
    EXPECT_THROW(db->run("MATCH (u:U) SET u.flag = true WITH u CREATE (:U {id: 0})"), CypherError);
    EXPECT_EQ(run_text(*db, "MATCH (u:U) RETURN count(u), count(u.flag)"), std::vector<std::string>{"1 | 0"});
  }
  auto db = Database::open(file_);
  EXPECT_EQ(run_text(*db, "MATCH (u:U) RETURN count(u), count(u.flag)"), std::vector<std::string>{"1 | 0"});
}

TEST_F(GraphDurability, TransactionsCommitOrRollBackWhole) {
  {
    auto db = Database::open(file_);
    auto tx = db->begin();
    tx->run("CREATE (:T {v: 1})");
    tx->rollback();
    EXPECT_FALSE(tx->is_open());

    auto failing = db->begin();
    failing->run("CREATE (:T {v: 2})");
    failing->run("MATCH (t:T {v: 2}) SET t.v = 5, t.w = 1");
    EXPECT_THROW(failing->run("RETURN 1 / 0"), CypherError);
    EXPECT_FALSE(failing->is_open());
    EXPECT_THROW(failing->commit(), CypherError);

    {
      auto dropped = db->begin();
      dropped->run("CREATE (:T {v: 3})");
    }  // destroyed without commit

    auto ok = db->begin();
    ok->run("CREATE (:T {v: 4})");
    ok->run("MATCH (t:T) SET t.seen = true");
    ok->commit();
    EXPECT_EQ(run_text(*db, "MATCH (t:T) RETURN t.v, t.seen"), std::vector<std::string>{"4 | true"});
  }
  auto db = Database::open(file_);
  EXPECT_EQ(run_text(*db, "MATCH (t:T) RETURN t.v, t.seen"), std::vector<std::string>{"4 | true"});
}

TEST_F(GraphDurability, IdsAreNotReusedAfterReopen) {
  int64_t first;
  {
    auto db = Database::open(file_);
    first = db->run("CREATE (n) RETURN id(n)").rows[0][0].as_int();
    db->run("MATCH (n) DELETE n");
  }
  auto db = Database::open(file_);
  EXPECT_GT(db->run("CREATE (n) RETURN id(n)").rows[0][0].as_int(), first);
}

TEST_F(GraphDurability, OneEngineOwnsAFile) {
  auto db = Database::open(file_);
  try {
    Database::open(file_);
    FAIL() << "a second engine opened the same file";
  } catch (const CypherError& e) {
    EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
  }
  db.reset();
  EXPECT_NO_THROW(Database::open(file_));
}

}  // namespace
}  // namespace velmora::graphd
