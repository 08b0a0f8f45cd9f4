// The refined report of a 1,000-finding investigation, from a real velmora-graphd to the PDF
// file: wall time per report and the process's peak resident memory afterwards.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "platform/fs.h"
#include "platform/neo4j/driver.h"
#include "support/graphd_server.h"
#include "support/temp_home.h"
#include "velmora/export/refined_pdf.h"

namespace {

namespace neo4j = velmora::platform::neo4j;

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_RefinedReportOf1000Findings(benchmark::State& state) {
  if (!velmora::test::GraphdServer::available()) {
    state.SkipWithError("velmora-graphd has not been built");
    return;
  }
  const auto count = state.range(0);
  velmora::test::TempHome home;
  velmora::test::GraphdServer server;
  const auto ws = home.path() / ".velmora/workspaces/bench";
  velmora::platform::fs::ensure_dir(ws);
  velmora::platform::fs::write_file_atomic(
      ws / "velmora.yaml", "database:\n  bolt_port: " + std::to_string(server.port()) +
                               "\n  auth:\n    username: neo4j\n    password: " + server.password() + "\n");
  neo4j::Driver driver(server.uri(), neo4j::basic_auth(server.user(), server.password()));
  for (std::int64_t i = 0; i < count; ++i)
    driver.session()
        .run("CREATE (:Finding {id: $id, statement: $s, confidence: $c, source: 'arxiv', investigation_id: 'bench'})",
             {{"id", "fnd_" + std::to_string(i)},
              {"s", "Tidal Mixing finding " + std::to_string(i) + " shows that Estuary sediment moves with the spring tide"},
              {"c", static_cast<double>(i % 100) / 100.0}})
        .consume();
  driver.session().run("CREATE (:Investigation {id: 'bench', research_question: 'How do tides shape estuaries?'})").consume();
  const auto out = (home.path() / "refined.pdf").string();
  for (auto _ : state) velmora::export_::refined_pdf::generate_refined_pdf("bench", out);
  state.counters["peak_rss_MB"] = peak_rss_mb();
  state.counters["pdf_KB"] = static_cast<double>(std::filesystem::file_size(out)) / 1024.0;
}
BENCHMARK(BM_RefinedReportOf1000Findings)->Arg(1000)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
