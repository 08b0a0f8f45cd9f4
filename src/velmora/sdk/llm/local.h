// Language models on the user's own machine: the Ollama server backend, and the local backend
// that picks the best runtime it finds (llama.cpp with a GGUF model file, then an Ollama
// installation) and finds or downloads its model file once into a per-user cache.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmora/sdk/llm/backend.h"

namespace velmora::sdk::llm {

// A model name that may be handed to the `ollama` command: it starts with a letter or digit
// and holds only letters, digits and . _ : / - (so it can never read as an option).
bool valid_ollama_model_name(const std::string& name);

class OllamaBackend : public LLMBackend {
 public:
  // Refuses (std::invalid_argument) an api_base that is plain http to a host that is not
  // loopback.
  explicit OllamaBackend(LLMConfig config);

  LLMResponse generate(const std::string& prompt, const std::optional<std::string>& system = std::nullopt,
                       std::optional<int> max_tokens = std::nullopt, std::optional<double> temperature = std::nullopt,
                       const Options& options = Options::object()) override;
  std::string class_name() const override { return "OllamaBackend"; }

  // Asks the server for its models; the backend is available once it answers 200.
  void _check_ollama();

  std::string base_url;
};

class LocalLLMBackend : public LLMBackend {
 public:
  using ProgressCallback = std::function<void(const std::string& message)>;

  // Where one known model file is published. The hub address and the account are settings
  // (extra "model_hub_url", "model_hub_account"); a known digest is checked after download.
  struct ModelSource {
    std::string file_name;
    std::string repository;
    std::optional<std::string> sha256;
  };
  static const std::vector<std::pair<std::string, ModelSource>>& MODEL_URLS();
  static constexpr const char* DEFAULT_MODEL = "mistral-7b-instruct-v0.2.Q4_K_M";
  static constexpr const char* DEFAULT_HUB_URL = "https://huggingface.co";
  static constexpr const char* DEFAULT_HUB_ACCOUNT = "TheBloke";
  static constexpr const char* DEFAULT_OLLAMA_URL = "http://localhost:11434";

  // Detects a runtime (and may download a model and load it) before it returns.
  explicit LocalLLMBackend(LLMConfig config, ProgressCallback on_progress = {});
  ~LocalLLMBackend() override;

  LLMResponse generate(const std::string& prompt, const std::optional<std::string>& system = std::nullopt,
                       std::optional<int> max_tokens = std::nullopt, std::optional<double> temperature = std::nullopt,
                       const Options& options = Options::object()) override;
  std::string class_name() const override { return "LocalLLMBackend"; }

  // "llamacpp", "ollama" or "mock" once detection has ended.
  const std::optional<std::string>& backend_type() const { return _backend_type; }

  // Model files: the first existing candidate, or a one-time download into the cache.
  std::optional<std::filesystem::path> _get_model_path();
  std::optional<std::filesystem::path> _download_model();
  // One progress line per call: "Download: <percent>% (<done>/<total> MB)".
  void progress_hook(std::int64_t block_num, std::int64_t block_size, std::int64_t total_size);

  void _emit(const std::string& message);

 private:
  void _initialize();
  bool _try_llamacpp();
  bool _try_transformers();
  bool _try_ollama();
  LLMResponse _generate_llamacpp(const std::string& prompt, const std::optional<std::string>& system, int max_tokens,
                                 double temperature, const Options& options);
  LLMResponse _generate_ollama(const std::string& prompt, const std::optional<std::string>& system, int max_tokens,
                               double temperature);
  LLMResponse _generate_mock(const std::string& prompt);

  std::string model_name() const;
  std::string ollama_url() const;
  void stop_llama_server();

  ProgressCallback on_progress;
  std::optional<std::string> _backend_type;
  // The llama.cpp server that holds the open model (mode "llamacpp").
  pid_t _server_pid = -1;
  std::string _server_url;
};

}  // namespace velmora::sdk::llm
