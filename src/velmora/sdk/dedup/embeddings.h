// The embedding generator: turns a statement into the vector of the local sentence encoder
// all-MiniLM-L6-v2, loaded once per process on first use and shared by every caller. The encoder
// is the optional module sdk/dedup/embedding_runtime, loaded at run time, so the rest of the
// system works without it: only the first embedding request needs it.
//
// Used from one thread (the one that handles run events); nothing here is locked.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmora/sdk/dedup/embedding_runtime.h"
#include "velmora/errors.h"

namespace velmora::sdk::dedup {

inline constexpr const char* MODEL_NAME = "sentence-transformers/all-MiniLM-L6-v2";
inline constexpr const char* MODEL_CACHE_FOLDER = "models--sentence-transformers--all-MiniLM-L6-v2";
// $HOME/.cache/huggingface/hub, worked out once when the module is loaded.
extern const std::filesystem::path HUGGINGFACE_CACHE_DIR;

// The encoder or its model cannot be had; the message ends in an install hint.
class EmbeddingRuntimeMissingError : public VelmoraError {
 public:
  explicit EmbeddingRuntimeMissingError(const std::string& message)
      : VelmoraError(message, platform::ErrorKind::unavailable) {}
};

// How the generator obtains the encoder: by default the runtime module's entry point.
using EmbeddingRuntimeLoader = std::function<EmbeddingRuntimeLoad(const EmbeddingRuntimeOptions&)>;

// A download's progress written to `out`: on a terminal one line per file redrawn in place ("\r")
// at most every 200 ms and ended when the file is whole; elsewhere one line as each file begins.
DownloadProgress download_progress_lines(std::ostream& out, bool terminal);

class EmbeddingGenerator {
 public:
  // The process-wide generator; never loads the model.
  static EmbeddingGenerator& instance();

  static bool is_model_cached();

  std::vector<float> generate(const std::string& text);
  std::vector<std::vector<float>> generate_batch(const std::vector<std::string>& texts);
  std::size_t dimension();

  // Loads the model on the first call, downloading it first when the cache is empty. A result of
  // "missing" is kept for the rest of the process: later calls throw the same error at once.
  EmbeddingRuntime& _load_model();

  // Replaces how the encoder is obtained and forgets the loaded model, the remembered "missing"
  // and the banner flag; an empty loader restores the runtime module. cache_dir, when not empty,
  // is the model-hub cache tested and handed to the loader in place of HUGGINGFACE_CACHE_DIR. The
  // notices' stream and the hub's limits are forgotten too.
  static void _reset(EmbeddingRuntimeLoader loader = {}, std::filesystem::path cache_dir = {});

  // Where the download's banners and its progress go: the standard error of the program that
  // loads the model, handed in by that program with whether it is a terminal; none writes none.
  static void set_notices(std::ostream* notices, bool terminal);
  // The bounds on a download from the hub, from the configuration of the program that loads the
  // model; none: the model is taken from the cache alone.
  static void set_hub_limits(std::optional<HubLimits> limits);

  EmbeddingGenerator(const EmbeddingGenerator&) = delete;
  EmbeddingGenerator& operator=(const EmbeddingGenerator&) = delete;

 private:
  EmbeddingGenerator() = default;
  static std::filesystem::path cache_dir();

  static inline std::unique_ptr<EmbeddingRuntime> _model;
  static inline bool _download_message_shown = false;
  static inline std::string _missing;  // the message of a "missing" result, once there was one
  static inline EmbeddingRuntimeLoader _loader;
  static inline std::filesystem::path _cache_dir;
  static inline std::ostream* _notices = nullptr;
  static inline bool _notices_terminal = false;
  static inline std::optional<HubLimits> _hub_limits;
};

EmbeddingGenerator& get_embedding_generator();

}  // namespace velmora::sdk::dedup
