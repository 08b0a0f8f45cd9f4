#include "velmora/sdk/llm/backend.h"

#include "platform/text.h"

#include <locale.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cwctype>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/module_loader.h"

namespace velmora::sdk::llm {

namespace {

// The worker pool behind agenerate: a few threads started on first use and joined at exit.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned count) {
    for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this] { run(); });
  }
  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& worker : workers_) worker.join();
  }

  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping, and nothing left to do
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

WorkerPool& worker_pool() {
  static WorkerPool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string strip(const std::string& text) {
  const char* blanks = " \t\n\r\f\v";
  auto begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) return "";
  auto end = text.find_last_not_of(blanks);
  return text.substr(begin, end - begin + 1);
}

const std::vector<std::pair<std::string, std::string>>& aliases() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"anthropic", "claude"}, {"openai-compatible", "openai"}, {"llama", "local"},
      {"llamacpp", "local"},   {"llama.cpp", "local"},          {"transformers", "local"},
  };
  return table;
}

const char* key_variable(const std::string& provider) {
  if (provider == "groq") return "GROQ_API_KEY";
  if (provider == "openai") return "OPENAI_API_KEY";
  if (provider == "claude") return "ANTHROPIC_API_KEY";
  if (provider == "mistral") return "MISTRAL_API_KEY";
  return nullptr;
}

struct DispatchRow {
  const char* provider;
  const char* class_name;
  const char* module;
};

const std::vector<DispatchRow>& dispatch_table() {
  static const std::vector<DispatchRow> table = {
      {"local", "LocalLLMBackend", "sdk/llm/local"},   {"groq", "GroqBackend", "sdk/llm/remote"},
      {"openai", "OpenAIBackend", "sdk/llm/remote"},   {"claude", "ClaudeBackend", "sdk/llm/remote"},
      {"mistral", "MistralBackend", "sdk/llm/remote"}, {"ollama", "OllamaBackend", "sdk/llm/local"},
      {"mock", "MockLLMBackend", "sdk/llm/mock"},
  };
  return table;
}

[[noreturn]] void bad_setting(const std::string& name, const char* why) {
  throw ArgumentError("LLMConfig: setting '" + name + "' " + why);
}

// Applies one named setting to the record, refusing names that are not fields and values of
// the wrong kind.
void apply_setting(LLMConfig& config, const std::string& name, const Json& value) {
  auto need_number = [&] {
    if (!value.is_number()) bad_setting(name, "must be a number");
  };
  auto need_integer = [&] {
    if (!value.is_number_integer()) bad_setting(name, "must be an integer");
  };
  if (name == "api_base") {
    if (value.is_null()) {
      config.api_base.reset();
    } else if (value.is_string()) {
      config.api_base = value.get<std::string>();
    } else {
      bad_setting(name, "must be text");
    }
  } else if (name == "temperature") {
    need_number();
    config.temperature = value.get<double>();
  } else if (name == "max_tokens") {
    need_integer();
    config.max_tokens = value.get<int>();
  } else if (name == "top_p") {
    need_number();
    config.top_p = value.get<double>();
  } else if (name == "timeout") {
    need_integer();
    config.timeout = value.get<int>();
  } else if (name == "retry_attempts") {
    need_integer();
    config.retry_attempts = value.get<int>();
  } else if (name == "retry_delay") {
    need_number();
    config.retry_delay = value.get<double>();
  } else if (name == "extra") {
    if (!value.is_object()) bad_setting(name, "must be a map");
    config.extra = value;
  } else if (name == "provider" || name == "model" || name == "api_key") {
    bad_setting(name, "is given twice");
  } else {
    bad_setting(name, "is not a field of LLMConfig");
  }
}

// Decodes the multi-byte UTF-8 sequence at text[i]; returns its code point and advances i past
// it, or returns -1 and advances one byte when the sequence is malformed.
long decode_utf8(const std::string& text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  int extra = (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : -1;
  if (extra < 0 || i + extra >= text.size()) {
    ++i;
    return -1;
  }
  long cp = lead & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return -1;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += extra + 1;
  return cp;
}

locale_t utf8_locale() {
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string lower_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  locale_t locale = utf8_locale();
  for (size_t i = 0; i < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead >= 'A' && lead <= 'Z' ? lead + 32 : lead);
      ++i;
      continue;
    }
    size_t start = i;
    long cp = decode_utf8(text, i);
    if (cp < 0 || locale == static_cast<locale_t>(0)) {
      out.append(text, start, i - start);
    } else {
      platform::text::append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale)));
    }
  }
  return out;
}

int count_words(const std::string& text) {
  int words = 0;
  bool inside = false;
  for (unsigned char c : text) {
    bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    if (!blank && !inside) ++words;
    inside = !blank;
  }
  return words;
}

std::string backend_factory_symbol(std::string_view module_path) {
  std::string symbol = "velmora_";
  for (char c : module_path) symbol += c == '/' ? '_' : c;
  return symbol + "_create_backend";
}

int effective_max_tokens(std::optional<int> value, int fallback) { return value && *value != 0 ? *value : fallback; }

double effective_temperature(std::optional<double> value, double fallback) {
  return value && *value != 0.0 ? *value : fallback;
}

BoundOptions bind_generate_options(const Options& options) {
  BoundOptions bound;
  if (!options.is_object()) return bound;
  for (const auto& [name, value] : options.items()) {
    if (name == "system") {
      throw ArgumentError("chat: 'system' given twice; the system text comes from the messages");
    }
    if (name == "max_tokens" && !value.is_null()) {
      if (!value.is_number_integer()) throw ArgumentError("max_tokens must be an integer");
      bound.max_tokens = value.get<int>();
    } else if (name == "temperature" && !value.is_null()) {
      if (!value.is_number()) throw ArgumentError("temperature must be a number");
      bound.temperature = value.get<double>();
    } else if (name != "max_tokens" && name != "temperature") {
      bound.rest[name] = value;
    }
  }
  return bound;
}

// ---- records ------------------------------------------------------------------------------------

std::string LLMConfig::to_string() const {
  auto text = [](const std::optional<std::string>& v) { return v ? Json(*v).dump() : std::string("None"); };
  std::string key = api_key ? (api_key->empty() ? "''" : "'***'") : "None";
  return "LLMConfig(provider=" + Json(provider).dump() + ", model=" + text(model) + ", api_key=" + key +
         ", api_base=" + text(api_base) + ", temperature=" + Json(temperature).dump() +
         ", max_tokens=" + std::to_string(max_tokens) + ", top_p=" + Json(top_p).dump() +
         ", timeout=" + std::to_string(timeout) + ", retry_attempts=" + std::to_string(retry_attempts) +
         ", retry_delay=" + Json(retry_delay).dump() + ", extra=" + extra.dump() + ")";
}

// ---- the contract -------------------------------------------------------------------------------

const std::vector<std::pair<std::string, std::string>>& LLMBackend::DEFAULT_MODELS() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"local", "mistral-7b-instruct-v0.2.Q4_K_M"},
      {"groq", "llama-3.3-70b-versatile"},
      {"openai", "gpt-4o"},
      {"claude", "claude-3-5-sonnet-20241022"},
      {"mistral", "mistral-large-latest"},
      {"ollama", "mistral"},
      {"mock", "mock-model"},
  };
  return table;
}

std::optional<std::string> LLMBackend::default_model(std::string_view provider) {
  for (const auto& [word, model] : DEFAULT_MODELS()) {
    if (word == provider) return model;
  }
  return std::nullopt;
}

LLMBackend::LLMBackend(LLMConfig cfg) : config(std::move(cfg)), provider(config.provider) {
  if (config.model && !config.model->empty()) {
    model = *config.model;
  } else {
    model = default_model(config.provider).value_or("unknown");
  }
  _initialized = false;
}

void LLMBackend::note_outcome(const LLMResponse& response) {
  std::lock_guard<std::mutex> lock(tally_mu_);
  if (response.error) {
    ++tally_.failed;
    tally_.last_error = *response.error;
  } else {
    ++tally_.succeeded;
  }
}

LLMBackend::CallTally LLMBackend::call_tally() const {
  std::lock_guard<std::mutex> lock(tally_mu_);
  return tally_;
}

std::future<LLMResponse> LLMBackend::agenerate(std::string prompt, std::optional<std::string> system,
                                               std::optional<int> max_tokens, std::optional<double> temperature,
                                               Options options) {
  auto task = std::make_shared<std::packaged_task<LLMResponse()>>(
      [this, prompt = std::move(prompt), system = std::move(system), max_tokens, temperature,
       options = std::move(options)] { return generate(prompt, system, max_tokens, temperature, options); });
  auto result = task->get_future();
  worker_pool().submit([task] { (*task)(); });
  return result;
}

LLMResponse LLMBackend::chat(const Messages& messages, const Options& options) {
  std::optional<std::string> system;
  std::string prompt;
  bool first = true;
  for (const auto& message : messages) {
    std::string role = message.value("role", std::string("user"));
    std::string content = message.value("content", std::string());
    if (role == "system") {
      system = content;
      continue;
    }
    const char* label = role == "user" ? "User: " : role == "assistant" ? "Assistant: " : nullptr;
    if (label == nullptr) continue;
    if (!first) prompt += '\n';
    prompt += label;
    prompt += content;
    first = false;
  }
  BoundOptions bound = bind_generate_options(options);
  return generate(prompt, system, bound.max_tokens, bound.temperature, bound.rest);
}

std::string LLMBackend::operator()(const std::string& prompt, const Options& options) {
  BoundOptions bound;
  if (options.is_object()) {
    // A call passes its named options to generate, where system/max_tokens/temperature bind
    // to the parameters of those names.
    Options rest = options;
    std::optional<std::string> system;
    if (rest.contains("system")) {
      if (rest["system"].is_string()) system = rest["system"].get<std::string>();
      rest.erase("system");
    }
    bound = bind_generate_options(rest);
    return generate(prompt, system, bound.max_tokens, bound.temperature, bound.rest).content;
  }
  return generate(prompt).content;
}

std::string LLMBackend::to_string() const { return class_name() + "(provider=" + provider + ", model=" + model + ")"; }

Json LLMBackend::get_info() const {
  Json info = Json::object();
  info["provider"] = provider;
  info["model"] = model;
  info["initialized"] = _initialized;
  Json cfg = Json::object();
  cfg["temperature"] = config.temperature;
  cfg["max_tokens"] = config.max_tokens;
  info["config"] = cfg;
  return info;
}

// ---- the provider factory -----------------------------------------------------------------------

LLMConfig LLMBackend::resolve_config(std::optional<std::string> provider, std::optional<std::string> model,
                                     std::optional<std::string> api_key, const Options& settings) {
  if (!provider) {
    provider = env_value("LLM_PROVIDER");
    if (!provider || provider->empty()) {
      throw std::invalid_argument(
          "No LLM provider specified. Either pass provider argument or set LLM_PROVIDER "
          "environment variable. Supported providers: groq, openai, claude, mistral, ollama, "
          "local, mock");
    }
  }
  std::string word = strip(lower_ascii(*provider));
  if (!model) model = env_value("LLM_MODEL");
  for (const auto& [alias, target] : aliases()) {
    if (word == alias) {
      word = target;
      break;
    }
  }
  if (!api_key) {
    if (const char* variable = key_variable(word)) api_key = env_value(variable);
  }

  LLMConfig config;
  config.provider = word;
  config.model = std::move(model);
  config.api_key = std::move(api_key);
  if (!settings.is_null()) {
    if (!settings.is_object()) throw ArgumentError("LLMConfig: settings must be a map");
    for (const auto& [name, value] : settings.items()) apply_setting(config, name, value);
  }
  return config;
}

std::shared_ptr<LLMBackend> LLMBackend::create(std::optional<std::string> provider, std::optional<std::string> model,
                                               std::optional<std::string> api_key, const Options& settings) {
  LLMConfig config = resolve_config(std::move(provider), std::move(model), std::move(api_key), settings);
  for (const auto& row : dispatch_table()) {
    if (config.provider != row.provider) continue;
    std::string symbol = backend_factory_symbol(row.module);
    auto* factory = velmora::platform::module_loader::module_symbol<LLMBackend*(const char*, LLMConfig*)>(
        row.module, symbol.c_str());
    LLMBackend* backend = factory(row.class_name, &config);
    if (backend == nullptr) {
      throw std::runtime_error(std::string("Module ") + row.module + " has no class " + row.class_name);
    }
    return std::shared_ptr<LLMBackend>(backend);
  }
  throw std::invalid_argument("Unknown provider: " + config.provider +
                              ". Supported: local, groq, openai, claude, mistral, ollama, mock");
}

}  // namespace velmora::sdk::llm
