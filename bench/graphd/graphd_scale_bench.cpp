// The graph engine at the size of a real investigation: the status and load queries of one
// investigation with 10,000 findings, 100 hypotheses and 20 challenges (their OPTIONAL MATCHes
// multiply to 20 million rows), an unlabelled look-up by id among 100,000 nodes, and a query
// that would hold billions of rows, bounded by the transaction's memory limit, and the replay of
// a dump. Each runs against an anchor in the same run, rounds interleaved: as many rows streamed
// with nothing to read; 25 million rows of the same values sorted by std::sort in the process
// (and the transaction's memory limit for the peak); the labelled look-up by the same id; raw
// SQLite inserting the dump's rows into the engine's tables with its settings.
//
// Each big case runs in a child process, so that its peak resident size is its own.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/interleaved.h"
#include "common/sample_dump.h"

#include "graphd/database.h"
#include "graphd/tools/script.h"

using velmora::graphd::CypherError;
using velmora::graphd::Database;
using velmora::graphd::DatabaseOptions;

namespace {

namespace vb = velmora::bench;

struct Outcome {
  double seconds = 0;
  double peak_mb = 0;
  bool ok = false;
};

// Runs `work` (which returns the seconds it measured) in a child; the peak is the child's.
Outcome in_child(const std::function<double()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Outcome o;
    try {
      o.seconds = work();
      o.ok = true;
    } catch (...) {
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    o.peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
    ssize_t w = write(fds[1], &o, sizeof o);
    _exit(w == sizeof o ? 0 : 1);
  }
  close(fds[1]);
  Outcome o;
  if (read(fds[0], &o, sizeof o) != sizeof o) o = {};
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return o;
}

void fill_investigation(Database& db, int findings, int hypotheses, int challenges) {
  db.run(
      "CREATE (:Investigation {id: 'inv_1', research_question: 'What limits the growth of the thing in question?', "
      "workspace: 'default', status: 'in_progress', created_at: '2024-01-20T10:30:45Z'})");
  auto add = [&](const char* label, const char* rel, int n) {
    db.run(std::string("MATCH (i:Investigation {id: 'inv_1'}) UNWIND range(1, $n) AS k CREATE (i)-[:") + rel +
               "]->(:" + label + " {id: '" + label +
               "_' + toString(k), statement: 'a statement of moderate length', confidence: 0.5})",
           {{"n", int64_t{n}}});
  };
  add("Finding", "HAS_FINDING", findings);
  add("Hypothesis", "HAS_HYPOTHESIS", hypotheses);
  add("Challenge", "HAS_CHALLENGE", challenges);
}

double seconds_of(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

const char* kStatus =
    "MATCH (i:Investigation {id: $id})\n"
    "OPTIONAL MATCH (i)-[:HAS_FINDING]->(f:Finding)\n"
    "OPTIONAL MATCH (i)-[:HAS_HYPOTHESIS]->(h:Hypothesis)\n"
    "OPTIONAL MATCH (i)-[:HAS_CHALLENGE]->(c:Challenge)\n"
    "RETURN i.id AS id, collect(DISTINCT f.id) AS findings, collect(DISTINCT h.id) AS hypotheses, "
    "collect(DISTINCT c.id) AS challenges";

const char* kLoad =
    "MATCH (i:Investigation {id: $id})\n"
    "OPTIONAL MATCH (i)-[:HAS_FINDING]->(f:Finding)\n"
    "OPTIONAL MATCH (i)-[:HAS_CHALLENGE]->(c:Challenge)\n"
    "OPTIONAL MATCH (i)-[:HAS_HYPOTHESIS]->(h:Hypothesis)\n"
    "RETURN i.id as id, i.research_question as research_question, i.workspace as workspace, i.status as status,\n"
    "       i.created_at as created_at, COALESCE(i.last_active, i.updated_at) as last_active,\n"
    "       i.standard_version as standard_version, count(DISTINCT f) as findings_count,\n"
    "       count(DISTINCT c) as challenges_count, count(DISTINCT h) as hypotheses_count";

void report(benchmark::State& state, const Outcome& o, double seconds_target, double peak_target_mb) {
  if (!o.ok) state.SkipWithError("the query failed");
  state.counters["seconds"] = o.seconds;
  state.counters["peak_MB"] = o.peak_mb;
  state.counters["seconds_target"] = seconds_target;
  state.counters["peak_MB_target"] = peak_target_mb;
}

// The anchor: as many rows streamed and counted, with no graph to read, in the same run, so
// that the figures can be read against what the machine gives at the time.
const char* kAnchor = "UNWIND range(1, 10000) AS a UNWIND range(1, 2000) AS b RETURN count(*) AS rows";

// The rows of the investigation: findings x hypotheses x challenges.
void BM_InvestigationQuery(benchmark::State& state) {
  const char* queries[] = {kStatus, kLoad, kAnchor};
  const char* labels[] = {"status, collect(DISTINCT)", "load, count(DISTINCT)", "anchor: UNWIND x UNWIND, count(*)"};
  const char* query = queries[state.range(0)];
  state.SetLabel(labels[state.range(0)]);
  for (auto _ : state) {
    Outcome o = in_child([&] {
      auto db = Database::open_in_memory();
      fill_investigation(*db, 10000, 100, 20);
      return seconds_of([&] {
        auto r = db->run(query, {{"id", "inv_1"}});
        if (r.rows.size() != 1) throw std::runtime_error("one row expected");
      });
    });
    state.SetIterationTime(o.seconds);
    report(state, o, 5.0, 500.0);
  }
}
BENCHMARK(BM_InvestigationQuery)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// UNWIND x UNWIND holding every row would take tens of gigabytes; grouped as it streams it
// holds one counter, and a sort of it meets the memory limit instead of the kernel.
Outcome query_within_the_limit() {
  return in_child([&] {
    DatabaseOptions options;
    options.transaction_memory_max = size_t{256} << 20;
    auto db = Database::open_in_memory(options);
    return seconds_of([&] {
      auto r = db->run("UNWIND range(1, 5000) AS a UNWIND range(1, 5000) AS b RETURN count(*) AS n");
      if (r.rows.at(0).at(0).as_int() != 25000000) throw std::runtime_error("wrong count");
      try {
        db->run("UNWIND range(1, 5000) AS a UNWIND range(1, 5000) AS b RETURN a, b ORDER BY b");
        throw std::runtime_error("the limit did not hold");
      } catch (const CypherError& e) {
        if (e.code() != "Neo.TransientError.General.MemoryPoolOutOfMemoryError") throw;
      }
    });
  });
}

// The anchor: the same 25 million (a, b) rows made, counted and sorted by b with std::sort, whole.
Outcome sort_in_process() {
  return in_child([&] {
    return seconds_of([&] {
      std::vector<std::pair<int64_t, int64_t>> rows;
      rows.reserve(25000000);
      for (int64_t a = 1; a <= 5000; ++a)
        for (int64_t b = 1; b <= 5000; ++b) rows.emplace_back(a, b);
      benchmark::DoNotOptimize(rows.size());
      std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
      if (rows.front().second != 1 || rows.back().second != 5000) throw std::runtime_error("not sorted");
    });
  });
}

void BM_OneQueryWithinTheLimit(benchmark::State& state) {
  constexpr double kLimitMb = 256.0;  // the transaction's limit, in the unit of the peaks (ru_maxrss / 1024)
  double peak = 0, anchor_peak = 0;
  bool ok = true;
  vb::Interleaved r;
  for (auto _ : state)
    r = vb::interleave(
        3,
        [&] {
          Outcome o = query_within_the_limit();
          ok = ok && o.ok;
          peak = std::max(peak, o.peak_mb);
          return o.seconds;
        },
        [&] {
          Outcome o = sort_in_process();
          ok = ok && o.ok;
          anchor_peak = std::max(anchor_peak, o.peak_mb);
          return o.seconds;
        });
  if (!ok) state.SkipWithError("the query or its anchor failed");
  vb::report(state, r, 1, "s");
  state.counters["peak_MB"] = peak;
  state.counters["anchor_peak_MB"] = anchor_peak;
  state.counters["peak_of_limit"] = peak / kLimitMb;
}
BENCHMARK(BM_OneQueryWithinTheLimit)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Unlabelled look-ups by id against the labelled look-up of the same ids in the same store, in
// interleaved rounds of 20,000 each.
void BM_UnlabelledLookupById(benchmark::State& state) {
  auto db = Database::open_in_memory();
  for (int64_t start = 0; start < 100000; start += 50000)
    db->run("UNWIND range($a, $b) AS x CREATE (:Finding {id: 'fnd_' + toString(x), statement: 's'})",
            {{"a", start}, {"b", start + 49999}});
  db->run("UNWIND range(1, 1000) AS x CREATE (:Hypothesis {id: 'hyp_' + toString(x)})");
  constexpr int kLookups = 20000;
  auto lookups = [&](const char* query) {
    std::mt19937_64 gen(42);  // both sides look up the same ids
    return vb::seconds_a_call(kLookups, [&] {
      auto r = db->run(query, {{"id", "fnd_" + std::to_string(gen() % 100000)}});
      if (r.rows.size() != 1) throw std::runtime_error("one row expected");
      benchmark::DoNotOptimize(r);
    });
  };
  vb::Interleaved r;
  for (auto _ : state)
    r = vb::interleave(
        11, [&] { return lookups("MATCH (n {id: $id}) RETURN n.statement AS s"); },
        [&] { return lookups("MATCH (n:Finding {id: $id}) RETURN n.statement AS s"); });
  vb::report(state, r, 1e6, "us");
  state.counters["lookups_per_s"] = 1 / vb::median(r.work);
}
BENCHMARK(BM_UnlabelledLookupById)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Replays a cypher-shell script as the shell does: statements between :begin and :commit in
// one transaction each.
void replay(Database& db, const std::string& script) {
  std::unique_ptr<velmora::graphd::Transaction> tx;
  for (const auto& item : velmora::graphd::tools::split_script(script)) {
    if (item.kind == velmora::graphd::tools::ScriptItem::Kind::kCommand) {
      if (item.text == ":begin")
        tx = db.begin();
      else if (item.text == ":commit" && tx) {
        tx->commit();
        tx.reset();
      }
    } else if (tx) {
      tx->run(item.text);
    } else {
      db.run(item.text);
    }
  }
}

// A dump of 100,000 nodes and 100,000 relationships (the export's UNWIND batches of 20, as the
// system writes them) replayed into a new store whose commits are synced (argument 1) or not.
Outcome replay_dump(bool synced) {
  return in_child([&] {
    const std::string script = vb::sample_dump_script();
    auto dir = std::filesystem::temp_directory_path() / ("graphd-replay-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    double seconds;
    {
      DatabaseOptions options;
      options.fsync_each_commit = synced;
      auto dst = Database::open(dir / "graph.db", options);
      seconds = seconds_of([&] { replay(*dst, script); });
      auto n = dst->run("MATCH (:Finding)-[r:SUPPORTS]->(:Finding) RETURN count(r)");
      if (n.rows.at(0).at(0).as_int() != 100000) throw std::runtime_error("not all relationships came back");
    }
    std::filesystem::remove_all(dir);
    return seconds;
  });
}

// The anchor: raw SQLite writing the dump's rows into the engine's tables with the engine's
// settings (WAL, exclusive lock, the same synchronous mode and checkpoint interval), in as many
// transactions of 20 rows: 5,000 of nodes, then 5,000 of relationships.
Outcome sqlite_inserts(bool synced) {
  return in_child([&] {
    auto dir = std::filesystem::temp_directory_path() / ("graphd-replay-sqlite-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    sqlite3* db = nullptr;
    sqlite3_open_v2((dir / "graph.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                    nullptr);
    auto exec = [&](const char* sql) {
      if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    };
    exec("PRAGMA journal_mode=WAL");
    exec(synced ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    exec("PRAGMA locking_mode=EXCLUSIVE");
    exec("PRAGMA wal_autocheckpoint=8192");
    exec("CREATE TABLE nodes(id INTEGER PRIMARY KEY, labels TEXT NOT NULL, props TEXT NOT NULL)");
    exec(
        "CREATE TABLE relationships(id INTEGER PRIMARY KEY, type TEXT NOT NULL, start_id INTEGER NOT NULL, "
        "end_id INTEGER NOT NULL, props TEXT NOT NULL)");
    sqlite3_stmt* node = nullptr;
    sqlite3_stmt* rel = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO nodes(id, labels, props) VALUES(?, ?, ?)", -1, &node, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT OR REPLACE INTO relationships(id, type, start_id, end_id, props) VALUES(?, ?, ?, ?, ?)",
                       -1, &rel, nullptr);
    auto step = [&](sqlite3_stmt* st) {
      if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
      sqlite3_reset(st);
    };
    double seconds = seconds_of([&] {
      char props[128];
      for (int64_t first = 0; first < 200000; first += 20) {
        exec("BEGIN IMMEDIATE");
        for (int64_t i = first; i < first + 20; ++i) {
          if (i < 100000) {
            int n = std::snprintf(props, sizeof props,
                                  "{\"confidence\":0.5,\"id\":\"fnd_%lld\",\"statement\":\"a finding\"}",
                                  static_cast<long long>(i));
            sqlite3_bind_int64(node, 1, i);
            sqlite3_bind_text(node, 2, "[\"Finding\"]", -1, SQLITE_STATIC);
            sqlite3_bind_text(node, 3, props, n, SQLITE_TRANSIENT);
            step(node);
          } else {
            const int64_t k = i - 100000;
            sqlite3_bind_int64(rel, 1, k);
            sqlite3_bind_text(rel, 2, "SUPPORTS", -1, SQLITE_STATIC);
            sqlite3_bind_int64(rel, 3, k);
            sqlite3_bind_int64(rel, 4, (k + 1) % 100000);
            sqlite3_bind_text(rel, 5, "{\"weight\":1}", -1, SQLITE_STATIC);
            step(rel);
          }
        }
        exec("COMMIT");
      }
    });
    sqlite3_finalize(node);
    sqlite3_finalize(rel);
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
    return seconds;
  });
}

void BM_DumpReplay(benchmark::State& state) {
  const bool synced = state.range(0) != 0;
  bool ok = true;
  vb::Interleaved r;
  for (auto _ : state)
    r = vb::interleave(
        3,
        [&] {
          Outcome o = replay_dump(synced);
          ok = ok && o.ok;
          return o.seconds;
        },
        [&] {
          Outcome o = sqlite_inserts(synced);
          ok = ok && o.ok;
          return o.seconds;
        });
  if (!ok) state.SkipWithError("the replay or its anchor failed");
  state.SetLabel(synced ? "synced" : "not synced");
  vb::report(state, r, 1, "s");
  state.counters["seconds_target"] = 10.0;
}
BENCHMARK(BM_DumpReplay)->Arg(1)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
