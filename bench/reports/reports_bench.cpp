// The refined report of a 1,000-finding investigation, from a real velmora-graphd to the PDF
// file, against its anchors in the same run. Time: the same findings read over the same driver
// with the report's own findings query and written out as a plain text file (graph to file with
// no layout), rounds interleaved with the report's. Memory: the process's peak resident size after
// the reports against its resident size just before the first one (the driver, the libraries and
// the findings' rows already in), and what the reports added to it.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/cli.h"
#include "platform/fs.h"
#include "platform/neo4j/driver.h"
#include "support/graphd_server.h"
#include "support/temp_home.h"
#include "common/interleaved.h"
#include "velmora/config.h"
#include "velmora/core/workspace.h"
#include "velmora/export/refined_pdf.h"

namespace {

namespace neo4j = velmora::platform::neo4j;

namespace vb = velmora::bench;

// A line of /proc/self/status ("VmRSS", "VmHWM"), in MB.
double status_mb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  return 0;
}

// The anchor: the findings as the report reads them, written as text, one line each.
void findings_as_text(neo4j::Driver& driver, const std::string& path) {
  std::string text;
  auto session = driver.session();
  for (const auto& row : session.run("MATCH (f:Finding)\n"
                                     "RETURN coalesce(f.description, f.statement) as description,\n"
                                     "f.confidence as confidence,\nf.source as source\n"
                                     "ORDER BY f.confidence DESC"))
    text += row["description"].as_string() + " (" + std::to_string(row["confidence"].as_double()) + ", " +
            row["source"].as_string() + ")\n";
  velmora::platform::fs::write_file_atomic(path, text);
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
              {"s",
               "Tidal Mixing finding " + std::to_string(i) + " shows that Estuary sediment moves with the spring tide"},
              {"c", static_cast<double>(i % 100) / 100.0}})
        .consume();
  driver.session()
      .run("CREATE (:Investigation {id: 'bench', research_question: 'How do tides shape estuaries?'})")
      .consume();
  const auto out = (home.path() / "refined.pdf").string();
  const auto text = (home.path() / "findings.txt").string();
  findings_as_text(driver, text);
  const velmora::config::Config global;
  velmora::utils::MachineRuntimes runtimes(global);
  const auto workspace = velmora::core::Workspace::open("bench", global, runtimes);
  auto& console = velmora::platform::cli::process_console();
  const double rss_before = status_mb("VmRSS");
  // The first report alone, so that what stays resident after one report can be told apart from
  // what each report holds while it runs.
  velmora::export_::refined_pdf::generate_refined_pdf(workspace, out, console);
  const double rss_after_first = status_mb("VmRSS");
  vb::Interleaved r;
  for (auto _ : state)
    r = vb::interleave(
        9,
        [&] {
          return vb::seconds_of([&] { velmora::export_::refined_pdf::generate_refined_pdf(workspace, out, console); });
        },
        [&] { return vb::seconds_of([&] { findings_as_text(driver, text); }); });
  vb::report(state, r, 1e3, "ms");
  const double peak = status_mb("VmHWM");
  state.counters["peak_rss_MB"] = peak;
  state.counters["rss_before_MB"] = rss_before;
  state.counters["rss_ratio"] = peak / rss_before;
  state.counters["rss_added_MB"] = peak - rss_before;
  state.counters["rss_after_first_MB"] = rss_after_first;
  state.counters["pdf_KB"] = static_cast<double>(std::filesystem::file_size(out)) / 1024.0;
}
BENCHMARK(BM_RefinedReportOf1000Findings)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
