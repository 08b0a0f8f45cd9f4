// The SQLite copy: what was committed is there after reopening; what failed is nowhere.
#include <gtest/gtest.h>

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
    db->run("CREATE (i:Investigation {id: 'i1', n: 1, x: 1.0, ok: true, tags: ['a', 'b'], "
            "at: datetime('2024-01-20T10:30:45.5+02:00'), d: date('2024-01-20')})-[:HAS_FINDING {w: 0.5}]->"
            "(:Finding {id: 'f1'})");
    auto tx = db->begin();
    tx->run("MATCH (f:Finding {id: 'f1'}) SET f.statement = 'kept'");
    tx->commit();
  }
  auto db = Database::open(file_);
  EXPECT_EQ(run_text(*db, "MATCH (i:Investigation)-[r]->(f:Finding) RETURN i.n, i.x, i.ok, i.tags, toString(i.at), i.d, "
                          "type(r), r.w, f.statement"),
            std::vector<std::string>{"1 | 1.0 | true | [\"a\", \"b\"] | \"2024-01-20T10:30:45.500+02:00\" | "
                                     "date('2024-01-20') | \"HAS_FINDING\" | 0.5 | \"kept\""});
  EXPECT_THROW(db->run("CREATE (:Finding {id: 'f1'})"), CypherError);
  EXPECT_EQ(run_text(*db, "SHOW INDEXES").size(), 1u);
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
