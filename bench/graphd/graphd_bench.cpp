// Speed and size of the embedded graph engine against SQLite itself, in the same run: MERGE by
// indexed id of a ten-property node (autocommit and 1,000 per transaction) against writing the
// same row with raw SQLite under the engine's own settings (WAL, exclusive lock, the same
// synchronous mode and table), point look-ups by id against SQLite's by primary key, and memory per ten-property node
// against SQLite's per row. The MERGE cases run with commits synced to the disk (the default: acknowledged means on
// disk) and, to show what the sync costs, without.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "graphd/database.h"

using velmora::graphd::Database;
using velmora::graphd::DatabaseOptions;
using velmora::graphd::List;
using velmora::graphd::Map;
using velmora::graphd::Value;

namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path fresh_file() {
  auto dir = std::filesystem::temp_directory_path() / ("graphd-bench-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  return dir / "graph.db";
}

// A finding as the research run stores it: ten properties.
const char* kMerge =
    "MERGE (f:Finding {id: $id}) SET f.statement = $statement, f.confidence = $confidence, "
    "f.created_at = datetime($created_at), f.tags = $tags, f.evidence = $evidence, f.parent_id = $parent_id, "
    "f.parent_type = $parent_type, f.iteration = $iteration, f.verified = $verified";

Map finding_params(int64_t i) {
  return {{"id", "fnd_" + std::to_string(i)},
          {"statement", "a finding of moderate length " + std::to_string(i)},
          {"confidence", 0.5},
          {"created_at", "2024-01-20T10:30:45Z"},
          {"tags", List{Value("bench"), Value("tag")}},
          {"evidence", "evidence text"},
          {"parent_id", "chl_" + std::to_string(i % 10)},
          {"parent_type", "challenge"},
          {"iteration", i % 5},
          {"verified", false}};
}

// The anchor: the engine's table, pragmas and row, written by an application that builds the
// row's text itself.
class RawSqlite {
 public:
  RawSqlite(const std::filesystem::path& file, bool synced) {
    sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    exec("PRAGMA journal_mode=WAL");
    exec(synced ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    exec("PRAGMA locking_mode=EXCLUSIVE");
    exec("PRAGMA wal_autocheckpoint=8192");
    exec("CREATE TABLE IF NOT EXISTS nodes(id INTEGER PRIMARY KEY, labels TEXT NOT NULL, props TEXT NOT NULL)");
    sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO nodes(id, labels, props) VALUES(?, ?, ?)", -1, &put_, nullptr);
  }
  ~RawSqlite() {
    sqlite3_finalize(put_);
    sqlite3_close(db_);
  }
  void exec(const char* sql) { sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
  void put(int64_t i) {
    char props[512];
    int n =
        std::snprintf(props, sizeof props,
                      "{\"confidence\":0.5,\"created_at\":{\"$datetime\":[1705746645,0,0]},\"evidence\":\"evidence "
                      "text\",\"id\":\"fnd_%lld\",\"iteration\":%lld,\"parent_id\":\"chl_%lld\",\"parent_type\":"
                      "\"challenge\",\"statement\":\"a finding of moderate length %lld\",\"tags\":[\"bench\",\"tag\"],"
                      "\"verified\":false}",
                      static_cast<long long>(i), static_cast<long long>(i % 5), static_cast<long long>(i % 10),
                      static_cast<long long>(i));
    sqlite3_reset(put_);
    sqlite3_bind_int64(put_, 1, i);
    sqlite3_bind_text(put_, 2, "[\"Finding\"]", -1, SQLITE_STATIC);
    sqlite3_bind_text(put_, 3, props, n, SQLITE_TRANSIENT);
    if (sqlite3_step(put_) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
};

template <class F>
double seconds_of(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Rounds of the engine and of the anchor alternate, so that both see the same machine load.
// Argument 0: commits synced (1) or not (0); argument 1: MERGEs per transaction (1: autocommit).
void BM_MergeVsSqlite(benchmark::State& state) {
  const bool synced = state.range(0) != 0;
  const int per_tx = static_cast<int>(state.range(1));
  const int per_round = per_tx == 1 ? 200 : per_tx;
  const int64_t ids = per_tx == 1 ? 50000 : 200000;
  auto file = fresh_file(), raw_file = file.parent_path() / "raw.db";
  DatabaseOptions options;
  options.fsync_each_commit = synced;
  auto db = Database::open(file, options);
  RawSqlite raw(raw_file, synced);
  db->run("CREATE INDEX finding_id IF NOT EXISTS FOR (f:Finding) ON (f.id)");
  const int64_t used = std::min<int64_t>(ids, state.max_iterations * per_round);
  // Each statement's parameters are built just before it and untimed, as a caller builds them
  // just before running the statement. (Built all up front, 40,000 maps were cold by their turn,
  // and reading them took a sixth of the engine's time, which the anchor, formatting its row
  // from a counter, never pays.)
  Map params;
  double engine_s = 0, raw_s = 0, commit_s = 0;
  int64_t i = 0, j = 0, done = 0;
  for (auto _ : state) {
    std::unique_ptr<velmora::graphd::Transaction> tx;
    if (per_tx != 1) engine_s += seconds_of([&] { tx = db->begin(); });
    for (int k = 0; k < per_round; ++k) {
      params = finding_params(i++ % used);
      engine_s += seconds_of([&] {
        if (tx)
          tx->run(kMerge, params);
        else
          db->run(kMerge, params);
      });
    }
    if (tx) {
      const double commit = seconds_of([&] { tx->commit(); });
      commit_s += commit;
      engine_s += commit;
    }
    raw_s += seconds_of([&] {
      if (per_tx != 1) raw.exec("BEGIN");
      for (int k = 0; k < per_round; ++k) raw.put(j++ % used);
      if (per_tx != 1) raw.exec("COMMIT");
    });
    done += per_round;
  }
  state.SetLabel(synced ? "synced" : "not synced");
  state.counters["engine_per_s"] = static_cast<double>(done) / engine_s;
  state.counters["sqlite_per_s"] = static_cast<double>(done) / raw_s;
  state.counters["ratio"] = raw_s / engine_s;
  // Of a batch's time, the share its commit takes (encoding and writing the rows, the sync).
  if (per_tx != 1) state.counters["commit_share"] = commit_s / engine_s;
  db.reset();
  std::filesystem::remove_all(file.parent_path());
}

const char* kFill =
    "UNWIND range($a, $b) AS x CREATE (:Finding {id: 'fnd_' + toString(x), statement: 'a finding of moderate length ' "
    "+ toString(x), confidence: 0.5, created_at: datetime('2024-01-20T10:30:45Z'), tags: ['bench', 'tag'], evidence: "
    "'evidence text', parent_id: 'chl_' + toString(x % 10), parent_type: 'challenge', iteration: x % 5, verified: false})";

void fill(Database& db, int64_t n) {
  db.run("CREATE INDEX finding_id IF NOT EXISTS FOR (f:Finding) ON (f.id)");
  for (int64_t start = 0; start < n; start += 100000)
    db.run(kFill, {{"a", start}, {"b", std::min(n, start + 100000) - 1}});
}

// Bytes of the heap in use: malloc's own count, unlike the resident size not blurred by memory
// that was freed and kept, nor by what a forked child shares with its parent.
size_t heap_bytes() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// What `work` leaves on the heap, measured in a child so that each case starts from the same heap.
double heap_growth_in_child(const std::function<void()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    size_t before = heap_bytes();
    work();
    double grown = static_cast<double>(heap_bytes() - before);
    _exit(write(fds[1], &grown, sizeof grown) == sizeof grown ? 0 : 1);
  }
  close(fds[1]);
  double grown = -1;
  if (read(fds[0], &grown, sizeof grown) != sizeof grown) grown = -1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return grown;
}

// 100,000 ten-property nodes in the engine against the same rows in an in-memory SQLite (whose
// page cache then holds the whole table).
void BM_MemoryPerNode(benchmark::State& state) {
  constexpr int64_t kNodes = 100000;
  for (auto _ : state) {
    double engine = heap_growth_in_child([] {
      auto db = Database::open_in_memory();
      fill(*db, kNodes);
      benchmark::DoNotOptimize(db);
      // Kept alive past the measurement: the child ends without freeing it.
      static_cast<void>(db.release());
    });
    double sqlite = heap_growth_in_child([] {
      auto* raw = new RawSqlite(":memory:", false);
      raw->exec("BEGIN");
      for (int64_t i = 0; i < kNodes; ++i) raw->put(i);
      raw->exec("COMMIT");
    });
    state.counters["engine_bytes_per_node"] = engine / kNodes;
    state.counters["sqlite_bytes_per_row"] = sqlite / kNodes;
    state.counters["ratio"] = engine / sqlite;
  }
}
BENCHMARK(BM_MemoryPerNode)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeVsSqlite)
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, 1000})
    ->Args({0, 1000})
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The anchor: the same rows in an in-memory SQLite table keyed by the text id, read back by
// a prepared SELECT, as many times as the engine was asked.
double sqlite_lookups_per_s(int64_t n, int64_t lookups) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE f(id TEXT PRIMARY KEY, props TEXT NOT NULL) WITHOUT ROWID; BEGIN", nullptr, nullptr,
               nullptr);
  sqlite3_stmt* put = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO f VALUES(?, ?)", -1, &put, nullptr);
  for (int64_t i = 0; i < n; ++i) {
    const std::string id = "fnd_" + std::to_string(i), statement = "a finding of moderate length " + std::to_string(i);
    sqlite3_bind_text(put, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(put, 2, statement.data(), static_cast<int>(statement.size()), SQLITE_TRANSIENT);
    sqlite3_step(put);
    sqlite3_reset(put);
  }
  sqlite3_finalize(put);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_stmt* get = nullptr;
  sqlite3_prepare_v2(db, "SELECT props FROM f WHERE id = ?", -1, &get, nullptr);
  std::mt19937_64 gen(42);
  const double seconds = seconds_of([&] {
    for (int64_t k = 0; k < lookups; ++k) {
      const std::string id = "fnd_" + std::to_string(gen() % static_cast<uint64_t>(n));
      sqlite3_bind_text(get, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      if (sqlite3_step(get) == SQLITE_ROW) {
        std::string text(reinterpret_cast<const char*>(sqlite3_column_text(get, 0)));
        benchmark::DoNotOptimize(text);
      }
      sqlite3_reset(get);
    }
  });
  sqlite3_finalize(get);
  sqlite3_close(db);
  return static_cast<double>(lookups) / seconds;
}

void BM_LookupById(benchmark::State& state) {
  int64_t n = state.range(0);
  double engine_s = 0;
  {
    auto db = Database::open_in_memory();
    fill(*db, n);
    std::mt19937_64 gen(42);
    engine_s = seconds_of([&] {
      for (auto _ : state) {
        auto r = db->run("MATCH (f:Finding {id: $id}) RETURN f.statement AS s",
                         {{"id", "fnd_" + std::to_string(gen() % static_cast<uint64_t>(n))}});
        benchmark::DoNotOptimize(r);
      }
    });
  }
  const double engine = static_cast<double>(state.iterations()) / engine_s;
  const double sqlite = sqlite_lookups_per_s(n, static_cast<int64_t>(state.iterations()));
  state.counters["engine_per_s"] = engine;
  state.counters["sqlite_per_s"] = sqlite;
  state.counters["ratio"] = engine / sqlite;
}
BENCHMARK(BM_LookupById)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
