// Replay of a dump of 100,000 nodes and 100,000 relationships (the exporter's cypher-shell form,
// UNWIND batches of 20: 10,000 transactions) through `velmora-graphd shell` into a served store
// whose commits are synced, as `admin load` and a knowledge apply do it. The anchor, in the same
// run, is the same script replayed in process into a store without syncs: the engine's own floor.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "common/sample_dump.h"
#include "graphd/database.h"
#include "graphd/tools/script.h"
#include "platform/neo4j/driver.h"
#include "support/graphd_server.h"

namespace {

namespace fs = std::filesystem;
namespace neo = velmora::platform::neo4j;
using velmora::graphd::Database;
using velmora::graphd::DatabaseOptions;

constexpr double kTargetSeconds = 10.0;

double seconds_of(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

const std::string& dump_script() {
  static const std::string script = velmora::bench::sample_dump_script();
  return script;
}

fs::path temp_dir(const char* what) {
  auto dir = fs::temp_directory_path() / (std::string(what) + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  return dir;
}

// The anchor: the script's transactions one by one, in process, commits not synced.
double replay_in_process_unsynced(const std::string& script) {
  auto dir = temp_dir("graphd-replay-anchor-");
  double seconds = 0;
  {
    DatabaseOptions options;
    options.fsync_each_commit = false;
    auto db = Database::open(dir / "graph.db", options);
    seconds = seconds_of([&] {
      std::unique_ptr<velmora::graphd::Transaction> tx;
      for (const auto& item : velmora::graphd::tools::split_script(script)) {
        if (item.kind == velmora::graphd::tools::ScriptItem::Kind::kCommand) {
          if (item.text == ":begin")
            tx = db->begin();
          else if (item.text == ":commit" && tx)
            tx->commit(), tx.reset();
        } else if (tx) {
          tx->run(item.text);
        } else {
          db->run(item.text);
        }
      }
    });
  }
  fs::remove_all(dir);
  return seconds;
}

void BM_ShellReplay(benchmark::State& state) {
  if (!velmora::test::GraphdServer::available()) {
    state.SkipWithError("velmora-graphd has not been built");
    return;
  }
  const std::string& script = dump_script();
  auto dir = temp_dir("graphd-shell-replay-");
  const fs::path file = dir / "dump.cypher";
  std::ofstream(file) << script;
  for (auto _ : state) {
    double anchor = replay_in_process_unsynced(script);
    velmora::test::GraphdServer server;
    ::setenv("NEO4J_USERNAME", server.user().c_str(), 1);
    ::setenv("NEO4J_PASSWORD", server.password().c_str(), 1);
    const std::string command = velmora::test::GraphdServer::binary().string() + " shell -a " + server.uri() +
                                " --format plain < " + file.string() + " > /dev/null";
    int status = 0;
    double seconds = seconds_of([&] { status = std::system(command.c_str()); });
    if (status != 0) {
      state.SkipWithError("the shell failed");
      break;
    }
    neo::Driver driver(server.uri(), neo::basic_auth(server.user(), server.password()));
    auto row = driver.session().run("MATCH (:Finding)-[r:SUPPORTS]->(:Finding) RETURN count(r) AS n").single();
    if (!row || (*row)["n"].as_int() != 100000) state.SkipWithError("not every relationship came back");
    state.SetIterationTime(seconds);
    state.counters["anchor_s"] = anchor;
    state.counters["vs_anchor"] = seconds / anchor;
    state.counters["vs_target"] = seconds / kTargetSeconds;
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ShellReplay)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
