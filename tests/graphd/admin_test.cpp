// velmora-graphd admin dump / load: a load replaces the store only with a dump that is whole,
// of a store's shape, and opens as a graph.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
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

  void expect_target_kept(const std::string& why) {
    EXPECT_EQ(target_labels(), std::vector<std::string>{"\"Kept\" | null | null"}) << why;
    EXPECT_FALSE(fs::exists(target_ / (std::string(tools::kStoreFile) + ".load"))) << why;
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
      {"does not open", "DROP TABLE dump_checksum; UPDATE nodes SET props = '{not json'", true},
  };
  for (const auto& d : damages) {
    std::string err = load(crafted(d.change), d.unverified);
    EXPECT_NE(err.find(d.expected), std::string::npos) << d.change << ": " << err;
    expect_target_kept(d.change);
  }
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
