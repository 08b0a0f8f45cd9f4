#include "velmora/sdk/dedup/embedding_runtime.h"

#include "platform/text.h"

#include <fcntl.h>
#include <immintrin.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "platform/fs.h"
#include "platform/http.h"
#include "platform/log.h"

namespace velmora::sdk::dedup {

namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

static_assert(std::endian::native == std::endian::little, "tensor bytes are read in place");

std::shared_ptr<spdlog::logger> logger() {
  return platform::log::logger("velmora.sdk.dedup.embedding_runtime");
}

// ---------------------------------------------------------------------------------------------
// Unicode: the few character properties BERT's basic tokenizer looks at.

#include "velmora/sdk/dedup/embedding_runtime.unicode.inc"

char char_class(char32_t cp) {
  const auto* end = std::end(kCharClasses);
  const auto* it = std::lower_bound(std::begin(kCharClasses), end, cp,
                                    [](const CharClassRange& r, char32_t c) { return r.last < c; });
  return (it != end && it->first <= cp) ? it->cls : 0;
}

char32_t to_lower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  if (cp == 0x130) return U'i';  // capital I with dot: its combining dot goes with the accents
  const auto* end = std::end(kLowerRanges);
  const auto* it = std::lower_bound(std::begin(kLowerRanges), end, cp,
                                    [](const LowerRange& r, char32_t c) { return r.last < c; });
  if (it == end || it->first > cp) return cp;
  if (it->step == 0) return cp == it->first ? static_cast<char32_t>(cp + it->delta) : cp;
  if ((cp - it->first) % static_cast<char32_t>(it->step) != 0) return cp;
  return static_cast<char32_t>(static_cast<int>(cp) + it->delta);
}

// Appends what is left of cp after canonical decomposition without its non-spacing marks.
void append_without_accents(char32_t cp, std::u32string& out) {
  if (cp < 0xC0) {
    out.push_back(cp);
    return;
  }
  if (char_class(cp) == 'M') return;
  if (cp >= 0xAC00 && cp <= 0xD7A3) {  // Hangul syllable: leading, vowel and trailing jamo
    const char32_t s = cp - 0xAC00;
    out.push_back(0x1100 + s / 588);
    out.push_back(0x1161 + (s % 588) / 28);
    if (s % 28 != 0) out.push_back(0x11A7 + s % 28);
    return;
  }
  const auto* end = std::end(kAccentFolds);
  const auto* it = std::lower_bound(std::begin(kAccentFolds), end, cp,
                                    [](const AccentFold& f, char32_t c) { return f.from < c; });
  if (it == end || it->from != cp) {
    out.push_back(cp);
    return;
  }
  for (char32_t c : it->to)
    if (c != 0) out.push_back(c);
}

bool is_cjk(char32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
         (cp >= 0x20000 && cp <= 0x2A6DF) || (cp >= 0x2A700 && cp <= 0x2B73F) ||
         (cp >= 0x2B740 && cp <= 0x2B81F) || (cp >= 0x2B820 && cp <= 0x2CEAF) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x2F800 && cp <= 0x2FA1F);
}

// Decodes UTF-8; every byte of a malformed sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    int len = 0;
    char32_t cp = 0, min = 0;
    if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
    bool ok = len != 0 && i + static_cast<std::size_t>(len) <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}


std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// ---------------------------------------------------------------------------------------------
// Small file helpers.

std::string read_text_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw EmbeddingModelError("cannot read " + p.string() + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

json read_json_file(const stdfs::path& p) {
  const std::string text = read_text_file(p);
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    throw EmbeddingModelError(p.string() + " is not a JSON object");
  return j;
}

// A file mapped read-only into memory; unmapped when the last holder lets go.
std::shared_ptr<const unsigned char> map_file(const std::string& path, std::size_t& size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw EmbeddingModelError("cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw EmbeddingModelError(path + " is not a regular file");
  }
  size = static_cast<std::size_t>(st.st_size);
  if (size == 0) {
    ::close(fd);
    return std::shared_ptr<const unsigned char>(new unsigned char[1]{}, std::default_delete<unsigned char[]>());
  }
  void* addr = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  const int err = errno;
  ::close(fd);
  if (addr == MAP_FAILED) throw EmbeddingModelError("cannot map " + path + ": " + std::strerror(err));
  const std::size_t len = size;
  return std::shared_ptr<const unsigned char>(static_cast<const unsigned char*>(addr),
                                              [len](const unsigned char* p) {
                                                ::munmap(const_cast<unsigned char*>(p), len);
                                              });
}

std::string shape_text(const std::vector<std::size_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// WordPiece tokenizer

WordPieceTokenizer::WordPieceTokenizer(std::vector<std::string> vocab, Options options)
    : vocab_(std::move(vocab)), options_(std::move(options)) {
  ids_.reserve(vocab_.size());
  for (std::size_t i = 0; i < vocab_.size(); ++i) ids_[vocab_[i]] = static_cast<std::int32_t>(i);
  auto special = [&](const std::string& t) {
    auto it = ids_.find(t);
    if (it == ids_.end()) throw EmbeddingModelError("the vocabulary has no token " + t);
    return it->second;
  };
  unk_ = special(options_.unk_token);
  cls_ = special(options_.cls_token);
  sep_ = special(options_.sep_token);
}

std::vector<std::string> WordPieceTokenizer::read_vocab(const std::string& path) {
  const std::string text = read_text_file(path);
  std::vector<std::string> vocab;
  if (stdfs::path(path).extension() == ".json") {
    json j = json::parse(text, nullptr, false);
    const json* v = nullptr;
    if (j.is_object() && j.contains("model") && j["model"].is_object() && j["model"].contains("vocab"))
      v = &j["model"]["vocab"];
    if (v == nullptr || !v->is_object())
      throw EmbeddingModelError(path + " holds no WordPiece vocabulary");
    vocab.resize(v->size());
    std::vector<bool> seen(v->size(), false);
    for (const auto& [token, id] : v->items()) {
      if (!id.is_number_integer() || id.get<std::int64_t>() < 0 ||
          id.get<std::uint64_t>() >= vocab.size() || seen[id.get<std::size_t>()])
        throw EmbeddingModelError(path + ": token ids of the vocabulary are not 0.." +
                                  std::to_string(vocab.size() - 1));
      seen[id.get<std::size_t>()] = true;
      vocab[id.get<std::size_t>()] = token;
    }
    return vocab;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    vocab.push_back(std::move(line));
    start = nl + 1;
  }
  if (vocab.empty()) throw EmbeddingModelError(path + " is empty");
  return vocab;
}

std::vector<std::string> WordPieceTokenizer::basic_tokenize(std::string_view text) const {
  std::vector<std::string> words;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) words.push_back(std::move(current));
    current.clear();
  };
  std::u32string folded;
  for (char32_t cp : decode_utf8(text)) {
    const char cls = char_class(cp);
    if (cp == 0 || cp == 0xFFFD || cls == 'C') continue;
    if (cls == 'W') {
      flush();
      continue;
    }
    if (is_cjk(cp)) {
      flush();
      std::string one;
      platform::text::append_utf8(one, cp);
      words.push_back(std::move(one));
      continue;
    }
    folded.clear();
    const char32_t c = options_.lowercase ? to_lower(cp) : cp;
    if (options_.strip_accents) append_without_accents(c, folded);
    else folded.push_back(c);
    for (char32_t f : folded) {
      if (char_class(f) == 'P') {
        flush();
        std::string one;
        platform::text::append_utf8(one, f);
        words.push_back(std::move(one));
      } else {
        platform::text::append_utf8(current, f);
      }
    }
  }
  flush();
  return words;
}

void WordPieceTokenizer::wordpiece(const std::string& word, std::vector<std::int32_t>& out) const {
  if (utf8_length(word) > options_.max_chars_per_word) {
    out.push_back(unk_);
    return;
  }
  // Offsets of code point starts, so pieces never split a character.
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < word.size(); ++i)
    if ((static_cast<unsigned char>(word[i]) & 0xC0) != 0x80) cuts.push_back(i);
  cuts.push_back(word.size());

  const std::size_t before = out.size();
  std::string candidate;
  std::size_t start = 0;  // index into cuts
  while (start + 1 < cuts.size()) {
    std::size_t end = cuts.size() - 1;
    std::int32_t found = -1;
    while (end > start) {
      candidate.assign(start > 0 ? "##" : "");
      candidate.append(word, cuts[start], cuts[end] - cuts[start]);
      auto it = ids_.find(candidate);
      if (it != ids_.end()) {
        found = it->second;
        break;
      }
      --end;
    }
    if (found < 0) {
      out.resize(before);
      out.push_back(unk_);
      return;
    }
    out.push_back(found);
    start = end;
  }
}

std::vector<std::int32_t> WordPieceTokenizer::encode(std::string_view text, std::size_t max_length) const {
  const std::size_t limit = std::max<std::size_t>(max_length, 2) - 1;  // room for [SEP]
  std::vector<std::int32_t> ids{cls_};
  for (const std::string& word : basic_tokenize(text)) {
    wordpiece(word, ids);
    if (ids.size() >= limit) break;
  }
  if (ids.size() > limit) ids.resize(limit);
  ids.push_back(sep_);
  return ids;
}

// ---------------------------------------------------------------------------------------------
// safetensors

namespace {

std::size_t dtype_size(const std::string& dtype) {
  static const std::map<std::string, std::size_t> sizes = {
      {"BOOL", 1}, {"U8", 1}, {"I8", 1}, {"F8_E5M2", 1}, {"F8_E4M3", 1}, {"I16", 2}, {"U16", 2},
      {"F16", 2}, {"BF16", 2}, {"I32", 4}, {"U32", 4}, {"F32", 4}, {"F64", 8}, {"I64", 8}, {"U64", 8}};
  auto it = sizes.find(dtype);
  return it == sizes.end() ? 0 : it->second;
}

constexpr std::uint64_t kMaxHeaderBytes = 100u * 1024 * 1024;

}  // namespace

SafetensorsFile SafetensorsFile::open(const std::string& path) {
  SafetensorsFile f;
  f.path_ = path;
  std::size_t size = 0;
  f.bytes_ = map_file(path, size);
  auto bad = [&](const std::string& why) { return EmbeddingModelError(path + ": " + why); };
  if (size < 8) throw bad("too short for a safetensors file (" + std::to_string(size) + " bytes)");
  std::uint64_t header_len = 0;
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | f.bytes_.get()[i];
  if (header_len > size - 8 || header_len > kMaxHeaderBytes)
    throw bad("header length " + std::to_string(header_len) + " does not fit the file of " +
              std::to_string(size) + " bytes");
  const char* header = reinterpret_cast<const char*>(f.bytes_.get() + 8);
  json j = json::parse(header, header + header_len, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw bad("header is not a JSON object");
  f.data_offset_ = 8 + static_cast<std::size_t>(header_len);
  const std::size_t data_size = size - f.data_offset_;

  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (const auto& [name, entry] : j.items()) {
    if (name == "__metadata__") {
      if (!entry.is_object()) throw bad("__metadata__ is not an object");
      continue;
    }
    if (!entry.is_object() || !entry.contains("dtype") || !entry["dtype"].is_string() ||
        !entry.contains("shape") || !entry["shape"].is_array() || !entry.contains("data_offsets") ||
        !entry["data_offsets"].is_array() || entry["data_offsets"].size() != 2)
      throw bad("tensor " + name + " lacks dtype, shape or data_offsets");
    Tensor t;
    t.dtype = entry["dtype"].get<std::string>();
    const std::size_t elem = dtype_size(t.dtype);
    if (elem == 0) throw bad("tensor " + name + " has unknown dtype " + t.dtype);
    std::size_t bytes = elem;
    for (const auto& d : entry["shape"]) {
      if (!d.is_number_unsigned()) throw bad("tensor " + name + " has a malformed shape");
      const auto dim = d.get<std::uint64_t>();
      if (dim != 0 && bytes > data_size / dim) throw bad("tensor " + name + " is larger than the file");
      bytes *= static_cast<std::size_t>(dim);
      t.shape.push_back(static_cast<std::size_t>(dim));
    }
    const auto& off = entry["data_offsets"];
    if (!off[0].is_number_unsigned() || !off[1].is_number_unsigned())
      throw bad("tensor " + name + " has malformed data_offsets");
    const auto begin = off[0].get<std::uint64_t>(), end = off[1].get<std::uint64_t>();
    if (begin > end || end > data_size)
      throw bad("tensor " + name + " lies outside the file (bytes " + std::to_string(begin) + ".." +
                std::to_string(end) + " of " + std::to_string(data_size) + ")");
    if (end - begin != bytes)
      throw bad("tensor " + name + " of shape " + shape_text(t.shape) + " and dtype " + t.dtype +
                " needs " + std::to_string(bytes) + " bytes, not " + std::to_string(end - begin));
    t.begin = static_cast<std::size_t>(begin);
    t.end = static_cast<std::size_t>(end);
    if (t.end > t.begin) ranges.emplace_back(t.begin, t.end);
    f.tensors_.emplace(name, std::move(t));
  }
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].first < ranges[i - 1].second) throw bad("tensors overlap in the data area");
  return f;
}

const SafetensorsFile::Tensor& SafetensorsFile::tensor(const std::string& name) const {
  auto it = tensors_.find(name);
  if (it == tensors_.end()) throw EmbeddingModelError(path_ + ": tensor " + name + " is missing");
  return it->second;
}

std::vector<std::string> SafetensorsFile::names() const {
  std::vector<std::string> out;
  for (const auto& [name, t] : tensors_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<float> SafetensorsFile::read_f32(const std::string& name,
                                             const std::vector<std::size_t>& shape) const {
  const Tensor& t = tensor(name);
  if (t.dtype != "F32")
    throw EmbeddingModelError(path_ + ": tensor " + name + " has dtype " + t.dtype + ", expected F32");
  if (t.shape != shape)
    throw EmbeddingModelError(path_ + ": tensor " + name + " has shape " + shape_text(t.shape) +
                              ", expected " + shape_text(shape));
  std::vector<float> out((t.end - t.begin) / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), bytes_.get() + data_offset_ + t.begin, t.end - t.begin);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Arithmetic

namespace {

// Float storage aligned for the widest vector loads.
class AlignedFloats {
 public:
  AlignedFloats() = default;
  explicit AlignedFloats(std::size_t n)
      : data_(n ? static_cast<float*>(::operator new[](n * sizeof(float), std::align_val_t(64))) : nullptr),
        size_(n) {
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

// A linear layer y = x W^T + b with W of shape [n, k], stored as column panels of width nr:
// panel p holds, for each of the k inputs, the nr weights of outputs p*nr .. p*nr+nr-1, so the
// kernel reads it front to back. Outputs beyond n are zero.
struct PackedLinear {
  std::size_t k = 0, n = 0, nr = 0, panels = 0;
  WeightSpan w;
  AlignedFloats bias;
  const float* panel(std::size_t p) const { return w.data() + p * nr * k; }
  static std::size_t floats(std::size_t n, std::size_t k, std::size_t nr) { return (n + nr - 1) / nr * nr * k; }
};

PackedLinear pack_linear(const std::vector<float>& weight, const std::vector<float>& bias,
                         std::size_t n, std::size_t k, std::size_t nr, WeightArena& arena) {
  PackedLinear p;
  p.k = k;
  p.n = n;
  p.nr = nr;
  p.panels = (n + nr - 1) / nr;
  p.w = WeightSpan{arena.take(PackedLinear::floats(n, k, nr)), PackedLinear::floats(n, k, nr)};
  p.bias = AlignedFloats(p.panels * nr);
  for (std::size_t o = 0; o < n; ++o) {
    const std::size_t panel = o / nr, j = o % nr;
    float* dst = p.w.data() + panel * nr * k + j;
    const float* src = weight.data() + o * k;
    for (std::size_t i = 0; i < k; ++i) dst[i * nr] = src[i];
    p.bias.data()[o] = bias[o];
  }
  return p;
}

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

// Spreads a tile's share of `ahead` over its k inputs.
struct AheadPacer {
  Ahead ahead;
  std::size_t per_input;
  AheadPacer(Ahead a, std::size_t k) : ahead(a), per_input((a.lines + k - 1) / k) {}
  void step() {
    for (std::size_t i = 0; i < per_input && ahead.lines > 0; ++i, --ahead.lines, ahead.from += 64)
      _mm_prefetch(ahead.from, _MM_HINT_T1);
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
  AheadPacer pacer(job.ahead, k);
  for (std::size_t p = 0; p < k; ++p) {
    const __m256 b0 = _mm256_load_ps(b + p * 16), b1 = _mm256_load_ps(b + p * 16 + 8);
    _mm_prefetch(reinterpret_cast<const char*>(b + (p + kPrefetchInputs) * 16), _MM_HINT_T0);
    pacer.step();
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
    mask[v] = cols >= from + 16 ? __mmask16(0xFFFF) : cols <= from ? __mmask16(0) : __mmask16((1u << (cols - from)) - 1);
  }
  __m512 acc[R][V];
#pragma GCC unroll 9
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 3
    for (int v = 0; v < V; ++v)
      acc[r][v] = job.accumulate ? _mm512_maskz_loadu_ps(mask[v], c + static_cast<std::size_t>(r) * ldc + 16 * v)
                                 : _mm512_loadu_ps(job.bias + 16 * v);
  AheadPacer pacer(job.ahead, k);
  for (std::size_t p = 0; p < k; ++p) {
    const float* w = b + p * NR;
    __m512 bv[V];
#pragma GCC unroll 3
    for (int v = 0; v < V; ++v) {
      bv[v] = _mm512_load_ps(w + 16 * v);
      _mm_prefetch(reinterpret_cast<const char*>(w + kPrefetchInputs * NR + 16 * v), _MM_HINT_T0);
    }
    pacer.step();
#pragma GCC unroll 9
    for (int r = 0; r < R; ++r) {
      const __m512 av = _mm512_set1_ps(a[static_cast<std::size_t>(r) * job.lda + p]);
#pragma GCC unroll 3
      for (int v = 0; v < V; ++v) acc[r][v] = _mm512_fmadd_ps(av, bv[v], acc[r][v]);
    }
  }
  if (job.gelu)
#pragma GCC unroll 9
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 3
      for (int v = 0; v < V; ++v) acc[r][v] = gelu_avx512(acc[r][v]);
#pragma GCC unroll 9
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 3
    for (int v = 0; v < V; ++v) _mm512_mask_storeu_ps(c + static_cast<std::size_t>(r) * ldc + 16 * v, mask[v], acc[r][v]);
}

template <int R>
struct Avx512Rows {
  static void run(const TileJob& job) { tile_avx512_rows<R>(job); }
};

void tile_avx512(const TileJob& job) { by_rows<Avx512Rows>(job, std::make_index_sequence<9>{}); }

constexpr MatrixKernel kGenericKernel{"generic", 4, 16, tile_generic, false};
constexpr MatrixKernel kAvx2Kernel{"avx2", 6, 16, tile_avx2, false};
constexpr MatrixKernel kAvx512Kernel{"avx512", 9, 48, tile_avx512, true};

std::vector<const MatrixKernel*> usable_kernels() {
  std::vector<const MatrixKernel*> out{&kGenericKernel};
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) out.push_back(&kAvx2Kernel);
  if (__builtin_cpu_supports("avx512f")) out.push_back(&kAvx512Kernel);
  return out;
}

// A fixed set of threads that run the tasks of one job at a time; the calling thread takes part.
// One sentence makes about thirty jobs of a few tens of microseconds each, so the workers wait
// for the next job spinning (a sleep and wake-up costs more than the job), and go to sleep only
// after a pause longer than any gap within a sentence. A job is done when its tasks are, not
// when every worker has reported: on a busy machine a worker that was not scheduled in time
// simply takes no part.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads) {
    for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  ~WorkerPool() {
    stop_.store(true);
    publish(0);
    state_.notify_all();
    for (auto& t : workers_) t.join();
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t size() const { return workers_.size() + 1; }

  void run(std::size_t tasks, const std::function<void(std::size_t)>& fn) {
    if (tasks == 0) return;
    if (workers_.empty() || tasks == 1) {
      for (std::size_t i = 0; i < tasks; ++i) fn(i);
      return;
    }
    for (std::size_t first = 0; first < tasks; first += kMaxTasks) {
      const std::size_t count = std::min(kMaxTasks, tasks - first);
      const std::function<void(std::size_t)> part = [&](std::size_t i) { fn(first + i); };
      run_part(count, first == 0 && count == tasks ? fn : part);
    }
  }

 private:
  // The state word: generation (24 bits), the job's task count (20 bits), next task (20 bits).
  // Claiming a task is one compare-and-swap that also proves the job is still the current one.
  static constexpr unsigned kIndexBits = 20;
  static constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kIndexBits) - 1;
  static constexpr std::size_t kMaxTasks = kIndexMask;
  static constexpr unsigned kSpinsBeforeYield = 1u << 12;
  static constexpr auto kSpinTime = std::chrono::microseconds(1000);

  static std::uint64_t generation_of(std::uint64_t s) { return s >> (2 * kIndexBits); }

  static void pause(unsigned spins) {
    if (spins < kSpinsBeforeYield)
      _mm_pause();
    else
      std::this_thread::yield();  // the machine is oversubscribed: let the thread we wait for run
  }

  // Starts a job of `tasks` tasks under the next generation. Sequentially consistent, as is the
  // sleepers' count: a worker either sees the new job or is counted before this looks.
  void publish(std::size_t tasks) {
    const std::uint64_t generation = (generation_of(state_.load()) + 1) & 0xffffff;
    state_.store(generation << (2 * kIndexBits) | std::uint64_t{tasks} << kIndexBits);
  }

  void run_part(std::size_t tasks, const std::function<void(std::size_t)>& fn) {
    job_ = &fn;
    error_ = nullptr;
    done_.store(0, std::memory_order_relaxed);
    publish(tasks);
    if (sleepers_.load() != 0) state_.notify_all();
    drain(generation_of(state_.load(std::memory_order_relaxed)));
    for (unsigned spins = 0; done_.load(std::memory_order_acquire) != tasks; ++spins) pause(spins);
    job_ = nullptr;
    if (error_) std::rethrow_exception(error_);
  }

  // Runs tasks of the job of this generation while any are left.
  void drain(std::uint64_t generation) {
    std::uint64_t s = state_.load(std::memory_order_acquire);
    for (;;) {
      const std::uint64_t next = s & kIndexMask, tasks = (s >> kIndexBits) & kIndexMask;
      if (generation_of(s) != generation || next >= tasks) return;
      if (!state_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
      // The claim holds the job in place: the caller waits for this task before the next job.
      try {
        (*job_)(next);
      } catch (...) {
        std::lock_guard<std::mutex> lock(error_mu_);
        if (!error_) error_ = std::current_exception();
      }
      done_.fetch_add(1, std::memory_order_release);
      s = state_.load(std::memory_order_acquire);
    }
  }

  // Waits until the generation moves past `seen`, spinning first, then asleep; returns the new one.
  std::uint64_t wait_for_job(std::uint64_t seen) {
    const auto give_up = std::chrono::steady_clock::now() + kSpinTime;
    for (unsigned spins = 0;; ++spins) {
      const std::uint64_t s = state_.load(std::memory_order_acquire);
      if (generation_of(s) != seen) return generation_of(s);
      if ((spins & 255) == 255 && std::chrono::steady_clock::now() > give_up) break;
      pause(spins);
    }
    sleepers_.fetch_add(1);
    for (;;) {
      const std::uint64_t s = state_.load();
      if (generation_of(s) != seen) {
        sleepers_.fetch_sub(1);
        return generation_of(s);
      }
      state_.wait(s);
    }
  }

  void work() {
    std::uint64_t seen = 0;
    for (;;) {
      seen = wait_for_job(seen);
      if (stop_.load()) return;
      drain(seen);
    }
  }

  std::vector<std::thread> workers_;
  std::atomic<std::uint64_t> state_{0};
  // Written by the caller before it publishes a job, read only under a claim of one of its tasks.
  const std::function<void(std::size_t)>* job_ = nullptr;
  std::atomic<std::size_t> done_{0};
  std::atomic<unsigned> sleepers_{0};
  std::atomic<bool> stop_{false};
  std::mutex error_mu_;
  std::exception_ptr error_;
};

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

// c[m x n] = a[m x k] . W^T + b. A block of rows stays in cache while each panel of W passes
// over it in slices of kDepth inputs that stay in the first-level cache across the block's
// tiles; blocks of panels are spread over the pool. The weights come from memory once per block,
// more slowly than the multipliers use them unless they are asked for early: the tiles of one
// slice fetch the next slice into the second-level cache while they compute, and the last slice
// of the last chunk fetches the start of `then`, the weights of the product that follows.
// With gelu the results pass through GELU on their way out of the registers.
void linear(const MatrixKernel& kern, WorkerPool& pool, const float* a, std::size_t m,
            const PackedLinear& w, float* c, const PackedLinear* then, bool gelu = false) {
  constexpr std::size_t kRowBlock = 96, kDepth = 128, kLine = 64;
  const RowTiles rt = row_tiles(m, kern.mr, kRowBlock);

  const std::size_t row_blocks = rt.block_start.size() - 1;
  const std::size_t per_chunk =
      pool.size() == 1 ? w.panels : std::max<std::size_t>(1, w.panels / (2 * pool.size()));
  const std::size_t chunks = (w.panels + per_chunk - 1) / per_chunk;
  const std::size_t slice_lines = w.nr * sizeof(float) / kLine;  // per input, 0 when nr is small
  pool.run(row_blocks * chunks, [&](std::size_t task) {
    const std::size_t rb = task / chunks, chunk = task % chunks;
    const std::size_t t0 = rt.block_start[rb], t1 = rt.block_start[rb + 1], tiles = t1 - t0;
    const std::size_t p0 = chunk * per_chunk, p1 = std::min(w.panels, p0 + per_chunk);
    const char* chunk_end = reinterpret_cast<const char*>(w.panel(p1));
    for (std::size_t p = p0; p < p1; ++p) {
      const float* bias = w.bias.data() + p * w.nr;
      const std::size_t cols = std::min(w.nr, w.n - p * w.nr);
      for (std::size_t k0 = 0; k0 < w.k; k0 += kDepth) {
        const std::size_t depth = std::min(kDepth, w.k - k0);
        const float* weights = w.panel(p) + k0 * w.nr;
        // Panels lie one after the other, so the weights still to come in this chunk begin
        // where this slice ends.
        const char* next = reinterpret_cast<const char*>(weights + depth * w.nr);
        const char* end = chunk_end;
        if (next >= chunk_end && p1 == w.panels && rb + 1 == row_blocks && then != nullptr) {
          next = reinterpret_cast<const char*>(then->w.data());
          end = next + then->w.size() * sizeof(float);
        }
        const std::size_t lines =
            std::min<std::size_t>(depth * slice_lines, static_cast<std::size_t>(end - next) / kLine);
        const std::size_t share = (lines + tiles - 1) / tiles;
        for (std::size_t t = t0; t < t1; ++t) {
          const RowTile& tile = rt.tiles[t];
          const std::size_t first = std::min(lines, (t - t0) * share);
          TileJob job{a + tile.row * w.k + k0, w.k, weights, bias, depth,
                      c + tile.row * w.n + p * w.nr, w.n, tile.rows, cols, k0 != 0,
                      Ahead{next + first * kLine, std::min(share, lines - first)}, gelu && k0 + depth == w.k};
          kern.tile(job);
        }
      }
    }
  });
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
__attribute__((target("avx512f"))) void softmax_avx512(float* s, std::size_t rows, std::size_t n,
                                                        std::size_t ld) {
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
    for (std::size_t v = 0; v < vectors; ++v) _mm512_storeu_ps(row + 16 * v, _mm512_mul_ps(_mm512_loadu_ps(row + 16 * v), inv));
  }
}

#pragma GCC diagnostic pop

// The softmax follows the matrix kernel, so that choosing a narrower kernel (as the tests do)
// also runs the portable version. Rows ld apart, ld a whole number of vectors at least n.
void softmax_rows(const MatrixKernel& kern, float* s, std::size_t rows, std::size_t n, std::size_t ld) {
  if (kern.avx512) softmax_avx512(s, rows, n, ld);
  else softmax_portable(s, rows, n, ld);
}

// c[m x n] = a[m x k] . panels, with a's rows lda apart and c's ldc apart, for panels of nr
// columns one after the other, each input's nr weights side by side; no bias.
void small_product(const MatrixKernel& kern, const float* a, std::size_t lda, std::size_t m,
                   const float* panels, std::size_t k, std::size_t n, float* c, std::size_t ldc) {
  alignas(64) static constexpr float kZeros[64] = {};  // a bias row as wide as any panel
  const RowTiles rt = row_tiles(m, kern.mr, m);
  for (std::size_t p = 0; p * kern.nr < n; ++p)
    for (const auto& t : rt.tiles)
      kern.tile(TileJob{a + t.row * lda, lda, panels + p * kern.nr * k, kZeros, k, c + t.row * ldc + p * kern.nr,
                        ldc, t.rows, std::min(kern.nr, n - p * kern.nr), false, Ahead{}});
}

// Self-attention of one head over one sequence of len tokens whose rows start at qkv (width
// 3*hidden: queries, keys, values); writes the head's slice of ctx. Both products go through the
// matrix kernel: the scaled keys are packed as the weights of the score product, the values as
// the weights of the context product.
void attend(const MatrixKernel& kern, const float* qkv, std::size_t len, std::size_t hidden,
            std::size_t head, std::size_t head_dim, float* ctx, AlignedFloats& scratch) {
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

// ---------------------------------------------------------------------------------------------
// The BERT encoder

struct BertConfig {
  std::size_t hidden = 0, layers = 0, heads = 0, intermediate = 0, max_positions = 0;
  std::size_t type_vocab = 2, vocab = 0;
  float eps = 1e-12f;
};

std::size_t config_size(const json& j, const char* key, const std::string& file,
                        std::optional<std::size_t> fallback = std::nullopt) {
  if (!j.contains(key)) {
    if (fallback) return *fallback;
    throw EmbeddingModelError(file + " does not give " + key);
  }
  const json& v = j[key];
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() == 0 || v.get<std::uint64_t>() > (1u << 24))
    throw EmbeddingModelError(file + ": " + key + " must be a positive whole number");
  return v.get<std::size_t>();
}

BertConfig read_bert_config(const stdfs::path& path) {
  const json j = read_json_file(path);
  const std::string file = path.string();
  BertConfig c;
  c.hidden = config_size(j, "hidden_size", file);
  c.layers = config_size(j, "num_hidden_layers", file);
  c.heads = config_size(j, "num_attention_heads", file);
  c.intermediate = config_size(j, "intermediate_size", file);
  c.max_positions = config_size(j, "max_position_embeddings", file);
  c.type_vocab = config_size(j, "type_vocab_size", file, 2);
  c.vocab = config_size(j, "vocab_size", file);
  if (j.contains("layer_norm_eps")) {
    if (!j["layer_norm_eps"].is_number() || j["layer_norm_eps"].get<double>() <= 0)
      throw EmbeddingModelError(file + ": layer_norm_eps must be a positive number");
    c.eps = j["layer_norm_eps"].get<float>();
  }
  if (c.hidden % c.heads != 0)
    throw EmbeddingModelError(file + ": hidden_size is not a multiple of num_attention_heads");
  const std::string act = j.value("hidden_act", std::string("gelu"));
  if (act != "gelu")
    throw EmbeddingModelError(file + ": hidden_act " + act + " is not supported (only gelu)");
  const std::string pos = j.value("position_embedding_type", std::string("absolute"));
  if (pos != "absolute")
    throw EmbeddingModelError(file + ": position_embedding_type " + pos + " is not supported");
  return c;
}

struct BertLayer {
  PackedLinear qkv, attn_out, ffn_in, ffn_out;
  std::vector<float> ln1_g, ln1_b, ln2_g, ln2_b;
};

struct BertWeights {
  BertConfig config;
  std::vector<float> word, position, token_type, ln_g, ln_b;
  std::unique_ptr<WeightArena> arena;  // holds the layers' panels
  std::vector<BertLayer> layers;
};

BertWeights read_bert_weights(const SafetensorsFile& st, const BertConfig& c, std::size_t nr) {
  std::string prefix;
  if (!st.has("embeddings.word_embeddings.weight")) {
    if (st.has("bert.embeddings.word_embeddings.weight")) prefix = "bert.";
    else throw EmbeddingModelError("model.safetensors holds no tensor embeddings.word_embeddings.weight");
  }
  auto read = [&](const std::string& name, std::vector<std::size_t> shape) {
    return st.read_f32(prefix + name, shape);
  };
  auto norm = [&](const std::string& base, bool scale) {
    return read(base + (scale ? ".weight" : ".bias"), {c.hidden});
  };
  BertWeights w;
  w.config = c;
  w.word = read("embeddings.word_embeddings.weight", {c.vocab, c.hidden});
  w.position = read("embeddings.position_embeddings.weight", {c.max_positions, c.hidden});
  w.token_type = read("embeddings.token_type_embeddings.weight", {c.type_vocab, c.hidden});
  w.ln_g = norm("embeddings.LayerNorm", true);
  w.ln_b = norm("embeddings.LayerNorm", false);
  const std::size_t h = c.hidden;
  const std::size_t per_layer = WeightArena::footprint(PackedLinear::floats(3 * h, h, nr)) +
                                WeightArena::footprint(PackedLinear::floats(h, h, nr)) +
                                WeightArena::footprint(PackedLinear::floats(c.intermediate, h, nr)) +
                                WeightArena::footprint(PackedLinear::floats(h, c.intermediate, nr));
  w.arena = std::make_unique<WeightArena>(per_layer * c.layers);
  WeightArena& arena = *w.arena;
  for (std::size_t l = 0; l < c.layers; ++l) {
    const std::string base = "encoder.layer." + std::to_string(l) + ".";
    BertLayer layer;
    std::vector<float> qkv_w, qkv_b;
    for (const char* part : {"query", "key", "value"}) {
      auto pw = read(base + "attention.self." + part + ".weight", {h, h});
      auto pb = read(base + "attention.self." + part + ".bias", {h});
      qkv_w.insert(qkv_w.end(), pw.begin(), pw.end());
      qkv_b.insert(qkv_b.end(), pb.begin(), pb.end());
    }
    layer.qkv = pack_linear(qkv_w, qkv_b, 3 * h, h, nr, arena);
    layer.attn_out = pack_linear(read(base + "attention.output.dense.weight", {h, h}),
                                 read(base + "attention.output.dense.bias", {h}), h, h, nr, arena);
    layer.ln1_g = norm(base + "attention.output.LayerNorm", true);
    layer.ln1_b = norm(base + "attention.output.LayerNorm", false);
    layer.ffn_in = pack_linear(read(base + "intermediate.dense.weight", {c.intermediate, h}),
                               read(base + "intermediate.dense.bias", {c.intermediate}),
                               c.intermediate, h, nr, arena);
    layer.ffn_out = pack_linear(read(base + "output.dense.weight", {h, c.intermediate}),
                                read(base + "output.dense.bias", {h}), h, c.intermediate, nr, arena);
    layer.ln2_g = norm(base + "output.LayerNorm", true);
    layer.ln2_b = norm(base + "output.LayerNorm", false);
    w.layers.push_back(std::move(layer));
  }
  return w;
}

class BertEmbeddingRuntime final : public EmbeddingRuntime {
 public:
  BertEmbeddingRuntime(BertWeights weights, WordPieceTokenizer tokenizer, std::size_t max_length,
                       const MatrixKernel& kernel, unsigned threads)
      : w_(std::move(weights)),
        tokenizer_(std::move(tokenizer)),
        max_length_(max_length),
        kernel_(kernel),
        pool_(threads) {}

  std::size_t dimension() const override { return w_.config.hidden; }

  std::vector<std::vector<float>> encode(const std::vector<std::string>& texts) override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::vector<float>> out;
    out.reserve(texts.size());
    // Texts are encoded in groups of about kTokensPerGroup tokens, packed without padding: the
    // linear layers see every token of the group as one matrix, attention stays per text.
    constexpr std::size_t kTokensPerGroup = 2048;
    std::vector<std::vector<std::int32_t>> group;
    std::size_t group_tokens = 0;
    for (const std::string& text : texts) {
      group.push_back(tokenizer_.encode(text, max_length_));
      group_tokens += group.back().size();
      if (group_tokens >= kTokensPerGroup) {
        forward(group, out);
        group.clear();
        group_tokens = 0;
      }
    }
    if (!group.empty()) forward(group, out);
    return out;
  }

 private:
  void forward(const std::vector<std::vector<std::int32_t>>& seqs, std::vector<std::vector<float>>& out) {
    const BertConfig& c = w_.config;
    const std::size_t h = c.hidden, head_dim = h / c.heads;
    std::vector<std::size_t> start{0};
    for (const auto& s : seqs) start.push_back(start.back() + s.size());
    const std::size_t m = start.back();
    if (x_.size() < m * h) {
      x_ = AlignedFloats(m * h);
      tmp_ = AlignedFloats(m * h);
      ctx_ = AlignedFloats(m * h);
      qkv_ = AlignedFloats(m * 3 * h);
      ffn_ = AlignedFloats(m * c.intermediate);
    }
    float* x = x_.data();
    for (std::size_t s = 0; s < seqs.size(); ++s)
      for (std::size_t i = 0; i < seqs[s].size(); ++i) {
        float* row = x + (start[s] + i) * h;
        const float* word = w_.word.data() + static_cast<std::size_t>(seqs[s][i]) * h;
        const float* pos = w_.position.data() + i * h;
        const float* type = w_.token_type.data();
        for (std::size_t d = 0; d < h; ++d) row[d] = word[d] + pos[d] + type[d];
      }
    add_layer_norm(x, nullptr, m, h, w_.ln_g.data(), w_.ln_b.data(), c.eps);

    const std::size_t tasks = seqs.size() * c.heads;
    for (std::size_t l = 0; l < w_.layers.size(); ++l) {
      const BertLayer& layer = w_.layers[l];
      linear(kernel_, pool_, x, m, layer.qkv, qkv_.data(), &layer.attn_out);
      pool_.run(tasks, [&](std::size_t t) {
        const std::size_t s = t / c.heads, head = t % c.heads;
        thread_local AlignedFloats scratch;
        attend(kernel_, qkv_.data() + start[s] * 3 * h, seqs[s].size(), h, head, head_dim,
               ctx_.data() + start[s] * h, scratch);
      });
      linear(kernel_, pool_, ctx_.data(), m, layer.attn_out, tmp_.data(), &layer.ffn_in);
      add_layer_norm(x, tmp_.data(), m, h, layer.ln1_g.data(), layer.ln1_b.data(), c.eps);
      linear(kernel_, pool_, x, m, layer.ffn_in, ffn_.data(), &layer.ffn_out, true);
      linear(kernel_, pool_, ffn_.data(), m, layer.ffn_out, tmp_.data(),
             l + 1 < w_.layers.size() ? &w_.layers[l + 1].qkv : nullptr);
      add_layer_norm(x, tmp_.data(), m, h, layer.ln2_g.data(), layer.ln2_b.data(), c.eps);
    }
    for (std::size_t s = 0; s < seqs.size(); ++s) {
      std::vector<double> sum(h, 0.0);
      for (std::size_t t = start[s]; t < start[s + 1]; ++t)
        for (std::size_t d = 0; d < h; ++d) sum[d] += x[t * h + d];
      const double count = static_cast<double>(start[s + 1] - start[s]);
      double norm = 0.0;
      for (double& v : sum) {
        v /= count;
        norm += v * v;
      }
      norm = std::max(std::sqrt(norm), 1e-12);
      std::vector<float> v(h);
      for (std::size_t d = 0; d < h; ++d) v[d] = static_cast<float>(sum[d] / norm);
      out.push_back(std::move(v));
    }
  }

  BertWeights w_;
  WordPieceTokenizer tokenizer_;
  std::size_t max_length_;
  const MatrixKernel& kernel_;
  WorkerPool pool_;
  std::mutex mu_;
  AlignedFloats x_, tmp_, ctx_, qkv_, ffn_;
};

// ---------------------------------------------------------------------------------------------
// Model files

constexpr const char* kConfigFile = "config.json";
constexpr const char* kWeightsFile = "model.safetensors";
constexpr const char* kVocabFile = "vocab.txt";
constexpr const char* kTokenizerFile = "tokenizer.json";
constexpr const char* kTokenizerConfigFile = "tokenizer_config.json";
constexpr const char* kSentenceConfigFile = "sentence_bert_config.json";
constexpr const char* kPoolingConfigFile = "1_Pooling/config.json";

bool is_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);  // follows the hub cache's symbolic links
}

bool has_model_files(const stdfs::path& dir) {
  return is_file(dir / kConfigFile) && is_file(dir / kWeightsFile) &&
         (is_file(dir / kVocabFile) || is_file(dir / kTokenizerFile));
}

std::string special_token(const json& cfg, const char* key, const std::string& fallback) {
  if (!cfg.contains(key)) return fallback;
  const json& v = cfg[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object() && v.contains("content") && v["content"].is_string()) return v["content"].get<std::string>();
  return fallback;
}

WordPieceTokenizer read_tokenizer(const stdfs::path& dir) {
  WordPieceTokenizer::Options opt;
  std::optional<bool> strip;
  if (is_file(dir / kTokenizerConfigFile)) {
    const json cfg = read_json_file(dir / kTokenizerConfigFile);
    if (cfg.contains("do_lower_case") && cfg["do_lower_case"].is_boolean())
      opt.lowercase = cfg["do_lower_case"].get<bool>();
    if (cfg.contains("strip_accents") && cfg["strip_accents"].is_boolean())
      strip = cfg["strip_accents"].get<bool>();
    opt.unk_token = special_token(cfg, "unk_token", opt.unk_token);
    opt.cls_token = special_token(cfg, "cls_token", opt.cls_token);
    opt.sep_token = special_token(cfg, "sep_token", opt.sep_token);
  } else if (is_file(dir / kTokenizerFile)) {
    const json tok = read_json_file(dir / kTokenizerFile);
    if (tok.contains("normalizer") && tok["normalizer"].is_object()) {
      const json& n = tok["normalizer"];
      if (n.contains("lowercase") && n["lowercase"].is_boolean()) opt.lowercase = n["lowercase"].get<bool>();
      if (n.contains("strip_accents") && n["strip_accents"].is_boolean())
        strip = n["strip_accents"].get<bool>();
    }
  }
  // Accents follow lower-casing unless the model says otherwise.
  opt.strip_accents = strip.value_or(opt.lowercase);
  const stdfs::path vocab = is_file(dir / kVocabFile) ? dir / kVocabFile : dir / kTokenizerFile;
  return WordPieceTokenizer(WordPieceTokenizer::read_vocab(vocab.string()), opt);
}

// The number of tokens per text, [CLS] and [SEP] included.
std::size_t read_max_length(const stdfs::path& dir, const BertConfig& c) {
  std::size_t len = 512;
  if (is_file(dir / kSentenceConfigFile)) {
    const json j = read_json_file(dir / kSentenceConfigFile);
    len = config_size(j, "max_seq_length", (dir / kSentenceConfigFile).string(), len);
  } else if (is_file(dir / kTokenizerConfigFile)) {
    const json j = read_json_file(dir / kTokenizerConfigFile);
    if (j.contains("model_max_length") && j["model_max_length"].is_number_unsigned() &&
        j["model_max_length"].get<std::uint64_t>() < 100000)
      len = j["model_max_length"].get<std::size_t>();
  }
  return std::max<std::size_t>(2, std::min(len, c.max_positions));
}

void check_pooling(const stdfs::path& dir) {
  if (!is_file(dir / kPoolingConfigFile)) return;
  const json j = read_json_file(dir / kPoolingConfigFile);
  for (const char* mode : {"pooling_mode_cls_token", "pooling_mode_max_tokens",
                           "pooling_mode_mean_sqrt_len_tokens", "pooling_mode_weightedmean_tokens",
                           "pooling_mode_lasttoken"})
    if (j.value(mode, false))
      throw EmbeddingModelError((dir / kPoolingConfigFile).string() + " asks for " + mode +
                                "; only mean pooling is supported");
  if (j.contains("pooling_mode_mean_tokens") && !j.value("pooling_mode_mean_tokens", true))
    throw EmbeddingModelError((dir / kPoolingConfigFile).string() + " turns mean pooling off");
}

const MatrixKernel* pick_kernel(const std::string& name) {
  const auto usable = usable_kernels();
  if (name.empty() || name == "auto") return usable.back();
  for (const MatrixKernel* k : usable)
    if (name == k->name) return k;
  return nullptr;
}

std::unique_ptr<EmbeddingRuntime> load_model_dir(const stdfs::path& dir, const EmbeddingRuntimeOptions& options) {
  const MatrixKernel* kernel = pick_kernel(options.kernel);
  if (kernel == nullptr)
    throw EmbeddingModelError("matrix kernel " + options.kernel + " cannot run on this processor");
  const BertConfig config = read_bert_config(dir / kConfigFile);
  WordPieceTokenizer tokenizer = read_tokenizer(dir);
  if (tokenizer.vocab_size() > config.vocab)
    throw EmbeddingModelError("the vocabulary has " + std::to_string(tokenizer.vocab_size()) +
                              " tokens but the model only " + std::to_string(config.vocab));
  check_pooling(dir);
  const std::size_t max_length = read_max_length(dir, config);
  const SafetensorsFile st = SafetensorsFile::open((dir / kWeightsFile).string());
  BertWeights weights = read_bert_weights(st, config, kernel->nr);
  unsigned threads = options.threads;
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  logger()->debug("Embedding model loaded from {} ({} layers, {} dimensions, {} kernel, {} threads)",
                 dir.string(), config.layers, config.hidden, kernel->name, threads);
  return std::make_unique<BertEmbeddingRuntime>(std::move(weights), std::move(tokenizer), max_length,
                                                *kernel, threads);
}

// ---------------------------------------------------------------------------------------------
// The model-hub cache and the hub

bool is_safe_name(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.size() > 200) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

bool is_commit_hash(std::string_view s) {
  return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// "org/name", each part a plain file-name word, so the id can name a folder and a URL path.
void check_model_id(const std::string& id) {
  const auto slash = id.find('/');
  if (slash == std::string::npos || !is_safe_name(std::string_view(id).substr(0, slash)) ||
      !is_safe_name(std::string_view(id).substr(slash + 1)))
    throw EmbeddingModelError("model id " + id + " is not of the form owner/name");
}

stdfs::path cache_root(const EmbeddingRuntimeOptions& options) {
  const stdfs::path cache = options.cache_dir.empty()
                                ? platform::fs::home_dir() / ".cache" / "huggingface" / "hub"
                                : stdfs::path(options.cache_dir);
  std::string folder = "models--" + options.model_id;
  for (std::size_t i = folder.find('/'); i != std::string::npos; i = folder.find('/', i))
    folder.replace(i, 1, "--");
  return cache / folder;
}

std::string find_in_cache(const EmbeddingRuntimeOptions& options) {
  check_model_id(options.model_id);
  const stdfs::path root = cache_root(options);
  const stdfs::path snapshots = root / "snapshots";
  std::error_code ec;
  if (is_commit_hash(options.revision) && has_model_files(snapshots / options.revision))
    return (snapshots / options.revision).string();
  if (is_safe_name(options.revision) && is_file(root / "refs" / options.revision)) {
    std::string commit = read_text_file(root / "refs" / options.revision);
    while (!commit.empty() && std::isspace(static_cast<unsigned char>(commit.back()))) commit.pop_back();
    if (is_commit_hash(commit) && has_model_files(snapshots / commit)) return (snapshots / commit).string();
  }
  // A snapshot put in place by hand may have any folder name; take the newest complete one.
  std::optional<std::pair<stdfs::file_time_type, stdfs::path>> best;
  for (stdfs::directory_iterator it(snapshots, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec) || !has_model_files(it->path())) continue;
    const auto when = stdfs::last_write_time(it->path(), ec);
    if (!best || when > best->first) best.emplace(when, it->path());
  }
  return best ? best->second.string() : std::string();
}

std::string hub_endpoint(const EmbeddingRuntimeOptions& options) {
  std::string endpoint = options.hub_endpoint;
  if (endpoint.empty()) {
    const char* env = std::getenv(HUB_ENDPOINT_ENV);
    endpoint = (env != nullptr && *env != '\0') ? env : DEFAULT_HUB_ENDPOINT;
  }
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

std::string megabytes(std::uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}

// Streams a file's digest: SHA-256 of its bytes, or git's blob SHA-1 ("blob <size>\0" + bytes),
// which is what the hub reports for files kept outside its large-file store.
std::string file_digest(const stdfs::path& p, bool git_blob) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), git_blob ? EVP_sha1() : EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("digest unavailable");
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  if (git_blob) {
    const std::string head = "blob " + std::to_string(stdfs::file_size(p)) + std::string(1, '\0');
    EVP_DigestUpdate(ctx.get(), head.data(), head.size());
  }
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

struct HubFile {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;    // from the large-file store entry
  std::string blob_sha;  // git blob id, for small files
};

// A failed download: the facility stays missing, for the reason given.
struct DownloadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void default_progress(const std::string& file, std::uint64_t done, std::uint64_t total) {
  static thread_local std::chrono::steady_clock::time_point last;
  const bool tty = ::isatty(STDERR_FILENO) != 0;
  const bool finished = total != 0 && done >= total;
  if (!tty) {
    if (done == 0) std::fprintf(stderr, "Downloading %s (%s)\n", file.c_str(), megabytes(total).c_str());
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (done != 0 && !finished && now - last < std::chrono::milliseconds(200)) return;
  last = now;
  std::fprintf(stderr, "\rDownloading %s: %s / %s%s", file.c_str(), megabytes(done).c_str(),
               megabytes(total).c_str(), finished ? "\n" : "");
  std::fflush(stderr);
}

std::vector<HubFile> list_hub_files(const std::string& endpoint, const EmbeddingRuntimeOptions& options,
                                    std::string& commit) {
  namespace http = platform::http;
  const std::string url = endpoint + "/api/models/" + options.model_id + "/revision/" +
                          http::url_encode(options.revision) + "?blobs=true";
  const http::Response r = http::get(url, {}, std::chrono::seconds(30));
  if (r.status == 0) throw DownloadError("the model hub at " + endpoint + " cannot be reached: " + r.error);
  if (!r.ok())
    throw DownloadError("the model hub at " + endpoint + " answered " + std::to_string(r.status) +
                        " for " + options.model_id);
  const json info = json::parse(r.body, nullptr, false);
  if (!info.is_object() || !info.contains("siblings") || !info["siblings"].is_array())
    throw DownloadError("the model hub's answer for " + options.model_id + " lists no files");
  commit = info.value("sha", std::string());
  if (!is_commit_hash(commit))
    throw DownloadError("the model hub's answer for " + options.model_id + " names no revision");

  std::map<std::string, HubFile> listed;
  for (const json& s : info["siblings"]) {
    if (!s.is_object() || !s.contains("rfilename") || !s["rfilename"].is_string()) continue;
    HubFile f;
    f.name = s["rfilename"].get<std::string>();
    if (s.contains("lfs") && s["lfs"].is_object()) {
      const json& lfs = s["lfs"];
      if (lfs.contains("sha256") && lfs["sha256"].is_string()) f.sha256 = lfs["sha256"].get<std::string>();
      if (lfs.contains("size") && lfs["size"].is_number_unsigned()) f.size = lfs["size"].get<std::uint64_t>();
    }
    if (f.size == 0 && s.contains("size") && s["size"].is_number_unsigned()) f.size = s["size"].get<std::uint64_t>();
    if (s.contains("blobId") && s["blobId"].is_string()) f.blob_sha = s["blobId"].get<std::string>();
    listed[f.name] = f;
  }
  std::vector<HubFile> wanted;
  auto take = [&](const char* name, bool required) {
    auto it = listed.find(name);
    if (it == listed.end()) {
      if (required)
        throw DownloadError("the model hub lists no " + std::string(name) + " for " + options.model_id);
      return false;
    }
    if (it->second.size == 0 || (it->second.sha256.empty() && it->second.blob_sha.empty()))
      throw DownloadError("the model hub gives no size or checksum for " + std::string(name));
    wanted.push_back(it->second);
    return true;
  };
  take(kConfigFile, true);
  take(kWeightsFile, true);
  if (!take(kVocabFile, false)) take(kTokenizerFile, true);
  for (const char* optional : {kTokenizerConfigFile, kSentenceConfigFile, kPoolingConfigFile})
    take(optional, false);
  return wanted;
}

void remove_tree(const stdfs::path& p) {
  std::error_code ec;
  stdfs::remove_all(p, ec);
}

// Fetches the model into a private folder beside the snapshots, checks every file, then moves
// the folder into place as snapshots/<revision>, so nothing incomplete ever carries a final name.
std::string download_model(const EmbeddingRuntimeOptions& options) {
  namespace http = platform::http;
  const std::string endpoint = hub_endpoint(options);
  if (!http::allowed_base_url(endpoint))
    throw DownloadError("the model hub address " + endpoint + " is not https");
  if (!is_safe_name(options.revision))
    throw DownloadError("revision " + options.revision + " is not a plain name");
  std::string commit;
  const std::vector<HubFile> files = list_hub_files(endpoint, options, commit);

  const stdfs::path root = cache_root(options);
  platform::fs::ensure_dir(root);
  std::string pattern = (root / ".download-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw DownloadError("cannot create a folder in " + root.string() + ": " + std::strerror(errno));
  const stdfs::path staging = pattern;
  try {
    const DownloadProgress& progress = options.progress ? options.progress : DownloadProgress(default_progress);
    for (const HubFile& f : files) {
      const stdfs::path dest = staging / f.name;
      platform::fs::ensure_dir(dest.parent_path());
      http::Request req;
      req.url = endpoint + "/" + options.model_id + "/resolve/" + commit + "/" + f.name;
      req.timeout = std::chrono::hours(1);
      progress(f.name, 0, f.size);
      const http::Response r = http::download(req, dest, [&](std::uint64_t blocks, std::uint64_t block_size,
                                                             std::int64_t) {
        if (blocks > 0) progress(f.name, std::min<std::uint64_t>(blocks * block_size, f.size), f.size);
        return true;
      });
      if (r.status == 0) throw DownloadError("downloading " + f.name + " failed: " + r.error);
      if (!r.ok()) throw DownloadError("downloading " + f.name + " failed: HTTP " + std::to_string(r.status));
      std::error_code ec;
      const auto got = stdfs::file_size(dest, ec);
      if (ec || got != f.size)
        throw DownloadError("downloaded " + f.name + " has " + std::to_string(ec ? 0 : got) +
                            " bytes, the hub reports " + std::to_string(f.size));
      const bool by_blob = f.sha256.empty();
      const std::string digest = file_digest(dest, by_blob);
      if (digest != (by_blob ? f.blob_sha : f.sha256))
        throw DownloadError("downloaded " + f.name + " does not match the checksum the hub reports");
      progress(f.name, f.size, f.size);
    }
    const stdfs::path snapshot = root / "snapshots" / commit;
    platform::fs::ensure_dir(snapshot.parent_path());
    std::error_code ec;
    if (!stdfs::exists(snapshot, ec)) {
      stdfs::rename(staging, snapshot);
    } else {
      // A snapshot folder already there (filled by hand, perhaps): add only what it lacks.
      for (const HubFile& f : files) {
        if (is_file(snapshot / f.name)) continue;
        platform::fs::ensure_dir((snapshot / f.name).parent_path());
        stdfs::rename(staging / f.name, snapshot / f.name);
      }
      remove_tree(staging);
    }
    if (options.revision != commit) {
      platform::fs::ensure_dir(root / "refs");
      platform::fs::write_file_atomic(root / "refs" / options.revision, commit);
    }
    logger()->debug("Embedding model {} downloaded to {}", options.model_id, snapshot.string());
    return snapshot.string();
  } catch (...) {
    remove_tree(staging);
    throw;
  }
}

std::string install_hint(const EmbeddingRuntimeOptions& options) {
  std::string root;
  try {
    root = cache_root(options).string();
  } catch (...) {
    root = "~/.cache/huggingface/hub/models--<owner>--<name>";
  }
  return "Copy the files of " + options.model_id + " (config.json, vocab.txt, model.safetensors, " +
         "tokenizer_config.json, sentence_bert_config.json, 1_Pooling/config.json) from " +
         DEFAULT_HUB_ENDPOINT + "/" + options.model_id + " into " + root +
         "/snapshots/<revision>/, or connect to the network so they can be downloaded once (hub address: " +
         HUB_ENDPOINT_ENV + ").";
}

}  // namespace

std::string find_cached_embedding_model(const EmbeddingRuntimeOptions& options) {
  try {
    return find_in_cache(options);
  } catch (const std::exception& e) {
    logger()->debug("Looking for the embedding model failed: {}", e.what());
    return {};
  }
}

EmbeddingRuntimeLoad load_embedding_runtime(const EmbeddingRuntimeOptions& options) {
  EmbeddingRuntimeLoad result;
  auto missing = [&](const std::string& why) {
    result.status = EmbeddingRuntimeStatus::missing;
    result.message = why;
    result.install_hint = install_hint(options);
    logger()->debug("Embedding model unavailable: {}", why);
    return std::move(result);
  };
  try {
    stdfs::path dir;
    if (!options.model_dir.empty()) {
      dir = options.model_dir;
      if (!has_model_files(dir))
        return missing(dir.string() + " does not hold config.json, model.safetensors and vocab.txt");
    } else {
      check_model_id(options.model_id);
      dir = find_in_cache(options);
      if (dir.empty()) {
        if (!options.allow_download)
          return missing(options.model_id + " is not in the model cache " + cache_root(options).string());
        try {
          dir = download_model(options);
        } catch (const std::exception& e) {  // the hub, the network or the cache folder failed
          return missing(e.what());
        }
      }
    }
    result.model_path = dir.string();
    result.runtime = load_model_dir(dir, options);
    result.status = EmbeddingRuntimeStatus::loaded;
  } catch (const std::exception& e) {
    result.status = EmbeddingRuntimeStatus::failed;
    result.runtime.reset();
    result.message = e.what();
    logger()->debug("Embedding model cannot be loaded: {}", e.what());
  }
  return result;
}

std::vector<std::string> available_embedding_kernels() {
  std::vector<std::string> out;
  for (const MatrixKernel* k : usable_kernels()) out.push_back(k->name);
  return out;
}

}  // namespace velmora::sdk::dedup

extern "C" void velmora_load_embedding_runtime(const velmora::sdk::dedup::EmbeddingRuntimeOptions* options,
                                               velmora::sdk::dedup::EmbeddingRuntimeLoad* result) noexcept {
  using namespace velmora::sdk::dedup;
  if (result == nullptr) return;
  try {
    *result = load_embedding_runtime(options != nullptr ? *options : EmbeddingRuntimeOptions{});
  } catch (const std::exception& e) {  // allocation failure and the like
    result->status = EmbeddingRuntimeStatus::failed;
    result->runtime.reset();
    result->message = e.what();
  } catch (...) {
    result->status = EmbeddingRuntimeStatus::failed;
    result->runtime.reset();
    result->message = "unknown failure";
  }
}
