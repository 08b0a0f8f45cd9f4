// The cloud providers: Groq, OpenAI, Anthropic (Claude) and Mistral AI, reached over HTTPS.
// Every failure of a request comes back as reply text in square brackets.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "velmora/sdk/llm/backend.h"

namespace velmora::sdk::llm {

class RemoteLLMBackend : public LLMBackend {
 public:
  // Seconds on the clock that spaces calls; and a sleep of that many seconds.
  using Clock = std::function<double()>;
  using Sleeper = std::function<void(double seconds)>;

  // key_variable names the environment variable the provider takes its key from; it only
  // appears in the warning for a missing key. An api_base that is not https (plain http is
  // allowed for loopback hosts only) is refused with std::invalid_argument.
  RemoteLLMBackend(LLMConfig config, const char* key_variable);

  std::optional<std::string> api_key;
  std::optional<std::string> api_base;
  double _min_call_interval = 0.1;

  double last_call_time() const { return _last_call_time.load(); }

  // Test seams: the clock read by the call spacing and the sleep used by spacing and backoff.
  void set_clock(Clock clock) { clock_ = std::move(clock); }
  void set_sleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }

  // Blocks the calling thread for what is left of the spacing since the previous call.
  void _rate_limit();

  // Calls func until it returns, at most max_retries times (absent or 0: the configured
  // retry_attempts), waiting retry_delay * 2^attempt between attempts; the last error is
  // rethrown. With no attempt to make, func is not called and the result is absent.
  template <class F>
  auto _retry_with_backoff(F&& func, std::optional<int> max_retries = std::nullopt) -> std::optional<decltype(func())>;

 protected:
  // The address requests go to: the configured api_base, else the provider's public one.
  std::string base_url(const char* public_base) const;
  bool has_key() const { return api_key && !api_key->empty(); }
  void sleep_for(double seconds) const { sleeper_(seconds); }
  void log_retry(int attempt, const std::string& error, double wait) const;

 private:
  std::atomic<double> _last_call_time{0.0};
  Clock clock_;
  Sleeper sleeper_;
};

template <class F>
auto RemoteLLMBackend::_retry_with_backoff(F&& func, std::optional<int> max_retries)
    -> std::optional<decltype(func())> {
  int count = max_retries && *max_retries != 0 ? *max_retries : config.retry_attempts;
  for (int attempt = 0; attempt < count; ++attempt) {
    try {
      return func();
    } catch (const std::exception& error) {
      if (attempt == count - 1) throw;
      double wait = config.retry_delay * static_cast<double>(1LL << attempt);
      log_retry(attempt + 1, error.what(), wait);
      sleep_for(wait);
    }
  }
  return std::nullopt;
}

// The chat-completions wire format that Groq, OpenAI and Mistral speak: a bearer key, a body of
// model, messages and sampling settings POSTed to <base>/chat/completions, and the first
// choice's message as the answer. The three providers differ only in the words and switches of
// their Profile.
class ChatCompletionsBackend : public RemoteLLMBackend {
 public:
  struct Profile {
    const char* class_name;    // "GroqBackend"
    const char* word;          // the provider word of every reply: "groq"
    const char* name;          // in the reply texts: "[Groq API key not configured]"
    const char* key_variable;  // "GROQ_API_KEY"
    const char* default_model;
    const char* api_base;  // the public address, used when no api_base is configured
    double min_call_interval;
    bool sends_top_p;  // generate's body carries "top_p"
    bool retries;      // generate retries with backoff, with the rule for status 429
    bool own_chat;     // chat sends the history as it is; else the contract's fold
  };

  LLMResponse generate(const std::string& prompt, const std::optional<std::string>& system = std::nullopt,
                       std::optional<int> max_tokens = std::nullopt, std::optional<double> temperature = std::nullopt,
                       const Options& options = Options::object()) override;
  LLMResponse chat(const Messages& messages, const Options& options = Options::object()) override;
  std::string class_name() const override { return profile_.class_name; }

 protected:
  ChatCompletionsBackend(LLMConfig config, const Profile& profile);

 private:
  LLMResponse not_configured() const;

  const Profile& profile_;
};

class GroqBackend : public ChatCompletionsBackend {
 public:
  static constexpr const char* API_BASE = "https://api.groq.com/openai/v1";
  explicit GroqBackend(LLMConfig config);
};

class OpenAIBackend : public ChatCompletionsBackend {
 public:
  static constexpr const char* API_BASE = "https://api.openai.com/v1";
  explicit OpenAIBackend(LLMConfig config);
};

class MistralBackend : public ChatCompletionsBackend {
 public:
  static constexpr const char* API_BASE = "https://api.mistral.ai/v1";
  explicit MistralBackend(LLMConfig config);
};

class ClaudeBackend : public RemoteLLMBackend {
 public:
  static constexpr const char* API_BASE = "https://api.anthropic.com/v1";
  static constexpr const char* API_VERSION = "2023-06-01";

  explicit ClaudeBackend(LLMConfig config);

  LLMResponse generate(const std::string& prompt, const std::optional<std::string>& system = std::nullopt,
                       std::optional<int> max_tokens = std::nullopt, std::optional<double> temperature = std::nullopt,
                       const Options& options = Options::object()) override;
  LLMResponse chat(const Messages& messages, const Options& options = Options::object()) override;
  std::string class_name() const override { return "ClaudeBackend"; }
};

// The shortest decimal text that reads back as the same double, with at least one digit after
// the point (1.0, 0.5, 2.5).
std::string float_repr(double value);

}  // namespace velmora::sdk::llm
