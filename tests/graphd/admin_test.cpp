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

  std::string load(const fs::path& from) {
    std::ostringstream err;
    int rc = tools::load_database(target_, from, true, err);
    return rc == 0 ? "" : err.str();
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
  const std::vector<std::pair<const char*, std::string>> damages = {
      // One byte of a value changed.
      {"checksum", "UPDATE nodes SET props = replace(props, 'dumped', 'dumpee')"},
      // The right table names with other columns.
      {"is not the one", "DROP TABLE nodes; CREATE TABLE nodes(id INTEGER PRIMARY KEY, stuff TEXT)"},
      // The right shape, no checksum, and content the engine cannot read.
      {"does not open", "DROP TABLE dump_checksum; UPDATE nodes SET props = '{not json'"},
  };
  for (const auto& [expected, damage] : damages) {
    fs::path bad = root_ / "bad.dump";
    fs::copy_file(dump_, bad, fs::copy_options::overwrite_existing);
    sql(bad, damage);
    std::string err = load(bad);
    EXPECT_NE(err.find(expected), std::string::npos) << damage << ": " << err;
    EXPECT_EQ(target_labels(), std::vector<std::string>{"\"Kept\" | null | null"}) << damage;
    EXPECT_FALSE(fs::exists(target_ / (std::string(tools::kStoreFile) + ".load"))) << damage;
  }
}

}  // namespace
}  // namespace velmora::graphd
