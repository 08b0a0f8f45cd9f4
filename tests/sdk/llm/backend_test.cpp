#include "velmora/sdk/llm/backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace velmora::sdk::llm {
namespace {

// Records what generate was asked, so the contract's own operations can be checked.
class RecordingBackend : public LLMBackend {
 public:
  using LLMBackend::LLMBackend;
  LLMResponse generate(const std::string& prompt, const std::optional<std::string>& system = std::nullopt,
                       std::optional<int> max_tokens = std::nullopt, std::optional<double> temperature = std::nullopt,
                       const Options& options = Options::object()) override {
    std::lock_guard lock(mu);
    last_prompt = prompt;
    last_system = system;
    last_max_tokens = max_tokens;
    last_temperature = temperature;
    last_options = options;
    last_thread = std::this_thread::get_id();
    ++calls;
    if (prompt == "boom") throw std::runtime_error("boom");
    LLMResponse reply{"echo:" + prompt, model, provider};
    reply.tokens_used = 3;
    reply.finish_reason = "stop";
    reply.raw_response = Json::object({{"a", 1}});
    return reply;
  }
  std::string class_name() const override { return "RecordingBackend"; }
  void make_ready() { _initialized = true; }

  std::string last_prompt;
  std::optional<std::string> last_system;
  std::optional<int> last_max_tokens;
  std::optional<double> last_temperature;
  Options last_options;
  std::thread::id last_thread;
  std::atomic<int> calls{0};
  std::mutex mu;
};

LLMConfig config_for(const std::string& provider, std::optional<std::string> model = {}) {
  LLMConfig config;
  config.provider = provider;
  config.model = std::move(model);
  return config;
}

Message msg(const char* role, const char* content) { return Json::object({{"role", role}, {"content", content}}); }

TEST(LLMBackendContract, ModelComesFromConfigOrDefaultTable) {
  struct Case {
    std::string provider;
    std::optional<std::string> model;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"groq", std::nullopt, "llama-3.3-70b-versatile"},
      {"groq", "", "llama-3.3-70b-versatile"},
      {"groq", "llama-3.1-8b-instant", "llama-3.1-8b-instant"},
      {"local", std::nullopt, "mistral-7b-instruct-v0.2.Q4_K_M"},
      {"ollama", std::nullopt, "mistral"},
      {"mock", std::nullopt, "mock-model"},
      {"nosuch", std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    RecordingBackend backend(config_for(c.provider, c.model));
    EXPECT_EQ(backend.model, c.expected) << c.provider;
    EXPECT_EQ(backend.config.model, c.model) << "config.model is left as it was";
    EXPECT_FALSE(backend.is_available());
  }
}

TEST(LLMBackendContract, ChatFoldsHistoryIntoPromptAndLastSystemText) {
  RecordingBackend backend(config_for("groq"));
  backend.chat({msg("system", "A"), msg("user", "H"), msg("assistant", "R"), msg("system", "B"), msg("user", "N")});
  EXPECT_EQ(backend.last_prompt, "User: H\nAssistant: R\nUser: N");
  EXPECT_EQ(backend.last_system, "B");
  EXPECT_EQ(backend.last_max_tokens, std::nullopt);
  EXPECT_EQ(backend.last_temperature, std::nullopt);

  backend.chat({});
  EXPECT_EQ(backend.last_prompt, "");
  EXPECT_EQ(backend.last_system, std::nullopt);

  backend.chat({msg("tool", "t"), msg("User", "u"), Json::object({{"content", "X"}}), Json::object({{"role", "user"}}),
                msg("system", "")});
  EXPECT_EQ(backend.last_prompt, "User: X\nUser: ");
  EXPECT_EQ(backend.last_system, "") << "an empty system message gives empty, not absent";
}

TEST(LLMBackendContract, ChatPassesNamedOptionsAndRefusesSystem) {
  RecordingBackend backend(config_for("groq"));
  backend.chat({msg("user", "x")}, Json::object({{"max_tokens", 64}, {"temperature", 0.2}, {"top_k", 5}}));
  EXPECT_EQ(backend.last_max_tokens, 64);
  EXPECT_EQ(backend.last_temperature, 0.2);
  EXPECT_EQ(backend.last_options, Json::object({{"top_k", 5}}));
  EXPECT_THROW(backend.chat({msg("user", "x")}, Json::object({{"system", "s"}})), ArgumentError);
}

TEST(LLMBackendContract, CallTextFormAndInfo) {
  RecordingBackend backend(config_for("groq"));
  EXPECT_EQ(backend("hi"), "echo:hi");
  LLMResponse reply = backend.generate("x");
  EXPECT_EQ(reply.str(), "echo:x") << "the text form of a reply is its content alone";
  EXPECT_EQ(backend.to_string(), "RecordingBackend(provider=groq, model=llama-3.3-70b-versatile)");
  EXPECT_EQ(backend.get_info().dump(), R"({"provider":"groq","model":"llama-3.3-70b-versatile","initialized":false,)"
                                       R"("config":{"temperature":0.7,"max_tokens":2000}})");
  backend.make_ready();
  EXPECT_TRUE(backend.is_available());
  EXPECT_TRUE(backend.get_info()["initialized"].get<bool>());
}

TEST(LLMBackendContract, AgenerateRunsOnWorkerAndPassesErrorsThrough) {
  RecordingBackend backend(config_for("mock"));
  auto caller = std::this_thread::get_id();
  std::vector<std::future<LLMResponse>> pending;
  for (int i = 0; i < 8; ++i) pending.push_back(backend.agenerate("p" + std::to_string(i), "s", 5, 0.5));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(pending[i].get().content, "echo:p" + std::to_string(i));
  EXPECT_EQ(backend.calls.load(), 8);
  EXPECT_EQ(backend.last_system, "s");
  EXPECT_EQ(backend.last_max_tokens, 5);

  EXPECT_NE(backend.last_thread, caller) << "generate runs on a worker, not the caller";
  auto failing = backend.agenerate("boom");
  EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(LLMBackendContract, ConfigRecordsAreIndependentAndHideTheKey) {
  LLMConfig a, b;
  a.extra["x"] = 1;
  EXPECT_TRUE(b.extra.empty()) << "two records never share one extra map";
  a.provider = "groq";
  a.api_key = "sk-secret-value";
  std::string text = a.to_string();
  EXPECT_EQ(text.find("sk-secret-value"), std::string::npos) << text;
  EXPECT_NE(text.find("api_key='***'"), std::string::npos) << text;
}

TEST(EffectiveLimits, ZeroCountsAsAbsent) {
  EXPECT_EQ(effective_max_tokens(std::nullopt, 2000), 2000);
  EXPECT_EQ(effective_max_tokens(0, 2000), 2000);
  EXPECT_EQ(effective_max_tokens(64, 2000), 64);
  EXPECT_EQ(effective_temperature(0.0, 0.7), 0.7);
  EXPECT_EQ(effective_temperature(0.2, 0.7), 0.2);
}

}  // namespace
}  // namespace velmora::sdk::llm
