// One writer at a time, readers side by side; a reader never sees a write that is not committed.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "graph_fixture.h"

namespace velmora::graphd {
namespace {

TEST(GraphConcurrency, ReadersRunBesideAutocommitWriters) {
  auto db = Database::open_in_memory();
  db->run("CREATE INDEX w_id FOR (w:W) ON (w.id)");
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    for (int i = 0; i < 500; ++i) db->run("MERGE (w:W {id: $id}) SET w.n = $id", {{"id", i}});
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      int64_t last = 0;
      for (int i = 0; i < 300; ++i) {
        auto r = db->run("MATCH (w:W) RETURN count(w)");
        int64_t now = r.rows[0][0].as_int();
        if (now < last) failed = true;
        last = now;
      }
    });
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(testing::run_text(*db, "MATCH (w:W) RETURN count(w), sum(w.n)"), std::vector<std::string>{"500 | 124750"});
}

// An idle writer blocks no reader: readers get the last committed state at once, and the
// writer's own statements still see all it changed.
TEST(GraphConcurrency, ReadersReadTheCommittedStateBesideAnIdleWriter) {
  auto db = Database::open_in_memory();
  db->run("CREATE (:Kept {n: 1})-[:R]->(:Kept {n: 2})");
  const std::vector<std::string> committed = {"2 | 3 | 1"};
  const char* state =
      "OPTIONAL MATCH (k:Kept) WITH count(k) AS kept, sum(k.n) AS total "
      "OPTIONAL MATCH ()-[r:R]->() RETURN kept, total, count(r)";
  for (bool commit : {false, true}) {
    auto tx = db->begin();
    tx->run("MATCH (k:Kept {n: 1}) DETACH DELETE k");
    tx->run("MATCH (k:Kept {n: 2}) SET k.n = 20 CREATE (k)-[:R]->(:Kept {n: 5})");
    std::vector<std::string> seen;
    std::thread reader([&] { seen = testing::run_text(*db, state); });
    reader.join();  // would time out if it waited for the writer
    EXPECT_EQ(seen, committed);
    EXPECT_EQ(testing::run_text(*db, "RETURN 1"), std::vector<std::string>{"1"});
    EXPECT_EQ(testing::rows_text(tx->run(state)), std::vector<std::string>{"2 | 25 | 1"});
    EXPECT_EQ(testing::run_text(*db, state), committed);
    if (commit)
      tx->commit();
    else
      tx->rollback();
  }
  EXPECT_EQ(testing::run_text(*db, state), std::vector<std::string>{"2 | 25 | 1"});
  EXPECT_EQ(testing::run_text(*db, "MATCH (k:Kept {n: 20}) RETURN k.n"), std::vector<std::string>{"20"});
}

// A transaction's new records carry no undo of their properties: rolled back, parked for
// readers and put back, the graph and its indexes must still be exactly as they were.
TEST(GraphConcurrency, ATransactionsNewRecordsLeaveNoTraceWhenParkedOrRolledBack) {
  auto db = Database::open_in_memory();
  db->run("CREATE CONSTRAINT n_id FOR (n:N) REQUIRE n.id IS UNIQUE");
  db->run("CREATE (:N {id: 'old', v: 1})");
  const char* state = "MATCH (n:N) OPTIONAL MATCH (n)-[r]->() RETURN n.id, n.v, n.w, r.w ORDER BY n.id";
  const std::vector<std::string> committed = {"\"old\" | 1 | null | null"};
  const std::vector<std::string> written = {"\"old\" | 7 | null | null", "\"renamed\" | 4 | null | 2"};
  auto by_id = [&](const char* id) { return testing::run_text(*db, "MATCH (n:N {id: $id}) RETURN n.v", {{"id", id}}); };
  for (bool commit : {false, true}) {
    auto tx = db->begin();
    tx->run(
        "MATCH (o:N {id: 'old'}) CREATE (n:N {id: 'new', v: 2})-[r:R {w: 1}]->(o) "
        "SET n.v = 3, n.w = 'x', r.w = 5, o.v = 7 REMOVE n.w");
    tx->run("MATCH (n:N {id: 'new'})-[r:R]->() SET n.id = 'renamed', n.v = 4, r.w = 2");
    for (int round = 0; round < 2; ++round) {  // parked by a reader, put back by the writer, twice
      std::vector<std::string> seen, renamed;
      std::thread reader([&] {
        seen = testing::run_text(*db, state);
        renamed = by_id("renamed");
      });
      reader.join();
      EXPECT_EQ(seen, committed);
      EXPECT_TRUE(renamed.empty());
      EXPECT_EQ(testing::rows_text(tx->run(state)), written);
    }
    if (commit)
      tx->commit();
    else
      tx->rollback();
    EXPECT_EQ(testing::run_text(*db, state), commit ? written : committed);
    EXPECT_TRUE(by_id("new").empty());
    EXPECT_EQ(by_id("renamed").size(), commit ? 1u : 0u);
  }
  EXPECT_THROW(db->run("CREATE (:N {id: 'renamed'})"), CypherError);
  db->run("CREATE (:N {id: 'new'})");
  EXPECT_EQ(by_id("new").size(), 1u);
}

}  // namespace
}  // namespace velmora::graphd
