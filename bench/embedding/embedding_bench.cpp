// Encoding speed of the native sentence encoder with random weights of the real model's shape
// (all-MiniLM-L6-v2: 6 layers, 384 dimensions, 12 heads, 1536 feed-forward, 30522 tokens).
//   bench/embedding_bench [--benchmark_filter=...]
// Reports texts per second ("items_per_second") for one 20-word sentence at a time and for
// batches; "threads" 1 is single-threaded, 0 one thread per processor (at most 8). The floors of
// one sentence on one thread: BM_ReadWeights reads as many bytes as the layers' weights on one
// core, BM_MultiplyAdds issues as many multiply-adds as the sentence needs at the core's peak rate.
// bench/embedding/run_embedding_bench runs this beside PyTorch and prints the ratios.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sdk/dedup/bert_model_writer.h"
#include "velmora/sdk/dedup/embedding_runtime.h"

namespace {

namespace fs = std::filesystem;
using velmora::sdk::dedup::EmbeddingRuntime;

// Twenty words; a few split into word pieces, as real text does.
const std::string kSentence =
    "Researchers found that the protein folding pathway changes when cells are exposed to mild "
    "heat stress over several days.";

std::vector<std::string> bench_vocab() {
  std::vector<std::string> v = {"[PAD]", "[UNK]",   "[CLS]", "[SEP]",   "[MASK]",  ".",       ",",     "research",
                                "##ers", "found",   "that",  "the",     "protein", "fold",    "##ing", "path",
                                "##way", "changes", "when",  "cells",   "are",     "exposed", "to",    "mild",
                                "heat",  "stress",  "over",  "several", "days"};
  for (std::size_t i = v.size(); i < 30522; ++i) v.push_back("tok" + std::to_string(i));
  return v;
}

struct Model {
  fs::path dir;
  Model() {
    dir = fs::temp_directory_path() / ("velmora-embedding-bench-" + std::to_string(::getpid()));
    const velmora::test::BertShape shape{30522, 384, 6, 12, 1536, 512, 2};
    velmora::test::write_bert_model(dir, shape, velmora::test::random_bert_tensors(shape, 1, 0.05f), bench_vocab(),
                                    256);
  }
  ~Model() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::unique_ptr<EmbeddingRuntime> open(unsigned threads, const std::string& kernel = "auto") const {
    velmora::sdk::dedup::EmbeddingRuntimeOptions o;
    o.model_dir = dir.string();
    o.threads = threads;
    o.kernel = kernel;
    auto r = velmora::sdk::dedup::load_embedding_runtime(o);
    if (!r.runtime) {
      std::fprintf(stderr, "cannot load the bench model: %s\n", r.message.c_str());
      std::exit(1);
    }
    return std::move(r.runtime);
  }
};

const Model& model() {
  static const Model m;
  return m;
}

void encode_texts(benchmark::State& state, const std::string& kernel) {
  const auto batch = static_cast<std::size_t>(state.range(0));
  const auto threads = static_cast<unsigned>(state.range(1));
  auto runtime = model().open(threads, kernel);
  // The sentence's length in tokens, for the PyTorch comparison.
  const velmora::sdk::dedup::WordPieceTokenizer tokenizer(bench_vocab(), {});
  state.counters["tokens"] = static_cast<double>(tokenizer.encode(kSentence, 256).size());
  const std::vector<std::string> texts(batch, kSentence);
  for (auto _ : state) benchmark::DoNotOptimize(runtime->encode(texts));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
  state.counters["time_per_text"] = benchmark::Counter(static_cast<double>(state.iterations() * batch),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Bytes of float32 weights in the six layers; a sentence reads them all once.
constexpr std::size_t kLayerWeightBytes = 6 * (4 * 384 * 384 + 2 * 384 * 1536) * sizeof(float);

void BM_ReadWeights(benchmark::State& state) {
  std::vector<std::uint64_t> words(kLayerWeightBytes / sizeof(std::uint64_t), 1);
  for (auto _ : state) {
    std::uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (std::size_t i = 0; i < words.size(); i += 4) {
      s0 += words[i];
      s1 += words[i + 1];
      s2 += words[i + 2];
      s3 += words[i + 3];
    }
    benchmark::DoNotOptimize(s0 + s1 + s2 + s3);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLayerWeightBytes));
}

// The other floor of one sentence on one thread: its layers' multiply-adds (every token meets
// every weight once), issued from registers back to back as AVX-512 multiply-adds (the width the
// encoder uses where the processor has it), so that nothing but the multipliers bounds them.
// Twelve independent chains cover the latency.
constexpr std::size_t kChains = 12;

__attribute__((target("avx512f"))) void multiply_adds(std::size_t fmas, benchmark::State& state) {
  for (auto _ : state) {
    __m512 acc[kChains];
    for (std::size_t i = 0; i < kChains; ++i) acc[i] = _mm512_set1_ps(static_cast<float>(i));
    const __m512 b = _mm512_set1_ps(1.0000001f), c = _mm512_set1_ps(1e-7f);
    for (std::size_t n = 0; n < fmas / 16 / kChains; ++n)
#pragma GCC unroll 12
      for (std::size_t i = 0; i < kChains; ++i) acc[i] = _mm512_fmadd_ps(acc[i], b, c);
    alignas(64) float lanes[16];
    float sum = 0;
    for (std::size_t i = 0; i < kChains; ++i) {
      _mm512_store_ps(lanes, acc[i]);
      for (float x : lanes) sum += x;
    }
    benchmark::DoNotOptimize(sum);
  }
}

void BM_MultiplyAdds(benchmark::State& state) {
  const velmora::sdk::dedup::WordPieceTokenizer tokenizer(bench_vocab(), {});
  const std::size_t tokens = tokenizer.encode(kSentence, 256).size();
  const std::size_t fmas = tokens * (kLayerWeightBytes / sizeof(float));
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f"))
    multiply_adds(fmas, state);
  else
    state.SkipWithError("no AVX-512 on this processor: the multiply-add floor is measured with it only");
  state.counters["tokens"] = static_cast<double>(tokens);
}

void BM_Encode(benchmark::State& state) { encode_texts(state, "auto"); }
void BM_EncodeAvx2(benchmark::State& state) { encode_texts(state, "avx2"); }
void BM_EncodeGeneric(benchmark::State& state) { encode_texts(state, "generic"); }

}  // namespace

// {batch size, threads}
BENCHMARK(BM_Encode)
    ->Args({1, 1})
    ->Args({32, 1})
    ->Args({1, 0})
    ->Args({32, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReadWeights)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MultiplyAdds)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeAvx2)->Args({1, 1})->Args({32, 1})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeGeneric)->Args({1, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
