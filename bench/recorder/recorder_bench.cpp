// 10,000 findings saved through the run recorder, as a research run saves them, with duplicate
// detection off (no model files here) and no event system (no Redis), so the figure is the
// recorder and the graph.
//
// Anchors in the same run, each side on a server of its own, rounds of 1,000 findings interleaved
// (which side goes first turns with each round): the same findings written by the storage layer's
// own write path (GraphStorage::store_finding, the statement and properties the recorder sends),
// so that `ratio` is the recorder's own cost on top; and as many of the smallest synced writes,
// one statement each (`floor_ratio`), what a synced commit a finding costs. The ratios are the
// medians of the rounds'; `recorder_s` is the recorder's time for all the findings.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/interleaved.h"
#include "platform/neo4j/driver.h"
#include "support/graphd_server.h"
#include "velmora/sdk/storage/graph.h"
#include "velmora/ui/run_recorder.h"

namespace {

namespace neo4j = velmora::platform::neo4j;
namespace st = velmora::sdk::structures;
namespace vb = velmora::bench;

constexpr int kRoundFindings = 1000;

std::vector<st::FindingPtr> new_findings(int round) {
  std::vector<st::FindingPtr> findings;
  findings.reserve(kRoundFindings);
  for (int i = 0; i < kRoundFindings; ++i)
    findings.push_back(std::make_shared<st::Finding>(
        st::FindingFields{.statement = "finding " + std::to_string(round) + "." + std::to_string(i),
                          .confidence = 0.6,
                          .evidence = "evidence"}));
  return findings;
}

// One side of the comparison: a server of its own, so that each side's graph grows by the same
// findings, round after round, whatever order the rounds run in.
struct Side {
  velmora::test::GraphdServer server;
  neo4j::Driver driver{server.uri(), neo4j::basic_auth(server.user(), server.password())};
  Side() { driver.session().run("CREATE (:Investigation {id: 'bench'})").consume(); }
  std::int64_t count(const char* query) {
    auto row = driver.session().run(query).single();
    return row ? (*row)["n"].as_int() : -1;
  }
};

void BM_SaveFindingsThroughTheRecorder(benchmark::State& state) {
  if (!velmora::test::GraphdServer::available()) {
    state.SkipWithError("velmora-graphd has not been built");
    return;
  }
  const int rounds = static_cast<int>(state.range(0)) / kRoundFindings;
  Side recorder_side, storage_side, floor_side;
  velmora::ui::DataEventHandler recorder(recorder_side.driver, "bench", true, false, {}, {}, {}, {}, std::nullopt,
                                         /*dedup_enabled=*/false, {}, std::string("bench"), false);
  velmora::sdk::storage::GraphStorage storage(storage_side.driver, "bench");
  auto through_recorder = [&](int round) {
    auto findings = new_findings(round);
    return vb::seconds_of([&] {
      for (const auto& f : findings)
        if (!recorder.save_finding(f)) state.SkipWithError("save failed");
    });
  };
  auto through_storage = [&](int round) {
    auto findings = new_findings(round);
    return vb::seconds_of([&] {
      for (const auto& f : findings)
        if (!storage.store_finding(*f)) state.SkipWithError("store failed");
    });
  };
  auto smallest_writes = [&] {
    return vb::seconds_of([&] {
      for (int i = 0; i < kRoundFindings; ++i)
        floor_side.driver.session()
            .run("CREATE (:Floor {i: $i})", neo4j::Map{{"i", static_cast<std::int64_t>(i)}})
            .consume();
    });
  };

  vb::Interleaved storage_ratio, floor_ratio;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      // The three sides in turn, each round starting one further along.
      double seconds[3];
      const std::function<double()> sides[3] = {[&] { return through_recorder(round); },
                                                [&] { return through_storage(round); }, smallest_writes};
      for (int k = 0; k < 3; ++k) seconds[(round + k) % 3] = sides[(round + k) % 3]();
      storage_ratio.work.push_back(seconds[0]);
      storage_ratio.anchor.push_back(seconds[1]);
      storage_ratio.ratio.push_back(seconds[0] / seconds[1]);
      floor_ratio.work.push_back(seconds[0]);
      floor_ratio.anchor.push_back(seconds[2]);
      floor_ratio.ratio.push_back(seconds[0] / seconds[2]);
    }
  }
  const std::int64_t expected = static_cast<std::int64_t>(rounds) * kRoundFindings;
  if (recorder_side.count("MATCH (f:Finding) RETURN count(f) AS n") != expected ||
      storage_side.count("MATCH (f:Finding) RETURN count(f) AS n") != expected)
    state.SkipWithError("not every finding was stored");
  double recorder_s = 0;
  for (double s : storage_ratio.work) recorder_s += s;
  vb::report(state, storage_ratio, 1e6 / kRoundFindings, "us_a_finding");
  vb::report(state, floor_ratio, 1e6 / kRoundFindings, "us_a_finding", "floor_");
  state.counters["recorder_s"] = recorder_s;
}
BENCHMARK(BM_SaveFindingsThroughTheRecorder)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
