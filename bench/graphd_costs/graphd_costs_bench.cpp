// What one large statement costs as it grows: a label taken off N nodes, and the nodes deleted;
// a node's N relationships deleted, all or every other one; a SET of a K-key map on one node;
// N nodes sharing an indexed value given another, or every other one of them deleted; each with
// its rollback, at N, 2N and 4N (the shared value at 10k and 100k). Each runs against an anchor of
// its own size, rounds interleaved, on a graph made afresh for every round: the statement that
// reads the same records and sets one property on each (for the labels, the shared value and the
// relationships), and a node created with the same K-key map (for the SET). Work that grows as its
// size keeps the ratio flat from one size to the next, and the time per node or key the same; work
// that grows as its square doubles them at each step.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/interleaved.h"

#include "graphd/database.h"

using velmora::graphd::Database;
using velmora::graphd::Map;
using velmora::graphd::Value;

namespace {

namespace vb = velmora::bench;

constexpr int kRounds = 5;

// N, 2N and 4N, each size one run of kRounds rounds.
void at_three_sizes(benchmark::internal::Benchmark* b, int64_t n) {
  b->Arg(n)->Arg(2 * n)->Arg(4 * n)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}
void records_at_three_sizes(benchmark::internal::Benchmark* b) { at_three_sizes(b, 50000); }
void keys_at_three_sizes(benchmark::internal::Benchmark* b) { at_three_sizes(b, 25000); }
void ten_and_a_hundred_thousand(benchmark::internal::Benchmark* b) {
  b->Arg(10000)->Arg(100000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}

// `count` nodes :L, node i holding {i: i}.
std::unique_ptr<Database> labelled_nodes(int64_t count) {
  auto db = Database::open_in_memory();
  db->run("UNWIND range(0, $n - 1) AS i CREATE (:L {i: i})", {{"n", count}});
  return db;
}

// `count` nodes :L {i: i, kind: 'x'}, :L indexed on `kind`.
std::unique_ptr<Database> nodes_sharing_a_value(int64_t count) {
  auto db = Database::open_in_memory();
  db->run("CREATE INDEX l_kind FOR (n:L) ON (n.kind)");
  db->run("UNWIND range(0, $n - 1) AS i CREATE (:L {i: i, kind: 'x'})", {{"n", count}});
  return db;
}

using GraphOf = std::unique_ptr<Database> (*)(int64_t count);

// The statement on a fresh graph of `count` nodes, then (in `rollbacks`) its rollback.
double statement_and_rollback(GraphOf graph_of, int64_t count, const std::string& statement,
                              std::vector<double>& rollbacks) {
  auto db = graph_of(count);
  auto tx = db->begin();
  const double s = vb::seconds_of([&] { tx->run(statement); });
  rollbacks.push_back(vb::seconds_of([&] { tx->rollback(); }));
  return s;
}

void label_statement(benchmark::State& state, const std::string& statement, GraphOf graph_of = labelled_nodes,
                     const std::string& anchor = "MATCH (n:L) SET n.seen = true") {
  const int64_t count = state.range(0);
  std::vector<double> rollbacks, anchor_rollbacks;
  vb::Interleaved r;
  for (auto _ : state)
    r = vb::interleave(
        kRounds, [&] { return statement_and_rollback(graph_of, count, statement, rollbacks); },
        [&] { return statement_and_rollback(graph_of, count, anchor, anchor_rollbacks); });
  vb::report(state, r, 1e3, "ms");
  state.counters["work_us_a_node"] = vb::median(r.work) * 1e6 / static_cast<double>(count);
  state.counters["rollback_ms"] = vb::median(rollbacks) * 1e3;
  state.counters["anchor_rollback_ms"] = vb::median(anchor_rollbacks) * 1e3;
}

void BM_RemoveLabel(benchmark::State& state) { label_statement(state, "MATCH (n:L) REMOVE n:L"); }
BENCHMARK(BM_RemoveLabel)->Apply(records_at_three_sizes);

void BM_DeleteLabelled(benchmark::State& state) { label_statement(state, "MATCH (n:L) DELETE n"); }
BENCHMARK(BM_DeleteLabelled)->Apply(records_at_three_sizes);

// Each node taken off the value's list of the index, in the order the look-up lists them.
void BM_SetSharedValue(benchmark::State& state) {
  label_statement(state, "MATCH (n:L {kind: 'x'}) SET n.kind = 'y'", nodes_sharing_a_value,
                  "MATCH (n:L {kind: 'x'}) SET n.seen = true");
}
BENCHMARK(BM_SetSharedValue)->Apply(ten_and_a_hundred_thousand);

// Every other one: each goes from between two that keep the value. (Deleting them all goes from
// the highest id down, each then the last of the list, and cost no more than this before.)
void BM_DeleteHalfOfAValue(benchmark::State& state) {
  label_statement(state, "MATCH (n:L {kind: 'x'}) WHERE n.i % 2 = 0 DETACH DELETE n", nodes_sharing_a_value,
                  "MATCH (n:L {kind: 'x'}) WHERE n.i % 2 = 0 SET n.seen = true");
}
BENCHMARK(BM_DeleteHalfOfAValue)->Apply(ten_and_a_hundred_thousand);

// A node with N relationships to nodes {i} of their own, some or all of them deleted in one
// statement and rolled back, against the statement that sets a property on each of those
// relationships instead.
void hub_statement(benchmark::State& state, const std::string& statement, const std::string& anchor) {
  const int64_t count = state.range(0);
  auto one_round = [&](const std::string& run, std::vector<double>& rollbacks) {
    auto db = Database::open_in_memory();
    db->run("CREATE (:H)");
    db->run("MATCH (h:H) UNWIND range(1, $n) AS i CREATE (h)-[:T]->({i: i})", {{"n", count}});
    auto tx = db->begin();
    const double s = vb::seconds_of([&] { tx->run(run); });
    rollbacks.push_back(vb::seconds_of([&] { tx->rollback(); }));
    return s;
  };
  std::vector<double> rollbacks, anchor_rollbacks;
  vb::Interleaved r;
  for (auto _ : state)
    r = vb::interleave(
        kRounds, [&] { return one_round(statement, rollbacks); }, [&] { return one_round(anchor, anchor_rollbacks); });
  vb::report(state, r, 1e3, "ms");
  state.counters["work_us_a_relationship"] = vb::median(r.work) * 1e6 / static_cast<double>(count);
  state.counters["rollback_ms"] = vb::median(rollbacks) * 1e3;
  state.counters["anchor_rollback_ms"] = vb::median(anchor_rollbacks) * 1e3;
}

void BM_DetachDeleteHub(benchmark::State& state) {
  hub_statement(state, "MATCH (h:H) DETACH DELETE h", "MATCH (:H)-[r:T]->() SET r.seen = true");
}
BENCHMARK(BM_DetachDeleteHub)->Apply(records_at_three_sizes);

// Every other one: each goes from between two that stay.
void BM_DeleteHalfOfAHub(benchmark::State& state) {
  hub_statement(state, "MATCH (:H)-[r:T]->(x) WHERE x.i % 2 = 0 DELETE r",
                "MATCH (:H)-[r:T]->(x) WHERE x.i % 2 = 0 SET r.seen = true");
}
BENCHMARK(BM_DeleteHalfOfAHub)->Apply(records_at_three_sizes);

// A map over the node's `keys` keys: every other one given a new value, the rest left, and as
// many new keys.
Map change_of(int64_t keys) {
  Map m;
  for (int64_t i = 0; i < keys; ++i) {
    if (i % 2 == 0) m["k" + std::to_string(i)] = Value(-i);
    m["new" + std::to_string(i)] = Value(i);
  }
  return m;
}

void BM_SetManyKeys(benchmark::State& state) {
  const int64_t keys = state.range(0);
  Map start;
  for (int64_t i = 0; i < keys; ++i) start["k" + std::to_string(i)] = Value(i);
  const Map change = change_of(keys);
  std::vector<double> rollbacks;
  vb::Interleaved r;
  for (auto _ : state)
    r = vb::interleave(
        kRounds,
        [&] {
          auto db = Database::open_in_memory();
          db->run("CREATE (:P $m)", {{"m", start}});
          auto tx = db->begin();
          const double s = vb::seconds_of([&] { tx->run("MATCH (n:P) SET n += $m", {{"m", change}}); });
          rollbacks.push_back(vb::seconds_of([&] { tx->rollback(); }));
          return s;
        },
        [&] {
          auto db = Database::open_in_memory();
          return vb::seconds_of([&] { db->run("CREATE (:P $m)", {{"m", change}}); });
        });
  vb::report(state, r, 1e3, "ms");
  state.counters["work_us_a_key"] = vb::median(r.work) * 1e6 / static_cast<double>(change.size());
  state.counters["rollback_ms"] = vb::median(rollbacks) * 1e3;
}
BENCHMARK(BM_SetManyKeys)->Apply(keys_at_three_sizes);

}  // namespace

BENCHMARK_MAIN();
