// The encoder's arithmetic: weight storage, the matrix kernels (portable, AVX2, AVX-512) and
// the steps of a layer built on them.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

namespace velmora::sdk::dedup::detail {

class WorkerPool;

// Float storage aligned for the widest vector loads.
class AlignedFloats {
 public:
  AlignedFloats() = default;
  explicit AlignedFloats(std::size_t n)
      : data_(n ? static_cast<float*>(::operator new[](n * sizeof(float), std::align_val_t(64))) : nullptr), size_(n) {
    std::fill_n(data_.get(), n, 0.0f);
  }
  float* data() { return data_.get(); }
  const float* data() const { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(float* p) const { ::operator delete[](p, std::align_val_t(64)); }
  };
  std::unique_ptr<float, Free> data_;
  std::size_t size_ = 0;
};

// One block of zeroed memory for all the encoder's weight panels, on huge pages where the
// system grants them: every sentence reads all of it, and with ordinary pages each 4 KiB of it
// costs a page-table walk and stops the hardware prefetcher.
class WeightArena {
 public:
  explicit WeightArena(std::size_t floats) {
    constexpr std::size_t kHuge = 2u << 20;
    size_ = (floats * sizeof(float) + kHuge - 1) / kHuge * kHuge + kHuge;  // room to align
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<char*>(p);
    next_ = base_ + (kHuge - reinterpret_cast<std::uintptr_t>(base_) % kHuge) % kHuge;
    ::madvise(next_, size_ - static_cast<std::size_t>(next_ - base_), MADV_HUGEPAGE);  // advice only
  }
  ~WeightArena() { ::munmap(base_, size_); }
  WeightArena(const WeightArena&) = delete;
  WeightArena& operator=(const WeightArena&) = delete;

  // floats zeroed floats, 64-byte aligned.
  float* take(std::size_t floats) {
    const std::size_t bytes = (floats * sizeof(float) + 63) / 64 * 64;
    if (next_ + bytes > base_ + size_) throw std::logic_error("weight arena too small");
    float* out = reinterpret_cast<float*>(next_);
    next_ += bytes;
    return out;
  }
  static std::size_t footprint(std::size_t floats) { return (floats + 15) / 16 * 16; }

 private:
  char* base_ = nullptr;
  char* next_ = nullptr;
  std::size_t size_ = 0;
};

// A span of floats in a WeightArena.
struct WeightSpan {
  float* ptr = nullptr;
  std::size_t n = 0;
  float* data() { return ptr; }
  const float* data() const { return ptr; }
  std::size_t size() const { return n; }
};

// A linear layer y = x W^T + b with W of shape [n, k], stored in the order the kernel reads it:
// the inputs are cut into slices of kDepth, and within a slice come the column panels of width
// nr one after the other, each holding, for every input of the slice, the nr weights of outputs
// p*nr .. p*nr+nr-1. A slice of a panel is one block of memory, the blocks a product reads one
// after the other lie one after the other, and any run of inputs within a slice is one block
// too. Outputs beyond n are zero.
struct PackedLinear {
  static constexpr std::size_t kDepth = 384;
  std::size_t k = 0, n = 0, nr = 0, panels = 0;
  WeightSpan w;
  AlignedFloats bias;
  // The weights of panel p for the inputs k0 .. k0 + slice_left(k0) - 1.
  const float* block(std::size_t p, std::size_t k0) const {
    const std::size_t s0 = k0 / kDepth * kDepth;
    return w.data() + (s0 * panels + p * slice_left(s0) + (k0 - s0)) * nr;
  }
  // The inputs from k0 to the end of its slice.
  std::size_t slice_left(std::size_t k0) const { return std::min(k, (k0 / kDepth + 1) * kDepth) - k0; }
  static std::size_t floats(std::size_t n, std::size_t k, std::size_t nr) { return (n + nr - 1) / nr * nr * k; }
};

// While it computes, a tile may also pull `lines` cache lines from `from` into the second-level
// cache: the weights that the tiles after it will read.
struct Ahead {
  const char* from = nullptr;
  std::size_t lines = 0;
};

// One tile: rows x (at most nr) outputs over k inputs: c = a . b + (accumulate ? c : bias), with
// a's rows lda apart and b laid out as a panel (nr weights per input). The job goes by reference:
// as a value it would be copied through the stack in wider pieces than it was written in, which
// stalls every call until the previous tile's stores are out.
struct TileJob {
  const float* a;
  std::size_t lda;
  const float* b;
  const float* bias;
  std::size_t k;
  float* c;
  std::size_t ldc, rows, cols;
  bool accumulate;
  Ahead ahead;
  bool gelu = false;  // apply GELU to the results before they are stored
};
using TileFn = void (*)(const TileJob& job);

struct RowTile {
  std::size_t row, rows;
};
struct MatrixKernel {
  const char* name;
  std::size_t mr, nr;
  TileFn tile;
  bool avx512;  // the element-wise steps may use sixteen-lane code too
};

// Packs W (n x k, row-major) and its bias as slices of panels of width nr in the arena.
PackedLinear pack_linear(const std::vector<float>& weight, const std::vector<float>& bias, std::size_t n, std::size_t k,
                         std::size_t nr, WeightArena& arena);

// Kernels this processor can run, narrowest first.
std::vector<const MatrixKernel*> usable_kernels();

// c[m x n] = a[m x k] . W^T + b over the pool, prefetching `then`'s weights at the end.
void linear(const MatrixKernel& kern, WorkerPool& pool, const float* a, std::size_t m, const PackedLinear& w, float* c,
            const PackedLinear* then, bool gelu = false);

// Asks for part `part` of `parts` of the start of w's weights (as much as the second-level cache
// holds beside the activations) to be fetched into the second-level cache.
void fetch_start(const PackedLinear& w, std::size_t part, std::size_t parts);

// x[row] = layer_norm(x[row] + add[row]) (add may be null).
void add_layer_norm(float* x, const float* add, std::size_t rows, std::size_t n, const float* gamma, const float* beta,
                    float eps);

// Self-attention of one head over one sequence; writes the head's slice of ctx.
void attend(const MatrixKernel& kern, const float* qkv, std::size_t len, std::size_t hidden, std::size_t head,
            std::size_t head_dim, float* ctx, AlignedFloats& scratch);

}  // namespace velmora::sdk::dedup::detail
