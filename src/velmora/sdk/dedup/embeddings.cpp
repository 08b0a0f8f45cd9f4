#include "velmora/sdk/dedup/embeddings.h"

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <system_error>

#include "platform/log.h"
#include "platform/module_loader.h"
#include "platform/text.h"

namespace velmora::sdk::dedup {

namespace {

auto logger() { return platform::log::logger("velmora.sdk.dedup.embeddings"); }

std::filesystem::path home_cache_dir() {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "") / ".cache" / "huggingface" / "hub";
}

constexpr const char* kMissingPrefix = "sentence-transformers is required for deduplication. ";
constexpr const char* kRuntimeModule = "sdk/dedup/embedding_runtime";
constexpr const char* kModuleHint =
    "Install the sdk/dedup/embedding_runtime module (libvelmora_sdk_dedup_embedding_runtime.so) beside the "
    "other velmora modules.";

void banner(std::ostream* out, const char* first, const char* second) {
  if (out == nullptr) return;
  const std::string rule(60, '=');
  *out << "\n" << rule << "\n" << first << "\n" << second << "\n" << rule << "\n\n";
  out->flush();
}

std::string megabytes(std::uint64_t bytes) {
  return platform::text::fixed(static_cast<double>(bytes) / (1024.0 * 1024.0), 1) + " MB";
}

EmbeddingRuntimeLoad load_from_module(const EmbeddingRuntimeOptions& options) {
  EmbeddingRuntimeLoad result;
  LoadEmbeddingRuntimeFn entry = nullptr;
  try {
    entry = reinterpret_cast<LoadEmbeddingRuntimeFn>(
        platform::module_loader::module_symbol_address(kRuntimeModule, EMBEDDING_RUNTIME_ENTRY));
  } catch (const std::exception& e) {
    result.status = EmbeddingRuntimeStatus::missing;
    result.message = e.what();
    result.install_hint = kModuleHint;
    return result;
  }
  entry(&options, &result);
  return result;
}

}  // namespace

const std::filesystem::path HUGGINGFACE_CACHE_DIR = home_cache_dir();

DownloadProgress download_progress_lines(std::ostream& out, bool terminal) {
  if (!terminal) {
    return [&out](const std::string& file, std::uint64_t done, std::uint64_t total) {
      if (done != 0) return;
      out << "Downloading " << file << " (" << megabytes(total) << ")\n";
      out.flush();
    };
  }
  return [&out, last = std::chrono::steady_clock::time_point()](const std::string& file, std::uint64_t done,
                                                                std::uint64_t total) mutable {
    const bool finished = total != 0 && done >= total;
    const auto now = std::chrono::steady_clock::now();
    if (done != 0 && !finished && now - last < std::chrono::milliseconds(200)) return;
    last = now;
    out << "\rDownloading " << file << ": " << megabytes(done) << " / " << megabytes(total) << (finished ? "\n" : "");
    out.flush();
  };
}

EmbeddingGenerator& EmbeddingGenerator::instance() {
  static EmbeddingGenerator generator;
  return generator;
}

EmbeddingGenerator& get_embedding_generator() { return EmbeddingGenerator::instance(); }

std::filesystem::path EmbeddingGenerator::cache_dir() {
  return _cache_dir.empty() ? HUGGINGFACE_CACHE_DIR : _cache_dir;
}

bool EmbeddingGenerator::is_model_cached() {
  const auto snapshots = cache_dir() / MODEL_CACHE_FOLDER / "snapshots";
  std::error_code ec;
  if (!std::filesystem::is_directory(snapshots, ec)) return false;
  std::filesystem::directory_iterator it(snapshots, ec);
  if (ec) throw std::filesystem::filesystem_error("cannot list the model cache", snapshots, ec);
  return it != std::filesystem::directory_iterator();
}

EmbeddingRuntime& EmbeddingGenerator::_load_model() {
  if (_model) return *_model;
  // The hub is not asked again once it had nothing for us.
  if (!_missing.empty()) throw EmbeddingRuntimeMissingError(_missing);

  const bool needs_download = !is_model_cached();
  if (needs_download && !_download_message_shown) {
    _download_message_shown = true;
    banner(_notices, "  Downloading deduplication model (~90MB)", "  This is a one-time process...");
  }
  logger()->info("Loading embedding model: {}", MODEL_NAME);

  EmbeddingRuntimeOptions options;
  options.model_id = MODEL_NAME;
  options.cache_dir = cache_dir().string();
  options.hub_limits = _hub_limits;
  if (_notices != nullptr) options.progress = download_progress_lines(*_notices, _notices_terminal);
  EmbeddingRuntimeLoad load = _loader ? _loader(options) : load_from_module(options);
  switch (load.status) {
    case EmbeddingRuntimeStatus::loaded:
      if (!load.runtime) throw std::runtime_error("The embedding runtime returned no model");
      _model = std::move(load.runtime);
      break;
    case EmbeddingRuntimeStatus::missing: {
      std::string message = kMissingPrefix;
      message += load.install_hint.empty() ? load.message : load.install_hint;
      _missing = message;
      throw EmbeddingRuntimeMissingError(message);
    }
    case EmbeddingRuntimeStatus::failed:
      throw std::runtime_error(load.message.empty() ? "The embedding model could not be loaded" : load.message);
  }

  if (needs_download) banner(_notices, "  Model downloaded successfully!", "  Future runs will be instant.");
  logger()->info("Embedding model loaded successfully");
  return *_model;
}

std::vector<float> EmbeddingGenerator::generate(const std::string& text) {
  auto rows = _load_model().encode({text});
  if (rows.size() != 1) throw std::runtime_error("The embedding runtime returned no vector");
  return std::move(rows.front());
}

std::vector<std::vector<float>> EmbeddingGenerator::generate_batch(const std::vector<std::string>& texts) {
  if (texts.empty()) return {};
  auto rows = _load_model().encode(texts);
  if (rows.size() != texts.size()) throw std::runtime_error("The embedding runtime returned too few vectors");
  return rows;
}

std::size_t EmbeddingGenerator::dimension() { return _load_model().dimension(); }

void EmbeddingGenerator::_reset(EmbeddingRuntimeLoader loader, std::filesystem::path cache_dir) {
  _model.reset();
  _download_message_shown = false;
  _missing.clear();
  _loader = std::move(loader);
  _cache_dir = std::move(cache_dir);
  _notices = nullptr;
  _notices_terminal = false;
  _hub_limits.reset();
}

void EmbeddingGenerator::set_notices(std::ostream* notices, bool terminal) {
  _notices = notices;
  _notices_terminal = terminal;
}

void EmbeddingGenerator::set_hub_limits(std::optional<HubLimits> limits) { _hub_limits = std::move(limits); }

}  // namespace velmora::sdk::dedup
