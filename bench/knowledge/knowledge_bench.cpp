// Committing an investigation of 10,000 findings, 2,000 hypotheses and 2,000 challenges with
// their links, split into its steps: the graph read (the snapshot over Bolt from a
// velmora-graphd on loopback), the canonical form, the hashing and the commit files. The
// canonical form plus hashing is also set against Python's json.dumps(sort_keys=True,
// ensure_ascii=True) plus hashlib.sha256 on the same document, measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/json.h"
#include "platform/neo4j/driver.h"
#include "platform/process.h"
#include "common/interleaved.h"
#include "platform/neo4j/value_json.h"
#include "support/build_paths.h"
#include "support/graphd_server.h"
#include "velmora/commands/knowledge.h"
#include "velmora/constants.h"

namespace {

namespace neo4j = velmora::platform::neo4j;
namespace knowledge = velmora::commands::knowledge;
using velmora::Json;

constexpr int kFindings = 10000, kHypotheses = 2000, kChallenges = 2000;

std::string words(std::mt19937& rng, int n) {
  static const char* vocabulary[] = {"protein",         "binding",    "VEGF",    "pathway",
                                     "increases",       "expression", "in",      "tumour",
                                     "cells",           "under",      "hypoxia", "r\xC3\xA9sum\xC3\xA9",
                                     "\xCE\xB2-catenin"};
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += vocabulary[rng() % 13];
  }
  return out;
}

// Properties shaped as the run recorder stores them: texts, a confidence, JSON-encoded lists.
neo4j::Map record(std::mt19937& rng, const std::string& id, int i) {
  return neo4j::Map{{"id", id},
                    {"statement", words(rng, 25)},
                    {"confidence", std::uniform_real_distribution<double>(0, 1)(rng)},
                    {"evidence", words(rng, 30)},
                    {"category", "observation"},
                    {"explanation", words(rng, 20)},
                    {"reasoning", words(rng, 20)},
                    {"tags", "[\"angiogenesis\", \"vegf\"]"},
                    {"sources", "[{\"title\": \"" + words(rng, 8) + "\", \"url\": \"https://doi.org/10.1000/xyz\"}]"},
                    {"investigation_id", "inv_bench"},
                    {"iteration", i % 7}};
}

std::string id(const char* prefix, int i) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%s_%012x", prefix, i);
  return buf;
}

struct Investigation {
  velmora::test::GraphdServer server;
  neo4j::Driver driver{server.uri(), neo4j::basic_auth(server.user(), server.password())};
  Json snapshot;

  Investigation() {
    std::mt19937 rng(1);
    auto session = driver.session();
    session
        .run(
            "CREATE (:Investigation {id: 'inv_bench', research_question: 'What drives angiogenesis?', "
            "status: 'in_progress', created_at: datetime()})")
        .consume();
    auto create = [&](const char* label, const char* link, const char* prefix, int count) {
      for (int start = 0; start < count; start += 1000) {
        neo4j::List rows;
        for (int i = start; i < std::min(count, start + 1000); ++i) rows.push_back(record(rng, id(prefix, i), i));
        session
            .run(std::string("MATCH (i:Investigation {id: 'inv_bench'}) UNWIND $rows AS r ") + "CREATE (i)-[:" + link +
                     "]->(n:" + label + ") SET n += r, n.created_at = datetime()",
                 {{"rows", std::move(rows)}})
            .consume();
      }
    };
    create("Finding", "HAS_FINDING", "fnd", kFindings);
    create("Hypothesis", "HAS_HYPOTHESIS", "hyp", kHypotheses);
    create("Challenge", "HAS_CHALLENGE", "chl", kChallenges);
    // Links as a run leaves them: every finding inspired a hypothesis, every hypothesis hangs
    // under a challenge, and challenges form a tree.
    auto link = [&](const char* from_label, const char* from, int from_count, const char* type, const char* to_label,
                    const char* to, int to_count) {
      for (int start = 0; start < from_count; start += 1000) {
        neo4j::List rows;
        for (int i = start; i < std::min(from_count, start + 1000); ++i)
          rows.push_back(neo4j::Map{{"a", id(from, i)}, {"b", id(to, (i * 7 + 1) % to_count)}});
        session
            .run(std::string("UNWIND $rows AS r MATCH (a:") + from_label + " {id: r.a}) MATCH (b:" + to_label +
                     " {id: r.b}) CREATE (a)-[:" + type + "]->(b)",
                 {{"rows", std::move(rows)}})
            .consume();
      }
    };
    link("Finding", "fnd", kFindings, "INSPIRED", "Hypothesis", "hyp", kHypotheses);
    link("Challenge", "chl", kHypotheses, "HAS_HYPOTHESIS", "Hypothesis", "hyp", kHypotheses);
    link("Challenge", "chl", kChallenges, "HAS_CHILD", "Challenge", "chl", kChallenges);
    session.close();
    snapshot = knowledge::export_investigation_to_vlmr(&driver, "inv_bench", velmora::constants::DEFAULT_SCHEMA_URL);
  }
};

Investigation& investigation() {
  static auto inv = std::make_unique<Investigation>();
  return *inv;
}

bool graphd_missing(benchmark::State& state) {
  if (velmora::test::GraphdServer::available()) return false;
  state.SkipWithError("velmora-graphd has not been built");
  return true;
}

// The rows a snapshot holds, read with plain label scans instead of the investigation's
// membership patterns, and turned into JSON the same way: what reading them costs at least.
std::size_t read_rows_by_label(neo4j::Driver& driver) {
  auto session = driver.session();
  std::size_t rows = 0;
  for (const char* query : {"MATCH (i:Investigation) RETURN i", "MATCH (n:Finding) RETURN n",
                            "MATCH (n:Hypothesis) RETURN n", "MATCH (n:Challenge) RETURN n"})
    for (const auto& record : session.run(query)) {
      benchmark::DoNotOptimize(velmora::platform::neo4j::to_json(record[0]));
      ++rows;
    }
  // The links between members start at findings and challenges.
  for (const char* query : {"MATCH (a:Finding)-[r]->(b) RETURN a.id AS source, type(r) AS type, b.id AS target",
                            "MATCH (a:Challenge)-[r]->(b) RETURN a.id AS source, type(r) AS type, b.id AS target"})
    for (const auto& record : session.run(query)) {
      Json edge = Json::object();
      edge["source"] = velmora::platform::neo4j::to_json(record["source"]);
      edge["type"] = velmora::platform::neo4j::to_json(record["type"]);
      edge["target"] = velmora::platform::neo4j::to_json(record["target"]);
      benchmark::DoNotOptimize(edge);
      ++rows;
    }
  return rows;
}

// The snapshot's five queries over Bolt, against reading the same rows by label.
void BM_GraphRead(benchmark::State& state) {
  if (graphd_missing(state)) return;
  auto& inv = investigation();
  for (auto _ : state) {
    auto r = velmora::bench::interleave(
        7,
        [&] {
          return velmora::bench::seconds_of([&] {
            benchmark::DoNotOptimize(knowledge::export_investigation_to_vlmr(&inv.driver, "inv_bench",
                                                                             velmora::constants::DEFAULT_SCHEMA_URL));
          });
        },
        [&] { return velmora::bench::seconds_of([&] { benchmark::DoNotOptimize(read_rows_by_label(inv.driver)); }); });
    velmora::bench::report(state, r, 1e3, "ms");
  }
  state.counters["edges"] = static_cast<double>(inv.snapshot["edges"].size());
  state.counters["anchor_rows"] = static_cast<double>(read_rows_by_label(inv.driver));
}
BENCHMARK(BM_GraphRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The canonical form on one thread, and the stream of pieces that a commit hashes, against the
// SHA-256 of the same text (a commit hashes every byte of it once, on one core).
void BM_CanonicalForm(benchmark::State& state) {
  if (graphd_missing(state)) return;
  auto& inv = investigation();
  const std::string text = velmora::platform::json::canonical(inv.snapshot);
  for (auto _ : state) {
    auto r = velmora::bench::interleave(
        15,
        [&] {
          return velmora::bench::seconds_of([&] {
            if (state.range(0))
              velmora::platform::json::canonical_stream(
                  inv.snapshot, [](std::size_t) {}, [](std::string_view p) { benchmark::DoNotOptimize(p.data()); });
            else
              benchmark::DoNotOptimize(velmora::platform::json::canonical(inv.snapshot));
          });
        },
        [&] {
          return velmora::bench::seconds_of([&] { benchmark::DoNotOptimize(knowledge::calculate_tree_hash(text)); });
        });
    velmora::bench::report(state, r, 1e3, "ms");
  }
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_CanonicalForm)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The whole commit (graph read, canonical form, hashes and the three files) against its graph
// read alone.
void BM_Commit(benchmark::State& state) {
  if (graphd_missing(state)) return;
  auto& inv = investigation();
  velmora::platform::fs::TempDir ws;
  for (auto _ : state) {
    auto r = velmora::bench::interleave(
        5,
        [&] {
          return velmora::bench::seconds_of([&] {
            Json snapshot = knowledge::export_investigation_to_vlmr(&inv.driver, "inv_bench",
                                                                    velmora::constants::DEFAULT_SCHEMA_URL);
            benchmark::DoNotOptimize(
                knowledge::create_commit(ws.get(), "inv_bench", "bench", "manual", "bench", snapshot));
          });
        },
        [&] {
          return velmora::bench::seconds_of([&] {
            benchmark::DoNotOptimize(knowledge::export_investigation_to_vlmr(&inv.driver, "inv_bench",
                                                                             velmora::constants::DEFAULT_SCHEMA_URL));
          });
        });
    velmora::bench::report(state, r, 1e3, "ms");
  }
}
BENCHMARK(BM_Commit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

using velmora::bench::median;

// Milliseconds of f, the median of `runs` runs in a row.
template <typename F>
double median_ms(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(velmora::bench::seconds_of(f) * 1e3);
  return median(times);
}

// Canonical form plus tree hash here against Python on the same document, in interleaved
// rounds (ours, our SHA-256 alone over the canonical text, then a Python process), so that both
// see the same load; each round takes medians of a few runs, and the figures are medians over the
// rounds. `ratio` is Python's time over ours, `ratio_low`/`ratio_high` its range over the rounds,
// and `ratio_bound` Python's time over our SHA-256 alone: what no writer could pass. The
// `compact` figures are Python with separators=(",", ":"), which writes the hashed text itself.
void BM_CanonicalAndHashVsPython(benchmark::State& state) {
  if (graphd_missing(state)) return;
  auto& inv = investigation();
  constexpr int kRounds = 9, kRuns = 3;
  velmora::platform::fs::TempDir dir;
  const auto file = dir / "snapshot.vlmr";
  velmora::platform::fs::write_file_atomic(file, knowledge::snapshot_file_text(inv.snapshot));
  const std::string canonical = velmora::platform::json::canonical(inv.snapshot);
  std::vector<double> ours, sha, python, python_compact, ratio, ratio_compact;
  double python_sha = 0, bytes = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      ours.push_back(median_ms(kRuns, [&] { benchmark::DoNotOptimize(knowledge::snapshot_tree_hash(inv.snapshot)); }));
      sha.push_back(median_ms(kRuns, [&] { benchmark::DoNotOptimize(knowledge::calculate_tree_hash(canonical)); }));
      velmora::platform::process::ProcessSpec py;
      py.argv = {"python3", (velmora::test::source_dir() / "bench/knowledge/python_canonical.py").string(),
                 file.string(), std::to_string(kRuns)};
      auto r = velmora::platform::process::run(py);
      if (r.exit_code != 0) {
        state.SkipWithError(("python3 failed: " + r.err).c_str());
        return;
      }
      double dumps_ms = 0, sha_ms = 0, compact_dumps_ms = 0, compact_sha_ms = 0, compact_bytes = 0;
      std::istringstream(r.out) >> dumps_ms >> sha_ms >> bytes >> compact_dumps_ms >> compact_sha_ms >> compact_bytes;
      python.push_back(dumps_ms + sha_ms);
      python_compact.push_back(compact_dumps_ms + compact_sha_ms);
      python_sha = sha_ms;
      ratio.push_back(python.back() / ours.back());
      ratio_compact.push_back(python_compact.back() / ours.back());
    }
  }
  state.counters["ours_ms"] = median(ours);
  state.counters["ours_sha256_ms"] = median(sha);
  state.counters["python_ms"] = median(python);
  state.counters["python_sha256_ms"] = python_sha;
  state.counters["python_compact_ms"] = median(python_compact);
  state.counters["MB"] = bytes / 1e6;
  state.counters["ratio"] = median(ratio);
  state.counters["ratio_low"] = *std::min_element(ratio.begin(), ratio.end());
  state.counters["ratio_high"] = *std::max_element(ratio.begin(), ratio.end());
  state.counters["ratio_compact"] = median(ratio_compact);
  state.counters["ratio_bound"] = median(python) / median(sha);
}
BENCHMARK(BM_CanonicalAndHashVsPython)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
