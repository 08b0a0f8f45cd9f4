// The language-model contract: the settings and reply records, the abstract backend every
// provider implements, and the provider factory that picks one from arguments and environment.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora/errors.h"

namespace velmora::sdk::llm {

// Insertion-ordered JSON: request bodies and decoded replies keep the order they were built in.
using Json = nlohmann::ordered_json;

// Named options of generate/chat and named settings of the factory: a JSON object.
using Options = Json;

// A chat message: a JSON object with "role" and "content" (text values); further members are
// kept in order and some providers forward them.
using Message = Json;
using Messages = std::vector<Message>;

// Raised when a named setting or option is not one the callee knows, or is given twice.
class ArgumentError : public VelmoraError {
 public:
  explicit ArgumentError(const std::string& message) : VelmoraError(message, platform::ErrorKind::invalid_input) {}
};

struct LLMConfig {
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> api_key;
  std::optional<std::string> api_base;
  double temperature = 0.7;
  int max_tokens = 2000;
  double top_p = 0.95;
  int timeout = 30;
  int retry_attempts = 3;
  double retry_delay = 1.0;
  Json extra = Json::object();

  // Debug form of the record; the key is never shown, only whether one is set.
  std::string to_string() const;
};

struct LLMResponse {
  LLMResponse() = default;
  LLMResponse(std::string content_, std::string model_, std::string provider_)
      : content(std::move(content_)), model(std::move(model_)), provider(std::move(provider_)) {}

  std::string content;
  std::string model;
  std::string provider;
  std::optional<int> tokens_used;
  std::optional<std::string> finish_reason;
  std::optional<Json> raw_response;
  // Set when the call failed: the reason, while content holds the bracketed notice a caller
  // reading only the text sees instead of a reply.
  std::optional<std::string> error;

  // The text form of a reply is its content alone.
  const std::string& str() const { return content; }
};

class LLMBackend {
 public:
  // Provider word -> default model, in table order.
  static const std::vector<std::pair<std::string, std::string>>& DEFAULT_MODELS();
  static std::optional<std::string> default_model(std::string_view provider);

  explicit LLMBackend(LLMConfig config);
  virtual ~LLMBackend() = default;
  LLMBackend(const LLMBackend&) = delete;
  LLMBackend& operator=(const LLMBackend&) = delete;

  // The provider factory. provider/model/api_key absent are read from the environment;
  // settings is a JSON object of further LLMConfig fields (api_base, temperature, max_tokens,
  // top_p, timeout, retry_attempts, retry_delay, extra). Loads only the chosen provider's module.
  static std::shared_ptr<LLMBackend> create(std::optional<std::string> provider = std::nullopt,
                                            std::optional<std::string> model = std::nullopt,
                                            std::optional<std::string> api_key = std::nullopt,
                                            const Options& settings = Options::object());

  // Builds the settings record as the factory does, without constructing a backend.
  static LLMConfig resolve_config(std::optional<std::string> provider, std::optional<std::string> model,
                                  std::optional<std::string> api_key, const Options& settings = Options::object());

  virtual LLMResponse generate(const std::string& prompt, const std::optional<std::string>& system = std::nullopt,
                               std::optional<int> max_tokens = std::nullopt,
                               std::optional<double> temperature = std::nullopt,
                               const Options& options = Options::object()) = 0;

  // Runs generate on the shared worker pool; an exception of generate reaches future::get().
  // The backend must outlive the returned future.
  std::future<LLMResponse> agenerate(std::string prompt, std::optional<std::string> system = std::nullopt,
                                     std::optional<int> max_tokens = std::nullopt,
                                     std::optional<double> temperature = std::nullopt,
                                     Options options = Options::object());

  // Default: folds the history into one prompt ("User: ..."/"Assistant: ..." lines) and the
  // last system text, then calls generate. Options "max_tokens"/"temperature" reach generate's
  // parameters; an option "system" is refused.
  virtual LLMResponse chat(const Messages& messages, const Options& options = Options::object());

  // The content of generate(prompt, options).
  std::string operator()(const std::string& prompt, const Options& options = Options::object());

  // "{class name}(provider={provider}, model={model})".
  std::string to_string() const;
  virtual std::string class_name() const = 0;

  bool is_available() const { return _initialized; }

  // How the calls that went through note_outcome ended: a run whose every call failed has
  // nothing of the model to show, and says why with the last reason.
  struct CallTally {
    int succeeded = 0;
    int failed = 0;
    std::string last_error;
  };
  void note_outcome(const LLMResponse& response);
  CallTally call_tally() const;
  Json get_info() const;

  LLMConfig config;
  std::string provider;
  std::string model;

 protected:
  bool _initialized = false;

 private:
  mutable std::mutex tally_mu_;
  CallTally tally_;
};

// Helpers shared by the providers.

// `value` when given and not zero, else `fallback` (a zero argument counts as absent).
int effective_max_tokens(std::optional<int> value, int fallback);
double effective_temperature(std::optional<double> value, double fallback);

// Splits the options "max_tokens", "temperature" and "system" out of chat's named options the
// way a keyword call would bind them; throws ArgumentError for "system".
struct BoundOptions {
  std::optional<int> max_tokens;
  std::optional<double> temperature;
  Options rest = Options::object();
};
BoundOptions bind_generate_options(const Options& options);

// Unicode lower-casing of UTF-8 text (invalid bytes are kept as they are).
std::string lower_text(const std::string& text);

// Number of maximal runs of non-white-space characters.
int count_words(const std::string& text);

// Process environment read; absent when unset.
std::optional<std::string> env_value(const char* name);

// Every provider module exports one factory symbol, named after the module
// (sdk/llm/remote -> velmora_sdk_llm_remote_create_backend):
//   extern "C" LLMBackend* <symbol>(const char* class_name, LLMConfig* config);
// It returns a new backend (owned by the caller) or nullptr when the module has no such class.
using BackendFactoryFn = LLMBackend* (*)(const char*, LLMConfig*);
std::string backend_factory_symbol(std::string_view module_path);

}  // namespace velmora::sdk::llm
