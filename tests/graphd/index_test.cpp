// The value index the engine looks `id`s up in: whatever order values come and go in, every
// look-up answers as a plain map of the same values would.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "graphd/storage/graph.h"

namespace velmora::graphd::storage {
namespace {

// Value `k` in one of the forms the index holds as the same: an integer, the equal float, or
// (for its own keys) a string.
Value form_of(int k, int form) {
  if (k % 3 == 0) return Value("key-" + std::to_string(k));
  return form == 0 ? Value(int64_t{k}) : Value(static_cast<double>(k));
}

TEST(ValueIdIndex, AgreesWithAMapThroughAddsAndRemovalsInAnyOrder) {
  ValueIdIndex index;
  std::map<int, std::vector<int64_t>> expected;
  std::mt19937 gen(7);
  auto check = [&](int k) {
    const IdList* ids = index.find(form_of(k, static_cast<int>(gen() % 2)));
    const auto it = expected.find(k);
    if (it == expected.end()) {
      EXPECT_EQ(ids, nullptr) << k;
      return;
    }
    ASSERT_NE(ids, nullptr) << k;
    EXPECT_EQ(std::vector<int64_t>(ids->begin(), ids->end()), it->second) << k;
  };
  // Few values for many steps: long probe runs, values that come back after they went, and a
  // table that grows while it holds them.
  int64_t next_id = 0;
  for (int step = 0; step < 40000; ++step) {
    const int k = static_cast<int>(gen() % (step < 20000 ? 3000 : 600));
    const Value v = form_of(k, static_cast<int>(gen() % 2));
    auto it = expected.find(k);
    if (gen() % 3 != 0 || it == expected.end()) {
      index.at(v).push_back(next_id);
      expected[k].push_back(next_id++);
    } else {
      // The way the graph removes a node from an index: its id, then the value once it has none.
      const int64_t id = it->second[gen() % it->second.size()];
      IdList* ids = index.find(v);
      ASSERT_NE(ids, nullptr) << k;
      ids->erase(id);
      std::erase(it->second, id);
      if (ids->empty()) index.erase(v);
      if (it->second.empty()) expected.erase(it);
    }
    check(k);
    check(static_cast<int>(gen() % 3000));
  }
  EXPECT_EQ(index.size(), expected.size());
  for (int k = 0; k < 3000; ++k) check(k);
}

}  // namespace
}  // namespace velmora::graphd::storage
