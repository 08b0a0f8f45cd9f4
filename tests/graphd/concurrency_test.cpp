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

TEST(GraphConcurrency, UncommittedWritesAreNotRead) {
  DatabaseOptions opts;
  opts.lock_timeout = std::chrono::milliseconds(3000);
  auto db = Database::open_in_memory(opts);
  auto tx = db->begin();
  tx->run("CREATE (:Pending)");
  std::atomic<int64_t> seen{-1};
  std::thread reader([&] { seen = db->run("MATCH (p:Pending) RETURN count(p)").rows[0][0].as_int(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(seen, -1);  // waiting for the writer
  tx->rollback();
  reader.join();
  EXPECT_EQ(seen, 0);
}

}  // namespace
}  // namespace velmora::graphd
