// The local model runtimes the report writers use: the `ollama` program (list, pull, run) and
// the llama.cpp completion program with a GGUF file from ~/.velmora/models, plus the one-time
// download of such a file. Every child is started from an argument list; a missing program and a
// time-out come back as outcomes of their own, never as text that could pass for an answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::export_::local_models {

enum class Outcome { ok, failed, not_found, timed_out };

struct RunResult {
  Outcome outcome = Outcome::failed;
  int exit_code = -1;
  std::string out;
  bool ok() const { return outcome == Outcome::ok; }
};

// `ollama <args...>` with output captured; no time-out when timeout is empty. A program that
// exists but cannot be started is not absorbed: std::system_error leaves to the caller.
RunResult ollama(const std::vector<std::string>& args, std::optional<std::chrono::seconds> timeout);

// ~/.velmora/models (not created here).
std::filesystem::path models_dir();

// The model hub's base address: VELMORA_MODEL_HUB_URL, else https://huggingface.co.
std::string hub_url();

// The llama.cpp completion program: VELMORA_LLAMA_CLI, else `llama-cli` on PATH; none when absent.
std::optional<std::filesystem::path> llama_program();

// The printed hint when the llama.cpp program is absent.
inline constexpr const char* kLlamaInstallHint =
    "llama.cpp not installed: put its llama-cli program on PATH (or set VELMORA_LLAMA_CLI) for local models";

struct GenerationParams {
  int max_tokens = 0;
  double temperature = 0;
  std::vector<std::string> stop;
};

// A GGUF model held for completions by the llama.cpp program. open() checks that the file is a
// GGUF model; it throws std::runtime_error when it is not (or cannot be read).
class LlamaModel {
 public:
  static LlamaModel open(std::filesystem::path program, std::filesystem::path model, int n_ctx, int n_threads,
                         int n_gpu_layers);
  // The generated text cut at the first stop sequence, trimmed; throws std::runtime_error when
  // the program fails, times out or is missing.
  std::string complete(const std::string& prompt, const GenerationParams& params) const;
  const std::filesystem::path& model_path() const { return model_; }

 private:
  LlamaModel() = default;
  std::filesystem::path program_, model_;
  int n_ctx_ = 0, n_threads_ = 0, n_gpu_layers_ = 0;
};

// The pinned size and SHA-256 of a model file, by its local file name: VELMORA_MODEL_PINS names a
// JSON file {"<file>": {"size": N, "sha256": "<hex>"}}; none when the file is not pinned.
struct Pin {
  std::uint64_t size = 0;
  std::string sha256;
};
std::optional<Pin> pinned(const std::string& file_name);

// Downloads url (https, or http to loopback) to dest through a temporary name beside it, checks
// its size and SHA-256 against the pin of dest's file name and renames it only then. Throws
// std::runtime_error saying why when it does not; nothing is left at dest then.
void download_model(const std::string& url, const std::filesystem::path& dest);

}  // namespace velmora::export_::local_models
