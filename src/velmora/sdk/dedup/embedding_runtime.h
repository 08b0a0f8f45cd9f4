// The sentence-embedding runtime: a native implementation of the all-MiniLM-L6-v2 sentence
// encoder (BERT WordPiece tokenizer, transformer encoder, mean pooling, L2 normalisation) that
// reads the model's files from the model-hub cache and fetches them from the hub once when they
// are absent.
//
// The duplicate detection loads this module at run time (it is heavy and optional): it looks up
// the C symbol named by EMBEDDING_RUNTIME_ENTRY, whose type is LoadEmbeddingRuntimeFn, and keeps
// the library loaded while the runtime it returns is alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/bound.h"
#include "velmora/errors.h"

namespace velmora::sdk::dedup {

inline constexpr const char* EMBEDDING_RUNTIME_MODEL = "sentence-transformers/all-MiniLM-L6-v2";
inline constexpr const char* EMBEDDING_RUNTIME_ENTRY = "velmora_load_embedding_runtime";
inline constexpr const char* DEFAULT_HUB_ENDPOINT = "https://huggingface.co";
inline constexpr const char* HUB_ENDPOINT_ENV = "VELMORA_HF_ENDPOINT";

// A loaded sentence encoder.
class EmbeddingRuntime {
 public:
  virtual ~EmbeddingRuntime() = default;
  // One unit-length vector of dimension() numbers per text, in the order of the texts.
  // Safe to call from several threads; calls are served one after another.
  virtual std::vector<std::vector<float>> encode(const std::vector<std::string>& texts) = 0;
  virtual std::size_t dimension() const = 0;
};

// Progress of one file transfer: the file's name in the model, bytes so far, bytes in all
// (0 when the hub did not say).
using DownloadProgress = std::function<void(const std::string& file, std::uint64_t done, std::uint64_t total)>;

// The bounds on what the hub sends, taken from the configuration of the program that loads the
// model: its answer that lists the model's files, each file it lists, and how long a transfer may
// move next to nothing.
struct HubLimits {
  platform::Bound reply_bytes;
  platform::Bound file_bytes;
  platform::Bound stall_seconds;
};

struct EmbeddingRuntimeOptions {
  std::string model_id = EMBEDDING_RUNTIME_MODEL;
  std::string revision = "main";
  // The model-hub cache; empty means $HOME/.cache/huggingface/hub.
  std::string cache_dir;
  // A folder that holds the model's files directly; when set, the cache and the hub are not used.
  std::string model_dir;
  // The hub's base address; empty means $VELMORA_HF_ENDPOINT, else DEFAULT_HUB_ENDPOINT.
  std::string hub_endpoint;
  bool allow_download = true;
  // None: the model is not downloaded, as if allow_download were false.
  std::optional<HubLimits> hub_limits;
  // Worker threads for encoding; 0 means one per processor, at most 8.
  unsigned threads = 0;
  // Matrix kernel: "auto" picks the widest this processor runs; see available_embedding_kernels().
  std::string kernel = "auto";
  // Empty: a download shows no progress.
  DownloadProgress progress;
};

enum class EmbeddingRuntimeStatus { loaded, missing, failed };

struct EmbeddingRuntimeLoad {
  EmbeddingRuntimeStatus status = EmbeddingRuntimeStatus::failed;
  std::unique_ptr<EmbeddingRuntime> runtime;  // set when loaded
  std::string message;                        // why not loaded
  std::string install_hint;                   // how to install the model by hand (missing)
  std::string model_path;                     // the folder the model was read from
};

// Finds the model (model_dir, else the cache), downloads it once when it is absent and
// downloads are allowed, and loads it. Never throws: the outcome is in the result. "missing"
// means no usable model files could be had; "failed" means files exist but cannot be used.
EmbeddingRuntimeLoad load_embedding_runtime(const EmbeddingRuntimeOptions& options = {});

// The snapshot folder of the model in the cache that holds every file the runtime needs, or ""
// when there is none. Does not touch the network.
std::string find_cached_embedding_model(const EmbeddingRuntimeOptions& options = {});

// Kernels this processor can run, narrowest first ("generic" is always there).
std::vector<std::string> available_embedding_kernels();

using LoadEmbeddingRuntimeFn = void (*)(const EmbeddingRuntimeOptions* options, EmbeddingRuntimeLoad* result);

// A model file that cannot be used: malformed, of the wrong shape or type, unreadable.
class EmbeddingModelError : public VelmoraError {
 public:
  explicit EmbeddingModelError(const std::string& message) : VelmoraError(message, platform::ErrorKind::unavailable) {}
};

// BERT's tokenizer: basic tokenisation (cleaning, CJK and punctuation splitting, optional
// lower-casing and accent stripping) followed by greedy longest-match WordPiece.
class WordPieceTokenizer {
 public:
  struct Options {
    bool lowercase = true;
    bool strip_accents = true;
    std::string unk_token = "[UNK]";
    std::string cls_token = "[CLS]";
    std::string sep_token = "[SEP]";
    std::size_t max_chars_per_word = 100;
  };

  // Throws EmbeddingModelError when a special token is not in the vocabulary.
  WordPieceTokenizer(std::vector<std::string> vocab, Options options);
  // Reads vocab.txt (one token a line) or the WordPiece vocabulary of a tokenizer.json.
  static std::vector<std::string> read_vocab(const std::string& path);

  // The words and punctuation marks of a text before WordPiece.
  std::vector<std::string> basic_tokenize(std::string_view text) const;
  // Token ids with [CLS] first and [SEP] last, at most max_length ids in all (at least 2).
  std::vector<std::int32_t> encode(std::string_view text, std::size_t max_length) const;
  const std::string& token(std::int32_t id) const { return vocab_.at(static_cast<std::size_t>(id)); }
  std::size_t vocab_size() const { return vocab_.size(); }

 private:
  void wordpiece(const std::string& word, std::vector<std::int32_t>& out) const;

  std::vector<std::string> vocab_;
  std::unordered_map<std::string, std::int32_t> ids_;
  Options options_;
  std::int32_t unk_ = 0, cls_ = 0, sep_ = 0;
};

// A read-only view of a safetensors file: an 8-byte little-endian header length, a JSON header
// naming each tensor's type, shape and byte range, then the tensor bytes.
class SafetensorsFile {
 public:
  struct Tensor {
    std::string dtype;
    std::vector<std::size_t> shape;
    std::size_t begin = 0, end = 0;  // within the data area
  };

  // Throws EmbeddingModelError when the file cannot be read or its header is malformed.
  static SafetensorsFile open(const std::string& path);

  bool has(const std::string& name) const { return tensors_.count(name) != 0; }
  const Tensor& tensor(const std::string& name) const;
  std::vector<std::string> names() const;
  // The values of an F32 tensor of exactly this shape; throws EmbeddingModelError otherwise.
  std::vector<float> read_f32(const std::string& name, const std::vector<std::size_t>& shape) const;

 private:
  std::string path_;
  std::shared_ptr<const unsigned char> bytes_;  // the mapped file
  std::size_t data_offset_ = 0;
  std::unordered_map<std::string, Tensor> tensors_;
};

}  // namespace velmora::sdk::dedup

extern "C" void velmora_load_embedding_runtime(const velmora::sdk::dedup::EmbeddingRuntimeOptions* options,
                                               velmora::sdk::dedup::EmbeddingRuntimeLoad* result) noexcept;
