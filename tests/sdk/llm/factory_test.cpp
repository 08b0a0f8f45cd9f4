#include "velmora/sdk/llm/backend.h"

#include <gtest/gtest.h>

#include "support/env_guard.h"
#include "support/temp_home.h"
#include "velmora/sdk/llm/local.h"
#include "velmora/sdk/llm/mock.h"
#include "velmora/sdk/llm/remote.h"

namespace velmora::sdk::llm {
namespace {

using velmora::test::EnvGuard;

// A clean provider environment for each test.
class ProviderFactory : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"LLM_PROVIDER", "LLM_MODEL", "GROQ_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "MISTRAL_API_KEY"}) {
      env.unset(name);
    }
  }
  EnvGuard env;
};

std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no error>";
}

const std::string NO_PROVIDER =
    "No LLM provider specified. Either pass provider argument or set LLM_PROVIDER environment "
    "variable. Supported providers: groq, openai, claude, mistral, ollama, local, mock";

TEST_F(ProviderFactory, NoProviderAnywhereIsRefused) {
  EXPECT_EQ(message_of([] { LLMBackend::create(); }), NO_PROVIDER);
  env.set("LLM_PROVIDER", "");
  EXPECT_EQ(message_of([] { LLMBackend::create(); }), NO_PROVIDER);
  EXPECT_THROW(LLMBackend::create(), std::invalid_argument);
}

TEST_F(ProviderFactory, UnknownWordsNameTheResolvedWord) {
  env.set("LLM_PROVIDER", "mock");
  EXPECT_EQ(message_of([] { LLMBackend::create(std::string("")); }),
            "Unknown provider: . Supported: local, groq, openai, claude, mistral, ollama, mock");
  EXPECT_EQ(message_of([] { LLMBackend::create(std::string(" BoGus ")); }),
            "Unknown provider: bogus. Supported: local, groq, openai, claude, mistral, ollama, mock");
  // A setting the record lacks is refused before the word is looked up.
  EXPECT_THROW(LLMBackend::create(std::string("bogus"), {}, {}, Json::object({{"colour", 1}})), ArgumentError);
  EXPECT_THROW(LLMBackend::create(std::string("mock"), {}, {}, Json::object({{"timeout", "x"}})), ArgumentError);
}

TEST_F(ProviderFactory, ResolvesAliasesCaseBlanksAndKeyVariables) {
  env.set("GROQ_API_KEY", "gk");
  env.set("OPENAI_API_KEY", "ok");
  env.set("ANTHROPIC_API_KEY", "ak");
  struct Case {
    std::string word;
    std::string provider;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {"Anthropic", "claude", "ak"},         {"anthropic ", "claude", "ak"},
      {"LLAMA.CPP", "local", std::nullopt},  {"llama", "local", std::nullopt},
      {"llamacpp", "local", std::nullopt},   {"transformers", "local", std::nullopt},
      {"openai-compatible", "openai", "ok"}, {" Groq ", "groq", "gk"},
      {"mock", "mock", std::nullopt},        {"ollama", "ollama", std::nullopt},
  };
  for (const auto& c : cases) {
    LLMConfig config = LLMBackend::resolve_config(c.word, std::nullopt, std::nullopt);
    EXPECT_EQ(config.provider, c.provider) << c.word;
    EXPECT_EQ(config.api_key, c.key) << c.word;
  }
}

TEST_F(ProviderFactory, ModelKeyAndSettings) {
  env.set("GROQ_API_KEY", "from-env");
  LLMConfig unset = LLMBackend::resolve_config("groq", std::nullopt, std::nullopt);
  EXPECT_EQ(unset.model, std::nullopt);
  env.set("LLM_MODEL", "llama-3.1-8b-instant");
  LLMConfig from_env = LLMBackend::resolve_config("groq", std::nullopt, std::nullopt);
  EXPECT_EQ(from_env.model, "llama-3.1-8b-instant");
  env.set("LLM_MODEL", "");
  EXPECT_EQ(LLMBackend::resolve_config("groq", std::nullopt, std::nullopt).model, "");

  EXPECT_EQ(LLMBackend::resolve_config("groq", std::nullopt, std::string("")).api_key, "")
      << "an explicit empty key is never replaced";

  LLMConfig tuned = LLMBackend::resolve_config("groq", std::nullopt, std::nullopt,
                                               Json::object({{"temperature", 0.2}, {"timeout", 60}}));
  EXPECT_EQ(tuned.temperature, 0.2);
  EXPECT_EQ(tuned.timeout, 60);
  EXPECT_EQ(tuned.max_tokens, 2000);
  EXPECT_EQ(tuned.retry_attempts, 3);
  EXPECT_TRUE(tuned.extra.empty());
}

TEST_F(ProviderFactory, BuildsMockFromItsModule) {
  env.set("LLM_PROVIDER", "MOCK");
  env.set("GROQ_API_KEY", "gk");
  auto backend = LLMBackend::create();
  ASSERT_NE(dynamic_cast<MockLLMBackend*>(backend.get()), nullptr);
  EXPECT_EQ(backend->to_string(), "MockLLMBackend(provider=mock, model=mock-model)");
  EXPECT_EQ(backend->config.api_key, std::nullopt);
  EXPECT_TRUE(backend->is_available());
  EXPECT_EQ(backend->generate("extract the findings").tokens_used, 72);
}

TEST_F(ProviderFactory, BuildsRemoteProvidersWithTheirKeys) {
  env.set("LLM_PROVIDER", " groq ");
  env.set("ANTHROPIC_API_KEY", "ak");
  auto groq = LLMBackend::create();
  ASSERT_NE(dynamic_cast<GroqBackend*>(groq.get()), nullptr);
  EXPECT_EQ(groq->config.provider, "groq");
  EXPECT_FALSE(groq->is_available()) << "no GROQ_API_KEY";
  EXPECT_EQ(groq->generate("x").content, "[Groq API key not configured]");

  auto claude = LLMBackend::create(std::string("Anthropic"));
  ASSERT_NE(dynamic_cast<ClaudeBackend*>(claude.get()), nullptr);
  EXPECT_TRUE(claude->is_available());

  env.set("OPENAI_API_KEY", "ok");
  auto compatible = LLMBackend::create(std::string("openai-compatible"), {}, {},
                                       Json::object({{"api_base", "http://127.0.0.1:9/v1"}}));
  auto* openai = dynamic_cast<OpenAIBackend*>(compatible.get());
  ASSERT_NE(openai, nullptr);
  EXPECT_EQ(openai->config.provider, "openai");
  EXPECT_EQ(openai->api_base, "http://127.0.0.1:9/v1");
  EXPECT_EQ(openai->api_key, "ok");
}

TEST_F(ProviderFactory, BuildsLocalProvidersFromTheLocalModule) {
  velmora::test::TempHome home;
  env.set("PATH", "/nonexistent");  // no llama.cpp, no ollama: canned replies
  env.set("GROQ_API_KEY", "gk");
  for (const char* word : {"LLAMA.CPP", "llama", "llamacpp", "transformers", "local"}) {
    auto backend = LLMBackend::create(std::string(word));
    auto* local = dynamic_cast<LocalLLMBackend*>(backend.get());
    ASSERT_NE(local, nullptr) << word;
    EXPECT_EQ(local->config.provider, "local");
    EXPECT_EQ(local->config.api_key, std::nullopt);
    EXPECT_EQ(local->backend_type(), "mock");
  }
  auto ollama = LLMBackend::create(std::string("ollama"), std::string("mistral"), {},
                                   Json::object({{"api_base", "http://127.0.0.1:1"}}));
  ASSERT_NE(dynamic_cast<OllamaBackend*>(ollama.get()), nullptr);
  EXPECT_FALSE(ollama->is_available());
}

}  // namespace
}  // namespace velmora::sdk::llm

#include <filesystem>

#include "platform/process.h"
#include "support/build_paths.h"

namespace velmora::sdk::llm {
namespace {

// With only the backend and mock modules installed, asking for a remote provider fails that
// call alone, and the same process goes on to build a mock.
TEST_F(ProviderFactory, MissingProviderModuleFailsOnlyItsCall) {
  namespace fs = std::filesystem;
  velmora::test::TempHome home;
  const fs::path lib = velmora::test::build_dir() / "lib";
  const fs::path partial = home.path() / "lib";
  fs::create_directories(partial);
  for (const char* name : {"libvelmora_platform.so", "libvelmora_platform_module_loader.so",
                           "libvelmora_sdk_llm_backend.so", "libvelmora_sdk_llm_mock.so"}) {
    fs::copy_file(lib / name, partial / name);
  }
  velmora::platform::process::ProcessSpec spec;
  spec.argv = {(velmora::test::build_dir() / "tests" / "llm_factory_probe").string(), "groq", "mock"};
  spec.env = std::map<std::string, std::string>{{"LD_LIBRARY_PATH", partial.string()}, {"HOME", home.path().string()}};
  spec.timeout = std::chrono::seconds(30);
  auto result = velmora::platform::process::run(spec);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::string expected_mock = "ok MockLLMBackend(provider=mock, model=mock-model)\n";
  EXPECT_EQ(result.out.rfind("error ", 0), 0u) << result.out;
  EXPECT_NE(result.out.find("sdk/llm/remote"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.substr(result.out.size() - expected_mock.size()), expected_mock);
}

}  // namespace
}  // namespace velmora::sdk::llm
