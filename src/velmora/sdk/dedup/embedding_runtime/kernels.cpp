#include "velmora/sdk/dedup/embedding_runtime/kernels.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "velmora/sdk/dedup/embedding_runtime.h"
#include "velmora/sdk/dedup/embedding_runtime/worker_pool.h"

namespace velmora::sdk::dedup::detail {

namespace {

// e^x to about 1e-7 relative for x in the float range, without branches or library calls so
// that loops over it vectorise.
inline float fast_exp(float x) {
  x = std::min(88.0f, std::max(-87.0f, x));
  constexpr float kRound = 12582912.0f;  // 1.5 * 2^23: adding it rounds to a whole number
  const float n = (x * 1.44269504088896341f + kRound) - kRound;
  float r = x - n * 0.693145751953125f;  // ln 2 in two parts keeps r exact
  r = r - n * 1.428606765330187045e-06f;
  float p = 1.0f / 5040;
  p = p * r + 1.0f / 720;
  p = p * r + 1.0f / 120;
  p = p * r + 1.0f / 24;
  p = p * r + 1.0f / 6;
  p = p * r + 0.5f;
  p = p * r + 1.0f;
  p = p * r + 1.0f;
  return p * std::bit_cast<float>((static_cast<std::int32_t>(n) + 127) << 23);
}

// erf(x) to about 5e-7 absolute (Abramowitz and Stegun 7.1.26).
inline float fast_erf(float x) {
  const float ax = std::fabs(x);
  const float t = 1.0f / (1.0f + 0.3275911f * ax);
  float y = 1.061405429f;
  y = y * t - 1.453152027f;
  y = y * t + 1.421413741f;
  y = y * t - 0.284496736f;
  y = y * t + 0.254829592f;
  return std::copysign(1.0f - y * t * fast_exp(-ax * ax), x);
}

#define VELMORA_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))

VELMORA_VECTOR_CLONES void gelu_portable(float* x, std::size_t n) {
#pragma omp simd
  for (std::size_t i = 0; i < n; ++i) x[i] = 0.5f * x[i] * (1.0f + fast_erf(x[i] * 0.70710678118654752f));
}

// The same two with sixteen lanes written out. (This compiler's own headers set off a false
// "may be used uninitialized" in min, max, the reductions and friends.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) inline __m512 exp_avx512(__m512 x) {
  x = _mm512_min_ps(_mm512_set1_ps(88.0f), _mm512_max_ps(_mm512_set1_ps(-87.0f), x));
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693145751953125f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(1.428606765330187045e-06f), r);
  __m512 p = _mm512_set1_ps(1.0f / 5040);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 720));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 120));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 24));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f / 6));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(0.5f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.0f));
  return _mm512_scalef_ps(p, n);
}

__attribute__((target("avx512f"))) inline __m512 gelu_avx512(__m512 v) {
  const __m512 one = _mm512_set1_ps(1.0f), zero = _mm512_setzero_ps();
  const __m512 z = _mm512_mul_ps(v, _mm512_set1_ps(0.70710678118654752f));
  const __m512 az = _mm512_abs_ps(z);
  // t = 1 / (1 + 0.3275911 |z|): the estimate and one Newton step
  const __m512 d = _mm512_fmadd_ps(_mm512_set1_ps(0.3275911f), az, one);
  __m512 t = _mm512_rcp14_ps(d);
  t = _mm512_mul_ps(t, _mm512_fnmadd_ps(d, t, _mm512_set1_ps(2.0f)));
  __m512 y = _mm512_set1_ps(1.061405429f);
  y = _mm512_fmadd_ps(y, t, _mm512_set1_ps(-1.453152027f));
  y = _mm512_fmadd_ps(y, t, _mm512_set1_ps(1.421413741f));
  y = _mm512_fmadd_ps(y, t, _mm512_set1_ps(-0.284496736f));
  y = _mm512_fmadd_ps(y, t, _mm512_set1_ps(0.254829592f));
  const __m512 e = exp_avx512(_mm512_mul_ps(_mm512_sub_ps(zero, az), az));
  __m512 erf = _mm512_fnmadd_ps(_mm512_mul_ps(y, t), e, one);  // erf(|z|)
  erf = _mm512_mask_sub_ps(erf, _mm512_cmp_ps_mask(z, zero, _CMP_LT_OQ), zero, erf);
  return _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(0.5f), v), _mm512_add_ps(one, erf));
}
#pragma GCC diagnostic pop

// Portable tile, 4 x 16; the compiler vectorises the inner loop for the baseline instruction set.
void tile_generic(const TileJob& job) {
  const float* a = job.a;
  const std::size_t k = job.k, ldc = job.ldc, rows = job.rows, cols = job.cols;
  float* c = job.c;
  constexpr std::size_t NR = 16, MR = 4;
  float acc[MR][NR] = {};
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t j = 0; j < NR; ++j) acc[r][j] = job.accumulate ? (j < cols ? c[r * ldc + j] : 0.0f) : job.bias[j];
  for (std::size_t p = 0; p < k; ++p) {
    const float* b = job.b + p * NR;
    for (std::size_t r = 0; r < MR; ++r) {
      const float av = r < rows ? a[r * job.lda + p] : 0.0f;
      for (std::size_t j = 0; j < NR; ++j) acc[r][j] += av * b[j];
    }
  }
  for (std::size_t r = 0; r < rows; ++r) {
    std::memcpy(c + r * ldc, acc[r], std::min(cols, NR) * sizeof(float));
    if (job.gelu) gelu_portable(c + r * ldc, std::min(cols, NR));
  }
}

// How many inputs ahead a tile asks for its own weights: enough to cover the second-level
// cache's latency.
constexpr std::size_t kPrefetchInputs = 8;

// Spreads a tile's share of `ahead` over its k inputs, the same number of lines at each input
// and without a branch on what is left: past its share a tile asks again for its last line,
// which costs nothing (a tile without a share asks for its own weights).
struct AheadPacer {
  const char* from;
  std::size_t per_input, last;
  AheadPacer(Ahead a, const float* own, std::size_t k)
      : from(a.lines ? a.from : reinterpret_cast<const char*>(own)),
        per_input(std::max<std::size_t>(1, (a.lines + k - 1) / k)),
        last(a.lines ? a.lines - 1 : 0) {}
  void step(std::size_t input) const {
    for (std::size_t i = 0, line = input * per_input; i < per_input; ++i, ++line)
      _mm_prefetch(from + std::min(line, last) * 64, _MM_HINT_T1);
  }
};

template <int R>
__attribute__((target("avx2,fma"))) void tile_avx2_rows(const TileJob& job) {
  const float* a = job.a;
  const float* b = job.b;
  const float* bias = job.bias;
  const std::size_t k = job.k, ldc = job.ldc, cols = job.cols;
  float* c = job.c;
  const bool accumulate = job.accumulate;
  __m256 acc0[R], acc1[R];
  alignas(32) float row[16];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    const float* src = bias;
    if (accumulate) {
      std::memset(row, 0, sizeof row);
      std::memcpy(row, c + static_cast<std::size_t>(r) * ldc, std::min<std::size_t>(cols, 16) * sizeof(float));
      src = row;
    }
    acc0[r] = _mm256_loadu_ps(src);
    acc1[r] = _mm256_loadu_ps(src + 8);
  }
  const AheadPacer pacer(job.ahead, b, k);
  for (std::size_t p = 0; p < k; ++p) {
    const __m256 b0 = _mm256_load_ps(b + p * 16), b1 = _mm256_load_ps(b + p * 16 + 8);
    _mm_prefetch(reinterpret_cast<const char*>(b + (p + kPrefetchInputs) * 16), _MM_HINT_T0);
    pacer.step(p);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m256 av = _mm256_broadcast_ss(a + static_cast<std::size_t>(r) * job.lda + p);
      acc0[r] = _mm256_fmadd_ps(av, b0, acc0[r]);
      acc1[r] = _mm256_fmadd_ps(av, b1, acc1[r]);
    }
  }
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) {
    float* dst = c + static_cast<std::size_t>(r) * ldc;
    if (cols >= 16) {
      _mm256_storeu_ps(dst, acc0[r]);
      _mm256_storeu_ps(dst + 8, acc1[r]);
    } else {
      _mm256_store_ps(row, acc0[r]);
      _mm256_store_ps(row + 8, acc1[r]);
      std::memcpy(dst, row, cols * sizeof(float));
    }
    if (job.gelu) gelu_portable(dst, std::min<std::size_t>(cols, 16));
  }
}

// The kernel for the job's number of rows, from 1 to the largest instantiated (and the largest for
// any more).
template <template <int> class Rows, std::size_t... R>
void by_rows(const TileJob& job, std::index_sequence<R...>) {
  static constexpr TileFn kByRows[] = {&Rows<static_cast<int>(R) + 1>::run...};
  kByRows[std::min(job.rows, sizeof...(R)) - 1](job);
}

template <int R>
struct Avx2Rows {
  static void run(const TileJob& job) { tile_avx2_rows<R>(job); }
};

void tile_avx2(const TileJob& job) { by_rows<Avx2Rows>(job, std::make_index_sequence<6>{}); }

// Nine rows by three vectors: 27 accumulators, three panel vectors and the broadcast fill the
// 32 registers, and each broadcast feeds three multiplications, so the loads leave the
// multipliers nearly always busy (a 14 x 32 tile keeps them about nine tenths busy).
template <int R>
__attribute__((target("avx512f"))) void tile_avx512_rows(const TileJob& job) {
  constexpr int V = 3, NR = 16 * V;
  const float* a = job.a;
  const float* b = job.b;
  const std::size_t k = job.k, ldc = job.ldc, cols = job.cols;
  float* c = job.c;
  __mmask16 mask[V];
  for (int v = 0; v < V; ++v) {
    const std::size_t from = 16 * static_cast<std::size_t>(v);
    mask[v] = cols >= from + 16 ? __mmask16(0xFFFF)
              : cols <= from    ? __mmask16(0)
                                : __mmask16((1u << (cols - from)) - 1);
  }
  __m512 acc[R][V];
#pragma GCC unroll 9
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 3
    for (int v = 0; v < V; ++v)
      acc[r][v] = job.accumulate ? _mm512_maskz_loadu_ps(mask[v], c + static_cast<std::size_t>(r) * ldc + 16 * v)
                                 : _mm512_loadu_ps(job.bias + 16 * v);
  const AheadPacer pacer(job.ahead, b, k);
  for (std::size_t p = 0; p < k; ++p) {
    const float* w = b + p * NR;
    __m512 bv[V];
#pragma GCC unroll 3
    for (int v = 0; v < V; ++v) bv[v] = _mm512_load_ps(w + 16 * v);
    // Nothing is asked for in the tile's own weights: they were fetched into the second-level
    // cache two blocks earlier, and from there the first-level cache's own prefetcher keeps up
    // (asking for them as well cost more than it saved).
    pacer.step(p);
#pragma GCC unroll 9
    for (int r = 0; r < R; ++r) {
      const __m512 av = _mm512_set1_ps(a[static_cast<std::size_t>(r) * job.lda + p]);
#pragma GCC unroll 3
      for (int v = 0; v < V; ++v) acc[r][v] = _mm512_fmadd_ps(av, bv[v], acc[r][v]);
    }
  }
  if (job.gelu) {
#pragma GCC unroll 9
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 3
      for (int v = 0; v < V; ++v) acc[r][v] = gelu_avx512(acc[r][v]);
  }
#pragma GCC unroll 9
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 3
    for (int v = 0; v < V; ++v)
      _mm512_mask_storeu_ps(c + static_cast<std::size_t>(r) * ldc + 16 * v, mask[v], acc[r][v]);
}

template <int R>
struct Avx512Rows {
  static void run(const TileJob& job) { tile_avx512_rows<R>(job); }
};

void tile_avx512(const TileJob& job) { by_rows<Avx512Rows>(job, std::make_index_sequence<9>{}); }

constexpr MatrixKernel kGenericKernel{"generic", 4, 16, tile_generic, false};
constexpr MatrixKernel kAvx2Kernel{"avx2", 6, 16, tile_avx2, false};
constexpr MatrixKernel kAvx512Kernel{"avx512", 9, 48, tile_avx512, true};

// Rows of a product, cut into blocks of at most `block` rows that stay in cache while the
// weights pass over them, and each block into tiles of at most mr rows. Tiles of a block have
// even heights: a short last tile would cost nearly as much as a full one.
struct RowTiles {
  std::vector<RowTile> tiles;
  std::vector<std::size_t> block_start;  // index of each block's first tile, then tiles.size()
};

RowTiles row_tiles(std::size_t m, std::size_t mr, std::size_t block) {
  RowTiles out;
  for (std::size_t r0 = 0; r0 < m; r0 += block) {
    out.block_start.push_back(out.tiles.size());
    const std::size_t rows = std::min(block, m - r0);
    const std::size_t count = (rows + mr - 1) / mr, base = rows / count, taller = rows % count;
    for (std::size_t t = 0, r = r0; t < count; ++t) {
      const std::size_t h = base + (t < taller ? 1 : 0);
      out.tiles.push_back({r, h});
      r += h;
    }
  }
  out.block_start.push_back(out.tiles.size());
  return out;
}

// Turns each of rows rows of scores (width n, rows ld apart) into attention weights that sum to
// 1. The rows are filled up to ld, a whole number of vectors, so that no loop ends in a scalar
// remainder; the filling takes no share of the weights.
VELMORA_VECTOR_CLONES void softmax_portable(float* s, std::size_t rows, std::size_t n, std::size_t ld) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = s + r * ld;
    float best = -INFINITY;
    for (std::size_t j = n; j < ld; ++j) row[j] = -INFINITY;
#pragma omp simd reduction(max : best)
    for (std::size_t j = 0; j < ld; ++j) best = std::max(best, row[j]);
    float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
    for (std::size_t j = 0; j < ld; ++j) {
      row[j] = j < n ? fast_exp(row[j] - best) : 0.0f;
      sum += row[j];
    }
    const float inv = 1.0f / sum;
#pragma omp simd
    for (std::size_t j = 0; j < ld; ++j) row[j] *= inv;
  }
}

// The attention softmax with sixteen lanes written out: the vectoriser leaves its loops, with
// their selects and short rows, largely scalar.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) void softmax_avx512(float* s, std::size_t rows, std::size_t n, std::size_t ld) {
  const std::size_t vectors = (n + 15) / 16;
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = s + r * ld;
    auto mask = [&](std::size_t v) {
      const std::size_t left = n - 16 * v;
      return left >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << left) - 1);
    };
    __m512 best = _mm512_set1_ps(-INFINITY);
    for (std::size_t v = 0; v < vectors; ++v)
      best = _mm512_max_ps(best, _mm512_mask_loadu_ps(_mm512_set1_ps(-INFINITY), mask(v), row + 16 * v));
    const __m512 top = _mm512_set1_ps(_mm512_reduce_max_ps(best));
    __m512 sum = _mm512_setzero_ps();
    for (std::size_t v = 0; v < vectors; ++v) {
      const __m512 e = _mm512_maskz_mov_ps(mask(v), exp_avx512(_mm512_sub_ps(_mm512_loadu_ps(row + 16 * v), top)));
      sum = _mm512_add_ps(sum, e);
      _mm512_storeu_ps(row + 16 * v, e);
    }
    const __m512 inv = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(sum));
    for (std::size_t v = 0; v < vectors; ++v)
      _mm512_storeu_ps(row + 16 * v, _mm512_mul_ps(_mm512_loadu_ps(row + 16 * v), inv));
  }
}

#pragma GCC diagnostic pop

// The softmax follows the matrix kernel, so that choosing a narrower kernel (as the tests do)
// also runs the portable version. Rows ld apart, ld a whole number of vectors at least n.
void softmax_rows(const MatrixKernel& kern, float* s, std::size_t rows, std::size_t n, std::size_t ld) {
  if (kern.avx512)
    softmax_avx512(s, rows, n, ld);
  else
    softmax_portable(s, rows, n, ld);
}

// c[m x n] = a[m x k] . panels, with a's rows lda apart and c's ldc apart, for panels of nr
// columns one after the other, each input's nr weights side by side; no bias.
void small_product(const MatrixKernel& kern, const float* a, std::size_t lda, std::size_t m, const float* panels,
                   std::size_t k, std::size_t n, float* c, std::size_t ldc) {
  alignas(64) static constexpr float kZeros[64] = {};  // a bias row as wide as any panel
  const RowTiles rt = row_tiles(m, kern.mr, m);
  for (std::size_t p = 0; p * kern.nr < n; ++p)
    for (const auto& t : rt.tiles)
      kern.tile(TileJob{a + t.row * lda, lda, panels + p * kern.nr * k, kZeros, k, c + t.row * ldc + p * kern.nr, ldc,
                        t.rows, std::min(kern.nr, n - p * kern.nr), false, Ahead{}});
}

}  // namespace

PackedLinear pack_linear(const std::vector<float>& weight, const std::vector<float>& bias, std::size_t n, std::size_t k,
                         std::size_t nr, WeightArena& arena) {
  PackedLinear p;
  p.k = k;
  p.n = n;
  p.nr = nr;
  p.panels = (n + nr - 1) / nr;
  p.w = WeightSpan{arena.take(PackedLinear::floats(n, k, nr)), PackedLinear::floats(n, k, nr)};
  p.bias = AlignedFloats(p.panels * nr);
  for (std::size_t o = 0; o < n; ++o) {
    const std::size_t panel = o / nr, j = o % nr;
    const float* src = weight.data() + o * k;
    for (std::size_t k0 = 0; k0 < k; k0 += PackedLinear::kDepth) {
      float* dst = const_cast<float*>(p.block(panel, k0)) + j;
      for (std::size_t i = 0; i < p.slice_left(k0); ++i) dst[i * nr] = src[k0 + i];
    }
    p.bias.data()[o] = bias[o];
  }
  return p;
}

std::vector<const MatrixKernel*> usable_kernels() {
  std::vector<const MatrixKernel*> out{&kGenericKernel};
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) out.push_back(&kAvx2Kernel);
  if (__builtin_cpu_supports("avx512f")) out.push_back(&kAvx512Kernel);
  return out;
}

// c[m x n] = a[m x k] . W^T + b. A block of rows stays in cache while the panels of W pass over
// it in steps of inputs; blocks of panels are spread over the pool. A step is a whole slice
// (kDepth inputs, all of a 384-input product): longer tiles spend less of their time loading
// and storing their accumulators, which outweighs reading the block's weights from the
// second-level cache for the second and third tile. The weights come from memory once per
// block of rows, more slowly than the multipliers use them unless they are asked for early:
// the tiles of one step fetch the weights of a step further on into the second-level cache
// while they compute, and the last steps of the last chunk fetch the start of `then`, the
// weights of the product that follows. On one thread that is two steps on (one left less slack
// for the memory's hiccups), and the product before fetched the first two. One text on several
// threads gives each task a panel or two: its steps are a third of a slice, each fetching the
// next, so that only the first waits for memory.
// With gelu the results pass through GELU on their way out of the registers.
void linear(const MatrixKernel& kern, WorkerPool& pool, const float* a, std::size_t m, const PackedLinear& w, float* c,
            const PackedLinear* then, bool gelu) {
  constexpr std::size_t kRowBlock = 96, kLine = 64;
  const RowTiles rt = row_tiles(m, kern.mr, kRowBlock);

  const std::size_t row_blocks = rt.block_start.size() - 1;
  const std::size_t per_chunk = pool.size() == 1 ? w.panels : std::max<std::size_t>(1, w.panels / (2 * pool.size()));
  const std::size_t chunks = (w.panels + per_chunk - 1) / per_chunk;
  const bool alone = pool.size() == 1;
  const std::size_t step_depth = !alone && row_blocks == 1 ? PackedLinear::kDepth / 3 : PackedLinear::kDepth;
  const std::size_t blocks_ahead = alone ? 2 : 1;
  std::vector<std::size_t> starts;  // the first input of each step
  for (std::size_t k0 = 0; k0 < w.k; k0 += std::min(step_depth, w.slice_left(k0))) starts.push_back(k0);
  auto depth_at = [&](std::size_t k0) { return std::min(step_depth, w.slice_left(k0)); };
  pool.run(row_blocks * chunks, [&](std::size_t task) {
    const std::size_t rb = task / chunks, chunk = task % chunks;
    const std::size_t t0 = rt.block_start[rb], t1 = rt.block_start[rb + 1], tiles = t1 - t0;
    const std::size_t p0 = chunk * per_chunk, p1 = std::min(w.panels, p0 + per_chunk), width = p1 - p0;
    const bool feeds_then = then != nullptr && p1 == w.panels && rb + 1 == row_blocks;
    // The task reads its blocks step by step, panel by panel.
    const std::size_t steps = starts.size() * width;
    for (std::size_t step = 0; step < steps; ++step) {
      const std::size_t k0 = starts[step / width], p = p0 + step % width;
      const std::size_t depth = depth_at(k0);
      const bool last = k0 + depth == w.k;
      const float* bias = w.bias.data() + p * w.nr;
      const std::size_t cols = std::min(w.nr, w.n - p * w.nr);
      const float* weights = w.block(p, k0);
      const std::size_t ahead = step + blocks_ahead;
      const char* next = nullptr;
      std::size_t bytes = 0;
      if (ahead < steps) {
        const std::size_t ak0 = starts[ahead / width];
        next = reinterpret_cast<const char*>(w.block(p0 + ahead % width, ak0));
        bytes = depth_at(ak0) * w.nr * sizeof(float);
      } else if (feeds_then) {
        const std::size_t block = step_depth * w.nr * sizeof(float);
        const std::size_t offset = (ahead - steps) * block, total = then->w.size() * sizeof(float);
        if (offset < total) {
          next = reinterpret_cast<const char*>(then->w.data()) + offset;
          bytes = std::min(block, total - offset);
        }
      }
      const std::size_t lines = bytes / kLine;
      const std::size_t share = (lines + tiles - 1) / tiles;
      for (std::size_t t = t0; t < t1; ++t) {
        const RowTile& tile = rt.tiles[t];
        const std::size_t first = std::min(lines, (t - t0) * share);
        TileJob job{a + tile.row * w.k + k0,
                    w.k,
                    weights,
                    bias,
                    depth,
                    c + tile.row * w.n + p * w.nr,
                    w.n,
                    tile.rows,
                    cols,
                    k0 != 0,
                    Ahead{next + first * kLine, std::min(share, lines - first)},
                    gelu && last};
        kern.tile(job);
      }
    }
  });
}

void fetch_start(const PackedLinear& w, std::size_t part, std::size_t parts) {
  constexpr std::size_t kLine = 64, kMost = 512u << 10;
  const std::size_t lines = std::min(kMost, w.w.size() * sizeof(float)) / kLine;
  const char* base = reinterpret_cast<const char*>(w.w.data());
  for (std::size_t l = lines * part / parts; l < lines * (part + 1) / parts; ++l)
    _mm_prefetch(base + l * kLine, _MM_HINT_T1);
}

// x[row] = layer_norm(x[row] + add[row]) for each of rows rows of width n.
VELMORA_VECTOR_CLONES void add_layer_norm(float* x, const float* add, std::size_t rows, std::size_t n,
                                          const float* gamma, const float* beta, float eps) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * n;
    if (add != nullptr) {
      const float* ar = add + r * n;
#pragma omp simd
      for (std::size_t i = 0; i < n; ++i) row[i] += ar[i];
    }
    float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
    for (std::size_t i = 0; i < n; ++i) sum += row[i];
    const float mean = sum / static_cast<float>(n);
    float var = 0.0f;
#pragma omp simd reduction(+ : var)
    for (std::size_t i = 0; i < n; ++i) var += (row[i] - mean) * (row[i] - mean);
    const float inv = 1.0f / std::sqrt(var / static_cast<float>(n) + eps);
#pragma omp simd
    for (std::size_t i = 0; i < n; ++i) row[i] = (row[i] - mean) * inv * gamma[i] + beta[i];
  }
}

// Self-attention of one head over one sequence of len tokens whose rows start at qkv (width
// 3*hidden: queries, keys, values); writes the head's slice of ctx. Both products go through the
// matrix kernel: the scaled keys are packed as the weights of the score product, the values as
// the weights of the context product.
void attend(const MatrixKernel& kern, const float* qkv, std::size_t len, std::size_t hidden, std::size_t head,
            std::size_t head_dim, float* ctx, AlignedFloats& scratch) {
  constexpr std::size_t kVector = 16;
  const std::size_t stride = 3 * hidden, nr = kern.nr;
  const std::size_t key_panels = (len + nr - 1) / nr, value_panels = (head_dim + nr - 1) / nr;
  const std::size_t keys_size = key_panels * nr * head_dim, values_size = value_panels * nr * len;
  const std::size_t ld = (len + kVector - 1) / kVector * kVector;  // scores' row length
  const std::size_t need = keys_size + values_size + len * ld;
  if (scratch.size() < need) scratch = AlignedFloats(need);
  float* keys = scratch.data();
  float* values = keys + keys_size;
  float* scores = values + values_size;

  const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  const float* q0 = qkv + head * head_dim;
  const float* k0 = qkv + hidden + head * head_dim;
  const float* v0 = qkv + 2 * hidden + head * head_dim;
  // The panels' columns past the last key and the last value dimension only meet lanes that
  // are never stored; they are zeroed so that leftovers of another length cannot be slow
  // (subnormal) numbers.
  for (std::size_t d = 0; d < head_dim; ++d) {
    float* kp = keys + (key_panels - 1) * nr * head_dim + d * nr;
    std::fill(kp + len % nr + (len % nr == 0 ? nr : 0), kp + nr, 0.0f);
  }
  if (head_dim % nr != 0)
    for (std::size_t j = 0; j < len; ++j) {
      float* vp = values + (value_panels - 1) * nr * len + j * nr;
      std::fill(vp + head_dim % nr, vp + nr, 0.0f);
    }
  for (std::size_t j = 0; j < len; ++j) {
    float* kp = keys + (j / nr) * nr * head_dim + j % nr;
    const float* kr = k0 + j * stride;
    for (std::size_t d = 0; d < head_dim; ++d) kp[d * nr] = kr[d] * scale;
    for (std::size_t d0 = 0; d0 < head_dim; d0 += nr)
      std::memcpy(values + (d0 / nr) * nr * len + j * nr, v0 + j * stride + d0,
                  std::min(nr, head_dim - d0) * sizeof(float));
  }
  small_product(kern, q0, stride, len, keys, head_dim, len, scores, ld);
  softmax_rows(kern, scores, len, len, ld);
  small_product(kern, scores, ld, len, values, len, head_dim, ctx + head * head_dim, hidden);
}

}  // namespace velmora::sdk::dedup::detail

namespace velmora::sdk::dedup {

std::vector<std::string> available_embedding_kernels() {
  std::vector<std::string> out;
  for (const detail::MatrixKernel* k : detail::usable_kernels()) out.push_back(k->name);
  return out;
}

}  // namespace velmora::sdk::dedup
