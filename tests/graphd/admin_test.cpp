// velmora-graphd admin dump / load: a load replaces the store only with a dump that is whole,
// of a store's shape, and opens as a graph.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <sstream>

#include "graph_fixture.h"
#include "graphd/tools/admin.h"
#include "graphd/tools/data_layout.h"

namespace velmora::graphd {
namespace {

namespace fs = std::filesystem;

class GraphAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("graphd-admin-" + std::to_string(std::random_device{}()));
    source_ = root_ / "source";
    target_ = root_ / "target";
    dump_ = root_ / "graph.dump";
    fs::create_directories(source_);
    auto db = Database::open(source_ / tools::kStoreFile);
    db->run("CREATE (:D {v: 'dumped', n: -9223372036854775808})-[:R {w: 1}]->(:D {v: 'other'})");
    db.reset();
    std::ostringstream err;
    ASSERT_EQ(tools::dump_database(source_, dump_, err), 0) << err.str();
    // The store a bad load must leave alone.
    fs::create_directories(target_);
    auto kept = Database::open(target_ / tools::kStoreFile);
    kept->run("CREATE (:Kept)");
  }
  void TearDown() override { fs::remove_all(root_); }

  static void sql(const fs::path& file, const std::string& statements) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(db);
  }

  std::string load(const fs::path& from, bool allow_unverified = false) {
    std::ostringstream err;
    int rc = tools::load_database(target_, from, {.overwrite = true, .allow_unverified = allow_unverified}, err);
    return rc == 0 ? "" : err.str();
  }

  // A copy of the dump with `change` made to it.
  fs::path crafted(const std::string& change) {
    fs::path bad = root_ / "crafted.dump";
    fs::copy_file(dump_, bad, fs::copy_options::overwrite_existing);
    sql(bad, change);
    return bad;
  }

  // A dump of the source store with `change` made to it first: dumped again, so that it carries
  // the checksum of what it holds and passes as verified.
  fs::path crafted_store(const std::string& change) {
    const fs::path dir = root_ / "crafted-store";
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(source_ / tools::kStoreFile, dir / tools::kStoreFile);
    sql(dir / tools::kStoreFile, change);
    fs::path dump = root_ / "crafted-store.dump";
    std::ostringstream err;
    EXPECT_EQ(tools::dump_database(dir, dump, err), 0) << err.str();
    return dump;
  }

  void expect_target_kept(const std::string& why) {
    EXPECT_EQ(target_labels(), std::vector<std::string>{"\"Kept\" | null | null"}) << why;
    for (const char* part : {"", "-wal", "-shm", "-journal"})
      EXPECT_FALSE(fs::exists(target_ / (std::string(tools::kStoreFile) + ".load" + part))) << why << part;
  }

  std::vector<std::string> target_labels() {
    auto db = Database::open(target_ / tools::kStoreFile);
    return testing::run_text(*db, "MATCH (n) RETURN labels(n)[0], n.v, n.n ORDER BY n.v");
  }

  fs::path root_, source_, target_, dump_;
};

TEST_F(GraphAdmin, ADumpLoadsBackWhole) {
  EXPECT_EQ(load(dump_), "");
  EXPECT_EQ(target_labels(),
            (std::vector<std::string>{"\"D\" | \"dumped\" | -9223372036854775808", "\"D\" | \"other\" | null"}));
  auto db = Database::open(target_ / tools::kStoreFile);
  EXPECT_EQ(testing::run_text(*db, "MATCH (:D)-[r:R]->(:D) RETURN r.w"), std::vector<std::string>{"1"});
}

TEST_F(GraphAdmin, ABadDumpReplacesNothing) {
  struct Damage {
    const char* expected;
    std::string change;
    bool unverified = false;
  };
  const std::vector<Damage> damages = {
      // One byte of a value changed.
      {"checksum", "UPDATE nodes SET props = replace(props, 'dumped', 'dumpee')"},
      // The right table names with other columns.
      {"its table nodes is not the one", "DROP TABLE nodes; CREATE TABLE nodes(id INTEGER PRIMARY KEY, stuff TEXT)"},
      // The right shape, no checksum, and content the engine cannot read.
      {"the store dump is damaged: node 0: its properties are not readable",
       "DROP TABLE dump_checksum; UPDATE nodes SET props = '{not json'", true},
  };
  for (const auto& d : damages) {
    std::string err = load(crafted(d.change), d.unverified);
    EXPECT_NE(err.find(d.expected), std::string::npos) << d.change << ": " << err;
    expect_target_kept(d.change);
  }
}

// A load in a child process whose address space is bounded, so that a dump that makes the
// engine reach for gigabytes fails there instead of taking the machine's memory. It exits with
// the load's status, its error on standard error. (AddressSanitizer reserves terabytes of
// shadow memory up front: under it the load runs unbounded.)
[[noreturn]] void load_with_bounded_memory(const fs::path& data, const fs::path& from) {
#if !defined(__SANITIZE_ADDRESS__)
  const rlimit bound{size_t{1} << 30, size_t{1} << 30};
  ::setrlimit(RLIMIT_AS, &bound);
#endif
  std::ostringstream err;
  const int rc = tools::load_database(data, from, {.overwrite = true}, err);
  std::cerr << err.str();
  std::_Exit(rc);
}

// `text` as a regular expression that matches just it.
std::string literally(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The checksum proves only that a dump was not changed on the way, not who made it: whatever it
// holds is read as carefully as a store from nowhere.
TEST_F(GraphAdmin, ACraftedDumpThatPassesItsChecksumIsRefusedAsDamaged) {
  struct Craft {
    const char* what;
    std::string change;
    const char* expected;
  };
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  const std::vector<Craft> crafts = {
      {"negative relationship id", "UPDATE relationships SET id = -1", "relationship -1 has no valid id"},
      {"negative node id", "UPDATE relationships SET start_id = -1; UPDATE nodes SET id = -1 WHERE id = 0",
       "node -1 has no valid id"},
      {"datetime without parts", R"(UPDATE nodes SET props = '{"at":{"$datetime":[]}}' WHERE id = 0)",
       "node 0: property 'at' holds a malformed $datetime"},
      {"datetime nanoseconds past a second", R"(UPDATE nodes SET props = '{"at":{"$datetime":[0,1000000000,0]}}')",
       "property 'at' holds a malformed $datetime"},
      {"date that is text", R"(UPDATE nodes SET props = '{"on":{"$date":"today"}}')",
       "property 'on' holds a malformed $date"},
      {"map", R"(UPDATE nodes SET props = '{"m":{"a":1}}' WHERE id = 1)", "node 1: property 'm' holds a map"},
      {"null", R"(UPDATE nodes SET props = '{"v":null}')", "property 'v' holds null"},
      {"list in a list", R"(UPDATE nodes SET props = '{"v":[[1]]}')", "property 'v' holds a list inside a list"},
      {"list of mixed types", R"(UPDATE nodes SET props = '{"v":[1,"a"]}')", "property 'v' holds a list of mixed"},
      {"integer beyond 64 bits", R"(UPDATE nodes SET props = '{"k":99999999999999999999}' WHERE id = 0)",
       "node 0: its properties are not readable: invalid JSON: an integer is out of range"},
      {"integer below 64 bits in a list", R"(UPDATE nodes SET props = '{"k":[1,-9223372036854775809]}')",
       "its properties are not readable: invalid JSON: an integer is out of range"},
      {"integer of 64 bits without a sign", R"(UPDATE nodes SET props = '{"k":18446744073709551615}')",
       "property 'k' holds an integer out of range"},
      {"properties not a map", R"(UPDATE nodes SET props = '[1]')", "its properties are not a map"},
      {"labels not a list", R"(UPDATE nodes SET labels = '"D"')", "its labels are not a list"},
      {"label twice", R"(UPDATE nodes SET labels = '["D","D"]')", "it carries label D twice"},
      {"properties nested 200,000 deep", "UPDATE nodes SET props = '{\"v\":" + deep + "}' WHERE id = 0",
       "node 0: its properties are not readable"},
      {"relationship to a missing node", "DELETE FROM nodes WHERE id = 1",
       "relationship 0 ends at node 1, which is not there"},
      {"relationship to a missing node in a sparse store",
       "UPDATE nodes SET id = 300000000 WHERE id = 1; UPDATE relationships SET end_id = 300000001",
       "relationship 0 ends at node 300000001, which is not there"},
      {"relationship of an empty type", "UPDATE relationships SET type = ''", "relationship 0: its type is empty"},
      {"schema rule of no kind", "INSERT INTO schema_rules VALUES('r', 'LOOKUP', 'D', 'v')",
       "schema rule 'r' is of no known kind"},
      {"schema rule on an empty label", "INSERT INTO schema_rules VALUES('r', 'RANGE', '', 'v')",
       "schema rule 'r': its label is empty"},
      {"schema rule on an empty key", "INSERT INTO schema_rules VALUES('r', 'UNIQUENESS', 'D', '')",
       "schema rule 'r': its property is empty"},
      {"schema rule without a name", "INSERT INTO schema_rules VALUES('', 'RANGE', 'D', 'v')",
       "a schema rule has no name"},
      {"two indexes on one label and key",
       "INSERT INTO schema_rules VALUES('a', 'RANGE', 'D', 'v'); INSERT INTO schema_rules VALUES('b', 'RANGE', 'D', "
       "'v')",
       "schema rule 'b' repeats a rule on :D(v)"},
      {"an index where a uniqueness rule keeps one",
       "INSERT INTO schema_rules VALUES('a', 'UNIQUENESS', 'D', 'v'); INSERT INTO schema_rules VALUES('b', 'RANGE', "
       "'D', 'v')",
       "schema rule 'b' repeats a rule on :D(v)"},
      {"rows that break a uniqueness rule",
       R"(INSERT INTO schema_rules VALUES('u', 'UNIQUENESS', 'D', 'k'); UPDATE nodes SET props = '{"k":1}')",
       "nodes 0 and 1 share :D(k) = 1, against uniqueness rule 'u'"},
      {"rows equal as numbers under a uniqueness rule",
       R"(INSERT INTO schema_rules VALUES('u', 'UNIQUENESS', 'D', 'k'); UPDATE nodes SET props = '{"k":1}' WHERE id = 0;
          UPDATE nodes SET props = '{"k":1.0}' WHERE id = 1)",
       "nodes 0 and 1 share :D(k) = 1, against uniqueness rule 'u'"},
      {"id counter below zero", "INSERT OR REPLACE INTO meta VALUES('next_node_id', '-5')",
       "next_node_id is not a count"},
  };
  for (const Craft& c : crafts) {
    const fs::path dump = crafted_store(c.change);
    EXPECT_EXIT(load_with_bounded_memory(target_, dump), ::testing::ExitedWithCode(1),
                "Load failed: the store dump is damaged: .*" + literally(c.expected))
        << c.what;
    expect_target_kept(c.what);
  }
  // Ids well beyond the rows, as a store where most records were deleted has, still load.
  EXPECT_EQ(load(crafted_store("UPDATE nodes SET id = 1000 WHERE id = 1; UPDATE relationships SET end_id = 1000; "
                               "INSERT OR REPLACE INTO meta VALUES('next_node_id', '5000')")),
            "");
  auto db = Database::open(target_ / tools::kStoreFile);
  EXPECT_EQ(testing::run_text(*db, "MATCH (:D)-[r:R]->(d:D) RETURN id(d), r.w"), std::vector<std::string>{"1000 | 1"});
  EXPECT_EQ(testing::run_text(*db, "CREATE (n) RETURN id(n)"), std::vector<std::string>{"5000"});
  // Doubles beyond 64-bit integers and the widest integers read as they are.
  db.reset();
  EXPECT_EQ(load(crafted_store(
                R"(UPDATE nodes SET props = '{"v":"wide","x":1e+20,"y":[-9223372036854775808,9223372036854775807]}')")),
            "");
  db = Database::open(target_ / tools::kStoreFile);
  EXPECT_EQ(testing::run_text(*db, "MATCH (n {v: 'wide'}) RETURN DISTINCT n.x, n.y"),
            std::vector<std::string>{"1.0E20 | [-9223372036854775808, 9223372036854775807]"});
}

// The rules a store may hold are those the engine makes: these it makes, and a load keeps them.
TEST_F(GraphAdmin, TheSchemaRulesTheEngineMakesLoadBack) {
  auto db = Database::open(source_ / tools::kStoreFile);
  for (const char* rule : {"CREATE INDEX FOR (n:D) ON (n.v)", "CREATE CONSTRAINT FOR (n:D) REQUIRE n.v IS UNIQUE",
                           "CREATE CONSTRAINT FOR (n:Investigation) REQUIRE n.id IS UNIQUE",
                           "CREATE INDEX FOR (n:Investigation) ON (n.workspace)"})
    db->run(rule);
  const std::vector<std::string> rules = testing::run_text(*db, "SHOW INDEXES");
  db.reset();
  std::ostringstream err;
  ASSERT_EQ(tools::dump_database(source_, dump_, err), 0) << err.str();
  EXPECT_EQ(load(dump_), "");
  db = Database::open(target_ / tools::kStoreFile);
  EXPECT_EQ(testing::run_text(*db, "SHOW INDEXES"), rules);
}

// A store whose ids are sparse after deletions loads back in the room of its rows, its ids
// given anew in their order and every relationship between the same nodes, however far its
// ids or counters reached.
TEST_F(GraphAdmin, ASparseStoreLoadsBackRenumberedInBoundedMemory) {
  struct Sparse {
    const char* what;
    std::string change;
  };
  const std::vector<Sparse> stores = {
      {"node ids far beyond the rows",
       "UPDATE nodes SET id = 300000000 WHERE id = 1; UPDATE relationships SET end_id = 300000000; "
       "UPDATE nodes SET id = 7 WHERE id = 0; UPDATE relationships SET start_id = 7"},
      {"node counter at the end of the id range",
       "INSERT OR REPLACE INTO meta VALUES('next_node_id', "
       "'9223372036854775807')"},
      {"relationship ids far beyond the rows", "UPDATE relationships SET id = 4000000000"},
      {"relationship counter far beyond the rows", "INSERT OR REPLACE INTO meta VALUES('next_rel_id', '300000000')"},
  };
  for (const Sparse& s : stores) {
    const fs::path dump = crafted_store(s.change);
    EXPECT_EXIT(load_with_bounded_memory(target_, dump), ::testing::ExitedWithCode(0), "") << s.what;
    auto db = Database::open(target_ / tools::kStoreFile);
    EXPECT_EQ(testing::run_text(*db, "MATCH (a:D)-[r:R]->(b:D) RETURN id(a), a.v, r.w, id(b), b.v"),
              std::vector<std::string>{"0 | \"dumped\" | 1 | 1 | \"other\""})
        << s.what;
    EXPECT_EQ(testing::run_text(*db, "CREATE (n)-[r:R]->(n) RETURN id(n), id(r)"), std::vector<std::string>{"2 | 1"})
        << s.what;
  }
}

// The engine's own store after deletions, backed up and loaded back.
TEST_F(GraphAdmin, TheBackupOfAStoreWithMostNodesDeletedLoadsBack) {
  auto db = Database::open(source_ / tools::kStoreFile);
  db->run("UNWIND range(1, 1100000) AS i CREATE ()");
  db->run("MATCH (n) WHERE NOT n:D DELETE n");
  db->run("CREATE (:D {v: 'after'})");
  db.reset();
  std::ostringstream err;
  ASSERT_EQ(tools::dump_database(source_, dump_, err), 0) << err.str();
  EXPECT_EQ(load(dump_), "");
  db = Database::open(target_ / tools::kStoreFile);
  EXPECT_EQ(testing::run_text(*db, "MATCH (n:D) RETURN id(n), n.v ORDER BY id(n)"),
            (std::vector<std::string>{"0 | \"dumped\"", "1 | \"other\"", "2 | \"after\""}));
}

// Whatever SQLite object a dump carries beyond a store's own would come along into the live
// store: a trigger there runs on the engine's next write.
TEST_F(GraphAdmin, ADumpWithObjectsBeyondAStoresOwnIsRefusedByTheirName) {
  struct Plant {
    const char* named;
    std::string change;
  };
  const std::vector<Plant> plants = {
      {"trigger wipe", "CREATE TRIGGER wipe AFTER INSERT ON nodes BEGIN DELETE FROM nodes; END"},
      {"view everything", "CREATE VIEW everything AS SELECT * FROM nodes"},
      {"table notes", "CREATE TABLE notes(t TEXT)"},
      {"index by_labels", "CREATE INDEX by_labels ON nodes(labels)"},
      // A store's own table name made a view of something else.
      {"view meta", "DROP TABLE meta; CREATE VIEW meta AS SELECT 'store_id' AS key, 'x' AS value"},
  };
  for (const auto& p : plants) {
    std::string err = load(crafted(p.change));
    EXPECT_NE(err.find(p.named), std::string::npos) << p.change << ": " << err;
    expect_target_kept(p.change);
  }
}

TEST_F(GraphAdmin, ADumpWithoutItsChecksumLoadsOnlyWhenAllowedUnverified) {
  const fs::path bare = crafted("DROP TABLE dump_checksum");
  std::string err = load(bare);
  EXPECT_NE(err.find("carries no checksum"), std::string::npos) << err;
  EXPECT_NE(err.find("--allow-unverified"), std::string::npos) << err;
  expect_target_kept("no checksum");

  EXPECT_EQ(load(bare, true), "");
  EXPECT_EQ(target_labels(),
            (std::vector<std::string>{"\"D\" | \"dumped\" | -9223372036854775808", "\"D\" | \"other\" | null"}));
}

// A store file planted by any other road is refused by the engine itself before it writes.
TEST_F(GraphAdmin, TheEngineOpensNoStoreWithATriggerInIt) {
  const fs::path store = target_ / tools::kStoreFile;
  sql(store, "CREATE TRIGGER wipe AFTER INSERT ON nodes BEGIN DELETE FROM nodes; END");
  try {
    Database::open(store);
    ADD_FAILURE() << "opened";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("trigger wipe"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace velmora::graphd
