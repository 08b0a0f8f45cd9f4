// Storing a run's findings with their links through GraphStorage over Bolt, against a
// velmora-graphd started for the run on a free loopback port, against as many one-statement
// synced writes over the same driver in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/neo4j/driver.h"
#include "support/graphd_server.h"
#include "velmora/sdk/storage/graph.h"

namespace {

namespace neo4j = velmora::platform::neo4j;
namespace st = velmora::sdk::structures;
using velmora::sdk::storage::GraphStorage;

// Each finding is linked from the investigation, from the research node it was made at and
// from one of ten parent challenges: the three links of a finding. Arguments: the number of
// findings, and 1 to give every label an index on `id` first (0 stores into the graph as the
// storage leaves it, without indexes, where each MERGE by id scans its label).
void BM_StoreFindingsWithLinks(benchmark::State& state) {
  if (!velmora::test::GraphdServer::available()) {
    state.SkipWithError("velmora-graphd has not been built");
    return;
  }
  const auto count = static_cast<int>(state.range(0));
  double floor_s = 0, store_s = 0;
  velmora::test::GraphdServer server;
  neo4j::Driver driver(server.uri(), neo4j::basic_auth(server.user(), server.password()));
  for (auto _ : state) {
    state.PauseTiming();
    driver.session().run("MATCH (n) DETACH DELETE n").consume();
    driver.session().run("CREATE (:Investigation {id: 'bench'}), (:ResearchNode {id: 'nod_bench'})").consume();
    if (state.range(1)) {
      for (const char* label : {"Finding", "Challenge", "ResearchNode", "Investigation"})
        driver.session().run(std::string("CREATE INDEX IF NOT EXISTS FOR (n:") + label + ") ON (n.id)").consume();
    }
    GraphStorage storage(driver, "bench");
    std::vector<std::string> challenges;
    for (int c = 0; c < 10; ++c) {
      st::Challenge challenge("challenge " + std::to_string(c));
      storage.store_challenge(challenge);
      challenges.push_back(challenge.id);
    }
    std::vector<st::Finding> findings;
    findings.reserve(count);
    for (int i = 0; i < count; ++i)
      findings.emplace_back(st::FindingFields{.statement = "finding " + std::to_string(i),
                                              .confidence = (i % 100) / 100.0,
                                              .tags = {"bench", "tag"},
                                              .evidence = "evidence",
                                              .sources = {velmora::Json{{"title", "paper"}}},
                                              .parent_id = challenges[i % 10],
                                              .parent_type = "challenge"});
    state.ResumeTiming();

    const auto stored_from = std::chrono::steady_clock::now();
    for (const auto& f : findings)
      if (!storage.store_finding(f, std::nullopt, std::string("nod_bench"))) state.SkipWithError("store failed");
    store_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - stored_from).count();

    state.PauseTiming();
    auto row =
        driver.session().run("MATCH (:Investigation {id: 'bench'})-[:HAS_FINDING]->(f) RETURN count(f) AS n").single();
    if (!row || (*row)["n"].as_int() != count) state.SkipWithError("not every finding was linked");
    // The anchor: as many of the smallest synced writes, one statement each, over the same
    // driver: what storing one finding per statement can at best come to.
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
      driver.session().run("CREATE (:Floor {i: $i})", neo4j::Map{{"i", static_cast<std::int64_t>(i)}}).consume();
    floor_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.ResumeTiming();
  }
  state.counters["findings_per_s"] =
      benchmark::Counter(static_cast<double>(count) * state.iterations(), benchmark::Counter::kIsRate);
  const double floor_per_s = static_cast<double>(count) * static_cast<double>(state.iterations()) / floor_s;
  state.counters["floor_writes_per_s"] = floor_per_s;
  state.counters["ratio"] = floor_s / store_s;
}
BENCHMARK(BM_StoreFindingsWithLinks)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
