// Speed and size of the embedded graph engine: MERGE by indexed id (autocommit and batched),
// point look-ups by id, and memory per node. The MERGE cases run with commits synced to the disk
// (the default: acknowledged means on disk) and, to show what the sync costs, without.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <malloc.h>

#include "graphd/database.h"

using velmora::graphd::Database;
using velmora::graphd::DatabaseOptions;
using velmora::graphd::Map;
using velmora::graphd::Value;

namespace {

std::filesystem::path fresh_file() {
  auto dir = std::filesystem::temp_directory_path() / ("graphd-bench-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  return dir / "graph.db";
}

const char* kMerge = "MERGE (f:Finding {id: $id}) SET f.confidence = $confidence, f.statement = $statement";

std::unique_ptr<Database> open_for_merges(benchmark::State& state, const std::filesystem::path& file) {
  DatabaseOptions options;
  options.fsync_each_commit = state.range(0) != 0;
  state.SetLabel(options.fsync_each_commit ? "synced" : "not synced");
  return Database::open(file, options);
}

void BM_MergeAutocommit(benchmark::State& state) {
  auto file = fresh_file();
  auto db = open_for_merges(state, file);
  db->run("CREATE INDEX finding_id IF NOT EXISTS FOR (f:Finding) ON (f.id)");
  int64_t i = 0;
  for (auto _ : state) {
    db->run(kMerge, {{"id", "fnd_" + std::to_string(i % 50000)}, {"confidence", 0.5}, {"statement", "s"}});
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
  db.reset();
  std::filesystem::remove_all(file.parent_path());
}
BENCHMARK(BM_MergeAutocommit)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MergeBatched(benchmark::State& state) {
  auto file = fresh_file();
  auto db = open_for_merges(state, file);
  db->run("CREATE INDEX finding_id IF NOT EXISTS FOR (f:Finding) ON (f.id)");
  int64_t i = 0;
  for (auto _ : state) {
    auto tx = db->begin();
    for (int k = 0; k < 1000; ++k, ++i)
      tx->run(kMerge, {{"id", "fnd_" + std::to_string(i % 200000)}, {"confidence", 0.5}, {"statement", "s"}});
    tx->commit();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  db.reset();
  std::filesystem::remove_all(file.parent_path());
}
BENCHMARK(BM_MergeBatched)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void fill(Database& db, int64_t n) {
  db.run("CREATE INDEX finding_id IF NOT EXISTS FOR (f:Finding) ON (f.id)");
  for (int64_t start = 0; start < n; start += 100000) {
    int64_t stop = std::min(n, start + 100000) - 1;
    db.run("UNWIND range($a, $b) AS x CREATE (:Finding {id: 'fnd_' + toString(x), confidence: 0.5, "
           "statement: 'a finding of moderate length', created_at: datetime('2024-01-20T10:30:45Z')})",
           {{"a", start}, {"b", stop}});
  }
}

void BM_LookupById(benchmark::State& state) {
  auto db = Database::open_in_memory();
  int64_t n = state.range(0);
  fill(*db, n);
  std::mt19937_64 gen(42);
  for (auto _ : state) {
    auto r = db->run("MATCH (f:Finding {id: $id}) RETURN f.statement AS s",
                     {{"id", "fnd_" + std::to_string(gen() % static_cast<uint64_t>(n))}});
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupById)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// Bytes handed out by malloc: unlike the resident size, not hidden by memory that earlier
// benchmarks freed and the allocator kept.
size_t allocated_bytes() { return mallinfo2().uordblks + mallinfo2().hblkhd; }

void BM_MemoryPerNode(benchmark::State& state) {
  for (auto _ : state) {
    size_t before = allocated_bytes();
    auto db = Database::open_in_memory();
    fill(*db, 100000);
    size_t after = allocated_bytes();
    state.counters["bytes_per_node"] = static_cast<double>(after - before) / 100000.0;
  }
}
BENCHMARK(BM_MemoryPerNode)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
