// Who holds a label, and what a SET of many keys leaves on a record: whatever order the changes
// come in and however many there are, every scan and every rollback answers as a plain
// reference of the same changes does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "graph_fixture.h"
#include "graphd/common/value_ops.h"
#include "graphd/storage/label_members.h"

namespace velmora::graphd {
namespace {

using testing::run_text;

std::vector<int64_t> members_of(const storage::LabelMembers& m) {
  std::vector<int64_t> ids;
  m.for_each([&](int64_t id) { ids.push_back(id); });
  return ids;
}

// One step of a sequence: add (or, with `erase`, remove) the ids from `first` by `step`, `count`
// of them (a negative step walks down).
struct Step {
  bool erase;
  int64_t first, step, count;
};

struct MembersCase {
  const char* name;
  std::vector<Step> steps;
};

TEST(LabelMembers, AgreesWithASortedSetWhateverOrderIdsComeAndGoIn) {
  const int64_t kRange = int64_t{1} << 16;
  const std::vector<MembersCase> cases = {
      {"appended, then removed from the first", {{false, 0, 1, 9000}, {true, 0, 1, 9000}}},
      {"added from the last down, removed from the last down", {{false, 8999, -1, 9000}, {true, 8999, -1, 9000}}},
      {"a dense range thinned back to an array and filled again",
       {{false, 0, 1, 6000}, {true, 0, 2, 3000}, {true, 1, 4, 1000}, {false, 0, 1, 6000}}},
      {"ids either side of a range's edge", {{false, kRange - 3, 1, 6}, {true, kRange - 1, 1, 2}}},
      {"ranges far apart, the middle one made last",
       {{false, 0, 1, 10}, {false, 5 * kRange, 1, 10}, {false, 2 * kRange, 1, 5000}, {true, 2 * kRange, 7, 400}}},
      {"an id added twice, removed twice", {{false, 5, 1, 1}, {false, 5, 1, 1}, {true, 5, 1, 1}, {true, 5, 1, 1}}},
      {"removing what never was", {{true, 3, 1, 4}, {false, 100, 1, 2}, {true, 99, 1, 4}}},
  };
  for (const auto& c : cases) {
    storage::LabelMembers members;
    std::set<int64_t> expected;
    for (const Step& s : c.steps)
      for (int64_t k = 0, id = s.first; k < s.count; ++k, id += s.step) {
        const bool changed = s.erase ? expected.erase(id) == 1 : expected.insert(id).second;
        ASSERT_EQ(s.erase ? members.erase(id) : members.insert(id), changed) << c.name << ": " << id;
      }
    EXPECT_EQ(members.size(), expected.size()) << c.name;
    EXPECT_EQ(members_of(members), std::vector<int64_t>(expected.begin(), expected.end())) << c.name;
  }
  // And at random, over three ranges, each member read back after every thousand changes.
  storage::LabelMembers members;
  std::set<int64_t> expected;
  std::mt19937 gen(11);
  for (int i = 0; i < 60000; ++i) {
    const auto id = static_cast<int64_t>(gen() % static_cast<uint32_t>(3 * kRange));
    const bool erase = gen() % 3 == 0 || i > 45000;
    ASSERT_EQ(erase ? members.erase(id) : members.insert(id),
              erase ? expected.erase(id) == 1 : expected.insert(id).second);
    if (i % 1000 == 0) {
      ASSERT_EQ(members_of(members), std::vector<int64_t>(expected.begin(), expected.end())) << i;
    }
  }
  EXPECT_EQ(members.size(), expected.size());
}

std::vector<std::string> as_rows(const std::set<int64_t>& ids) {
  std::vector<std::string> rows;
  for (int64_t id : ids) rows.push_back(std::to_string(id));
  return rows;
}

// A graph of `count` nodes :A, node i holding {i: i} (its ids run as i does).
std::unique_ptr<Database> graph_of_labelled_nodes(int64_t count) {
  auto db = Database::open_in_memory();
  db->run("UNWIND range(0, $n - 1) AS i CREATE (:A {i: i})", {{"n", count}});
  return db;
}

// A label taken off and put back on tens of thousands of nodes in single statements, in either
// order, and nodes deleted: scans by the label list its nodes ascending after each, and a
// rolled back transaction leaves the scans as they were.
TEST(LabelMembership, ScansFollowLargeChangesAndRollbacksInIdOrder) {
  const int64_t kNodes = 70000;  // past one range of ids: both kinds of range, and their edge
  auto db = graph_of_labelled_nodes(kNodes);
  std::set<int64_t> alive, with_a;
  for (int64_t i = 0; i < kNodes; ++i) alive.insert(i);
  with_a = alive;
  const std::string scan = "MATCH (n:A) RETURN n.i";
  enum class Kind { Remove, Add, DeleteLabelled };
  struct Change {
    const char* query;
    Kind kind;
    bool (*chosen)(int64_t i);  // the query's WHERE
  };
  const std::vector<Change> changes = {
      {"MATCH (n:A) WHERE n.i % 2 = 0 REMOVE n:A", Kind::Remove, [](int64_t i) { return i % 2 == 0; }},
      {"MATCH (n) WHERE n.i % 4 = 0 WITH n ORDER BY n.i DESC SET n:A", Kind::Add, [](int64_t i) { return i % 4 == 0; }},
      {"MATCH (n:A) WHERE n.i % 3 = 1 DELETE n", Kind::DeleteLabelled, [](int64_t i) { return i % 3 == 1; }},
      {"MATCH (n) WHERE n.i >= 60000 WITH n ORDER BY n.i DESC SET n:A", Kind::Add,
       [](int64_t i) { return i >= 60000; }},
      {"MATCH (n:A) WITH n ORDER BY n.i DESC REMOVE n:A", Kind::Remove, [](int64_t) { return true; }},
  };
  for (const auto& c : changes) {
    auto before = run_text(*db, scan);
    auto tx = db->begin();
    tx->run(c.query);
    tx->rollback();
    ASSERT_EQ(run_text(*db, scan), before) << "rolled back: " << c.query;
    db->run(c.query);
    for (int64_t i = 0; i < kNodes; ++i) {
      if (!c.chosen(i) || !alive.count(i)) continue;
      if (c.kind == Kind::Add) {
        with_a.insert(i);
      } else if (with_a.erase(i) == 1 && c.kind == Kind::DeleteLabelled) {
        alive.erase(i);
      }
    }
    ASSERT_EQ(run_text(*db, scan), as_rows(with_a)) << c.query;
  }
  EXPECT_EQ(run_text(*db, "MATCH (n:A) RETURN count(n)"), std::vector<std::string>{std::to_string(with_a.size())});
}

// Thousands of nodes sharing an indexed value, taken off it by one statement after another (from
// the middle, every other one, the last ones) and some given it again in another order: the look-up
// by the value lists the nodes left in the order they took it, down to none.
TEST(SharedIndexedValue, LookUpsKeepTheNodesLeftInTheirOrder) {
  const int64_t kNodes = 3000;
  auto db = graph_of_labelled_nodes(kNodes);
  db->run("CREATE INDEX a_kind FOR (n:A) ON (n.kind)");
  db->run("MATCH (n:A) SET n.kind = 'x'");
  std::vector<int64_t> holding;  // in the order they took 'x'
  for (int64_t i = 0; i < kNodes; ++i) holding.push_back(i);
  struct Change {
    const char* query;
    bool takes;                 // gives the nodes 'x' (else takes them off it)
    bool (*chosen)(int64_t i);  // the query's WHERE
  };
  const std::vector<Change> changes = {
      {"MATCH (n:A {kind: 'x'}) WHERE n.i >= 1000 AND n.i < 2000 DETACH DELETE n", false,
       [](int64_t i) { return i >= 1000 && i < 2000; }},
      {"MATCH (n:A {kind: 'x'}) WHERE n.i % 2 = 1 SET n.kind = 'y'", false, [](int64_t i) { return i % 2 == 1; }},
      {"MATCH (n:A {kind: 'y'}) WHERE n.i < 500 WITH n ORDER BY n.i DESC SET n.kind = 'x'", true,
       [](int64_t i) { return i < 500 && i % 2 == 1; }},
      {"MATCH (n:A {kind: 'x'}) WHERE n.i >= 2500 REMOVE n.kind", false, [](int64_t i) { return i >= 2500; }},
      {"MATCH (n:A {kind: 'x'}) WHERE n.i < 250 SET n.kind = 'z'", false, [](int64_t i) { return i < 250; }},
      {"MATCH (n:A {kind: 'x'}) DELETE n", false, [](int64_t) { return true; }},
  };
  for (const auto& c : changes) {
    db->run(c.query);
    if (c.takes) {
      for (int64_t i = kNodes - 1; i >= 0; --i)
        if (c.chosen(i)) holding.push_back(i);
    } else {
      std::erase_if(holding, c.chosen);
    }
    std::vector<std::string> expected;
    for (int64_t i : holding) expected.push_back(std::to_string(i));
    ASSERT_EQ(run_text(*db, "MATCH (n:A {kind: 'x'}) RETURN n.i"), expected) << c.query;
  }
  EXPECT_EQ(run_text(*db, "MATCH (n:A {kind: 'z'}) RETURN count(n)"), std::vector<std::string>{"250"});
}

using PropertyModel = std::vector<std::pair<std::string, Value>>;

// What a SET of `m` leaves, key by key as the language states it: with `replace` the keys not in
// `m` go first; then each key of `m` in turn, a null removing it, a value replacing it where it
// stands or, new, joining the end. Returns how many keys count as set.
int64_t set_by_key(PropertyModel& list, const Map& m, bool replace) {
  int64_t counted = 0;
  if (replace) counted += static_cast<int64_t>(std::erase_if(list, [&](const auto& p) { return !m.count(p.first); }));
  for (const auto& item : m) {
    const auto& [k, v] = item;
    auto at = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.first == item.first; });
    if (at == list.end() && v.is_null()) continue;
    ++counted;
    if (at == list.end())
      list.emplace_back(k, v);
    else if (v.is_null())
      list.erase(at);
    else
      at->second = v;
  }
  return counted;
}

// As the read of a record's [key, value] pairs shows them.
std::vector<std::string> as_pairs(const PropertyModel& list) {
  List out;
  for (const auto& [k, v] : list) out.push_back(Value(List{Value(k), v}));
  return {cypher_literal(Value(std::move(out)))};
}

// `keys` keys k0.. holding their number; every fifth one a string.
PropertyModel record_of_keys(int keys) {
  PropertyModel list;
  for (int i = 0; i < keys; ++i)
    list.emplace_back("k" + std::to_string(i), i % 5 == 0 ? Value("s" + std::to_string(i)) : Value(int64_t{i}));
  return list;
}

// A map over `keys` of the record's keys and as many new ones: the same value, another value,
// null, a value of another type, and new keys with values or null.
Map change_of(const PropertyModel& record, int keys) {
  Map m;
  for (int i = 0; i < keys; ++i) {
    const auto& [k, v] = record[static_cast<size_t>(i)];
    switch (i % 4) {
      case 0: m[k] = v; break;
      case 1: m[k] = Value(int64_t{-i}); break;
      case 2: m[k] = Value(); break;
      default: m[k] = Value(static_cast<double>(i)); break;
    }
    m["new" + std::to_string(i)] = i % 3 == 0 ? Value() : Value(int64_t{i});
  }
  return m;
}

// SET e += $m and SET e = $m on a labelled node, a node without a label and a relationship,
// with maps small and large: the record's keys in their order, its values and the count of
// properties set are those of the key-by-key reading; a rolled back transaction leaves the
// record as it was, keys in their order; a look-up by `id` follows the node both ways.
TEST(ManyKeySet, LeavesWhatKeyByKeySettingLeavesAndRollsBackExactly) {
  struct Case {
    const char* element;  // the pattern that binds `e`
    bool node;
    bool replace;
    int keys;
  };
  std::vector<Case> cases;
  for (const auto& [element, node] : {std::pair{"(e:P)", true}, {"(e {tag: 'loose'})", true}, {"()-[e:R]->()", false}})
    for (bool replace : {false, true})
      for (int keys : {3, 40, 3000}) cases.push_back({element, node, replace, keys});
  for (const auto& c : cases) {
    const std::string name = std::string(c.element) + (c.replace ? " = " : " += ") + std::to_string(c.keys);
    auto db = Database::open_in_memory();
    Map start, loose;
    for (const auto& [k, v] : record_of_keys(c.keys)) start[k] = v;
    loose = start;
    loose["tag"] = Value("loose");
    db->run("CREATE (:P $start)-[:R $start]->(), ($loose)", {{"start", start}, {"loose", loose}});
    const bool tagged = c.element[3] == '{';
    if (tagged) start = loose;
    const std::string match = std::string("MATCH ") + c.element;
    db->run(match + " SET e.id = 'before', e.k1 = 'before'");
    PropertyModel record(start.begin(), start.end());  // made with the map's keys in its order
    set_by_key(record, Map{{"id", Value("before")}, {"k1", Value("before")}}, false);
    const std::string read = match + " RETURN [k IN keys(e) | [k, e[k]]]";
    auto by_id = [&](const char* id) {
      return run_text(*db, std::string("MATCH (n {id: '") + id + "'}) RETURN count(n)").at(0);
    };
    Map m = change_of(record, c.keys);
    m["id"] = Value("after");
    if (tagged) m["tag"] = Value("loose");
    const std::string set = match + (c.replace ? " SET e = $m" : " SET e += $m");

    auto tx = db->begin();
    tx->run(set, {{"m", m}});
    tx->rollback();
    ASSERT_EQ(run_text(*db, read), as_pairs(record)) << name << ", rolled back";
    EXPECT_EQ(by_id("before"), c.node ? "1" : "0") << name;

    const int64_t counted = set_by_key(record, m, c.replace);
    EXPECT_EQ(db->run(set, {{"m", m}}).summary.counters.properties_set, counted) << name;
    ASSERT_EQ(run_text(*db, read), as_pairs(record)) << name;
    EXPECT_EQ(by_id("after"), c.node ? "1" : "0") << name;
    EXPECT_EQ(by_id("before"), "0") << name;

    // Undone over two changes in one transaction.
    tx = db->begin();
    tx->run(set, {{"m", tagged ? Map{{"tag", Value("loose")}} : Map{}}});
    tx->run(set, {{"m", start}});
    tx->rollback();
    EXPECT_EQ(run_text(*db, read), as_pairs(record)) << name << ", second rollback";
    EXPECT_EQ(by_id("after"), c.node ? "1" : "0") << name;
  }
}

// A hub of `count` relationships :T to nodes {i}, made in the order of i; and as many nodes :S
// sharing one indexed value.
std::unique_ptr<Database> hub_and_shared_value(int64_t count) {
  auto db = Database::open_in_memory();
  db->run("CREATE INDEX s_status FOR (s:S) ON (s.status)");
  db->run("CREATE (:H)");
  db->run("MATCH (h:H) UNWIND range(0, $n - 1) AS i CREATE (h)-[:T]->({i: i})", {{"n", count}});
  db->run("UNWIND range(0, $n - 1) AS i CREATE (:S {status: 'open', i: i})", {{"n", count}});
  return db;
}

// Many relationships of one node, and many nodes of one indexed value, deleted in one statement
// or several: the expansion from the node and the look-up by the value list what is left in the
// order it was made, a reader beside the open transaction sees none of it (its changes set aside
// and put back), and a rollback puts back the node's relationships in their order and the
// value's nodes all (in their order when they were the value's last).
TEST(LargeDeletes, ExpansionsAndIndexLookUpsKeepTheirOrderThroughDeletesAndRollbacks) {
  const int64_t kCount = 3000;
  const std::vector<std::string> reads = {"MATCH (:H)-[:T]->(x) RETURN x.i", "MATCH (s:S {status: 'open'}) RETURN s.i"};
  struct Case {
    std::vector<const char*> statements;  // in one transaction
    bool (*kept)(int64_t i);              // which rows stay
  };
  const std::vector<Case> cases = {
      {{"MATCH (h:H) DETACH DELETE h", "MATCH (s:S) DETACH DELETE s"}, [](int64_t) { return false; }},
      {{"MATCH (:H)-[r:T]->(x) WHERE x.i % 2 = 0 DELETE r", "MATCH (s:S) WHERE s.i % 2 = 0 DELETE s"},
       [](int64_t i) { return i % 2 != 0; }},
      {{"MATCH (:H)-[r:T]->(x) WHERE x.i % 3 = 0 DELETE r", "MATCH (:H)-[r:T]->(x) WHERE x.i % 3 = 1 DELETE r",
        "MATCH (s:S) WHERE s.i % 3 = 1 DELETE s", "MATCH (s:S) WHERE s.i % 3 = 0 DELETE s"},
       [](int64_t i) { return i % 3 == 2; }},
      {{"MATCH (h:H)-[r:T]->(x) WHERE x.i >= 1000 DELETE r, x", "MATCH (s:S) WHERE s.i >= 1000 DELETE s"},
       [](int64_t i) { return i < 1000; }},
  };
  for (const auto& c : cases) {
    const std::string name = c.statements.front();
    auto db = hub_and_shared_value(kCount);
    std::vector<std::vector<std::string>> before;
    for (const auto& read : reads) before.push_back(run_text(*db, read));
    std::set<int64_t> kept;
    for (int64_t i = 0; i < kCount; ++i)
      if (c.kept(i)) kept.insert(i);

    // The value's nodes put back between others keep their number, not their place: compared
    // as sets unless the deletes took the last of them.
    const bool deleted_the_last = !c.kept(kCount - 1);
    auto put_back = [&](size_t read) {
      auto rows = run_text(*db, reads[read]), expected = before[read];
      if (read == 1 && !deleted_the_last) {
        std::sort(rows.begin(), rows.end());
        std::sort(expected.begin(), expected.end());
      }
      return rows == expected;
    };
    auto tx = db->begin();
    for (const char* statement : c.statements) tx->run(statement);
    for (size_t i = 0; i < reads.size(); ++i) {
      EXPECT_TRUE(put_back(i)) << name << ", read beside it: " << reads[i];
      EXPECT_EQ(testing::rows_text(tx->run(reads[i])), as_rows(kept)) << name << ", read within it";
    }
    tx->rollback();
    for (size_t i = 0; i < reads.size(); ++i) EXPECT_TRUE(put_back(i)) << name << ", rolled back: " << reads[i];

    tx = db->begin();
    for (const char* statement : c.statements) tx->run(statement);
    tx->commit();
    for (const auto& read : reads) EXPECT_EQ(run_text(*db, read), as_rows(kept)) << name << ": " << read;
  }
}

}  // namespace
}  // namespace velmora::graphd
