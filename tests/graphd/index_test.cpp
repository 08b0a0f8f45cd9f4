// The value index the engine looks `id`s up in: whatever order values come and go in, every
// look-up answers as a plain map of the same values would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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

// One step of a value's life in the index: its nodes `ids` added, or (with `erase`) taken off.
struct IdStep {
  bool erase;
  std::vector<int64_t> ids;
};

std::vector<int64_t> ids_of(const IdList& list) { return {list.begin(), list.end()}; }

// The ids a value keeps after removals from anywhere: those left, in the order they came, the
// count of them, and none once the last goes; in a list that came sorted and in one that did not.
TEST(IdList, KeepsTheIdsLeftInTheirOrderThroughRemovals) {
  struct Case {
    const char* name;
    std::vector<IdStep> steps;
    std::vector<int64_t> left;
  };
  const std::vector<Case> cases = {
      {"one, taken off", {{false, {4}}, {true, {4}}}, {}},
      {"from the middle", {{false, {1, 2, 3, 4, 5}}, {true, {3}}}, {1, 2, 4, 5}},
      {"from the end", {{false, {1, 2, 3, 4, 5}}, {true, {5, 4}}}, {1, 2, 3}},
      {"from the first", {{false, {1, 2, 3, 4, 5}}, {true, {1, 2}}}, {3, 4, 5}},
      {"down to one", {{false, {1, 2, 3, 4, 5}}, {true, {2, 5, 1, 3}}}, {4}},
      {"down to none", {{false, {1, 2, 3}}, {true, {2, 3, 1}}}, {}},
      {"ids that were never there", {{false, {2, 4, 6}}, {true, {3, 7, 0}}}, {2, 4, 6}},
      {"an id taken off twice", {{false, {2, 4, 6, 8}}, {true, {4, 4}}}, {2, 6, 8}},
      {"out of order, from the middle", {{false, {9, 3, 7, 1, 5}}, {true, {7, 1}}}, {9, 3, 5}},
      {"out of order, down to one", {{false, {9, 3, 7, 1, 5}}, {true, {3, 9, 5, 1}}}, {7}},
      {"put back after others, then taken from the middle",
       {{false, {1, 2, 3, 4}}, {true, {2}}, {false, {2, 5}}, {true, {4, 1}}},
       {3, 2, 5}},
      {"emptied, then used again", {{false, {1, 2, 3}}, {true, {1, 2, 3}}, {false, {7, 6}}}, {7, 6}},
      {"most of a long list, from the middle out",
       {{false, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19}}, {true, {14, 15, 13, 16, 12, 17, 11}}, {false, {20}}},
       {10, 18, 19, 20}},
  };
  for (const auto& c : cases) {
    IdList list;
    for (const IdStep& step : c.steps)
      for (int64_t id : step.ids) step.erase ? list.erase(id) : list.push_back(id);
    EXPECT_EQ(ids_of(list), c.left) << c.name;
    EXPECT_EQ(list.size(), c.left.size()) << c.name;
    EXPECT_EQ(list.empty(), c.left.empty()) << c.name;
  }
}

// At random, over ids that come back after they went (so that the list is sorted at times and
// not at others), against a plain vector: every removal finds its id wherever it stands.
TEST(IdList, AgreesWithAVectorWhereverIdsGoFrom) {
  IdList list;
  std::vector<int64_t> expected;
  std::mt19937 gen(5);
  for (int step = 0; step < 30000; ++step) {
    const auto id = static_cast<int64_t>(gen() % 400);
    const bool held = std::find(expected.begin(), expected.end(), id) != expected.end();
    if (held) {
      list.erase(id);
      std::erase(expected, id);
    } else if (gen() % 2 == 0 || step > 25000) {
      list.erase(id);  // one it does not hold
    } else {
      list.push_back(id);
      expected.push_back(id);
    }
    ASSERT_EQ(list.size(), expected.size()) << step;
    if (step % 100 == 0) {
      ASSERT_EQ(ids_of(list), expected) << step;
    }
  }
  EXPECT_EQ(ids_of(list), expected);
}

// The graph's own removal: a value's entry goes with its last node, whichever node that is.
TEST(ValueIdIndex, DropsAValueWithItsLastId) {
  ValueIdIndex index;
  const Value shared("shared");
  for (int64_t id : {3, 1, 2}) index.at(shared).push_back(id);
  index.at(Value("other")).push_back(9);
  for (int64_t id : {1, 3, 2}) {
    IdList* ids = index.find(shared);
    ASSERT_NE(ids, nullptr) << id;
    ids->erase(id);
    if (ids->empty()) index.erase(shared);
  }
  EXPECT_EQ(index.find(shared), nullptr);
  EXPECT_EQ(index.size(), 1U);
  ASSERT_NE(index.find(Value("other")), nullptr);
  EXPECT_EQ(ids_of(*index.find(Value("other"))), std::vector<int64_t>{9});
}

}  // namespace
}  // namespace velmora::graphd::storage
