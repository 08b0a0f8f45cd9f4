// 10,000 findings saved through the run recorder, as a research run saves them, with duplicate
// detection off (no model files here) and no event system (no Redis), so the figure is the
// recorder and the graph.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/neo4j/driver.h"
#include "support/graphd_server.h"
#include "velmora/ui/run_recorder.h"

namespace {

namespace neo4j = velmora::platform::neo4j;
namespace st = velmora::sdk::structures;

void BM_SaveFindingsThroughTheRecorder(benchmark::State& state) {
  if (!velmora::test::GraphdServer::available()) {
    state.SkipWithError("velmora-graphd has not been built");
    return;
  }
  const auto count = static_cast<int>(state.range(0));
  velmora::test::GraphdServer server;
  neo4j::Driver driver(server.uri(), neo4j::basic_auth(server.user(), server.password()));
  for (auto _ : state) {
    state.PauseTiming();
    driver.session().run("MATCH (n) DETACH DELETE n").consume();
    driver.session().run("CREATE (:Investigation {id: 'bench'})").consume();
    velmora::ui::DataEventHandler recorder(driver, "bench", true, false, {}, {}, {}, {}, std::nullopt,
                                           /*dedup_enabled=*/false, {}, std::string("bench"), false);
    std::vector<st::FindingPtr> findings;
    findings.reserve(count);
    for (int i = 0; i < count; ++i)
      findings.push_back(std::make_shared<st::Finding>(st::FindingFields{
          .statement = "finding " + std::to_string(i), .confidence = 0.6, .evidence = "evidence"}));
    state.ResumeTiming();
    for (const auto& f : findings)
      if (!recorder.save_finding(f)) state.SkipWithError("save failed");
    state.PauseTiming();
    auto row = driver.session().run("MATCH (f:Finding) RETURN count(f) AS n").single();
    if (!row || (*row)["n"].as_int() != count) state.SkipWithError("not every finding was stored");
    state.ResumeTiming();
  }
  state.counters["findings_per_s"] = benchmark::Counter(static_cast<double>(count) * state.iterations(),
                                                        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SaveFindingsThroughTheRecorder)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
