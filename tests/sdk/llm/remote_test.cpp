/*
 * Runs the remote chat backends against a scripted HTTP server and a manual clock, and checks
 * request bodies, parsed replies and failure texts. A typical test builds a backend through the
 * fixture, scripts replies on the fake server, calls generate or chat, then inspects the recorded
 * requests. The backends share spacing and retry helpers, but differ in defaults, in whether they
 * retry and in how chat treats its history. A failed request comes back as bracketed text in the
 * reply's content, not as an exception, so the tests look for errors there.
 */
#include "velmora/sdk/llm/remote.h"

#include <gtest/gtest.h>

#include <mutex>

#include "log_capture.h"
#include "support/env_guard.h"
#include "support/http_fake.h"

namespace velmora::sdk::llm {
namespace {

using velmora::sdk::llm::testing::LogCapture;
using velmora::test::EnvGuard;
using velmora::test::FakeReply;
using velmora::test::HttpFake;

// The leak test searches replies and logs for this exact text, so it must not be a string that
// could turn up there by chance.
const char* const KEY = "sk-test-key-123";

// Builds a chat completion body. Passing false for usage or null for finish leaves that key out
// altogether, which gives the tests replies whose tokens_used or finish_reason must stay empty.
std::string completion(const std::string& content, bool usage = true, const char* finish = "stop") {
  Json choice = Json::object({{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}});
  if (finish) choice["finish_reason"] = finish;
  Json reply = Json::object({{"id", "cmpl-1"}, {"choices", Json::array({choice})}});
  if (usage) reply["usage"] = {{"prompt_tokens", 5}, {"completion_tokens", 7}, {"total_tokens", 12}};
  return reply.dump();
}

FakeReply reply_of(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// A manual clock that the sleeper advances, so spacing and backoff never wait for real.
struct FakeTime {
  // Starts far from zero because a backend that hasn't sent anything reports a last call time of
  // 0.0; with a clock near zero the first call could look like a recent one and wait.
  double now = 1'000'000.0;
  // Collects the waits of all backends attached to this clock, in order. A test with several
  // backends has to clear it or count on from the earlier entries.
  std::vector<double> sleeps;
  // Overlapping agenerate calls can reach the clock and the sleeper at the same time.
  std::mutex mu;

  // Both callbacks hold a pointer to this object, so it must outlive the backend and must not
  // move. The fixture keeps it as a member, while the backends are locals of the test body and are
  // destroyed first.
  void attach(RemoteLLMBackend& backend) {
    backend.set_clock([this] {
      std::lock_guard lock(mu);
      return now;
    });
    backend.set_sleeper([this](double seconds) {
      std::lock_guard lock(mu);
      sleeps.push_back(seconds);
      now += seconds;
    });
  }
};

class RemoteProviders : public ::testing::Test {
 protected:
  void SetUp() override {
    // A key set in the surrounding shell would otherwise stand in for a missing one and break the
    // missing-key test.
    for (const char* name : {"GROQ_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "MISTRAL_API_KEY"}) env.unset(name);
  }

  // A test that wants no key has to pass nullopt or an empty string, since leaving the argument
  // out gives KEY. The path becomes part of the base address and must match the prefix of the
  // paths scripted on the fake server.
  LLMConfig config(const std::string& provider, const std::string& path,
                   std::optional<std::string> key = std::string(KEY)) {
    LLMConfig c;
    c.provider = provider;
    c.api_key = std::move(key);
    c.api_base = fake.base_url() + path;
    return c;
  }

  // Attaches the manual clock before the test can call the backend, so later spacing and backoff
  // waits only move that clock.
  template <class Backend>
  std::unique_ptr<Backend> make(LLMConfig c) {
    auto backend = std::make_unique<Backend>(std::move(c));
    time.attach(*backend);
    return backend;
  }

  // Needs at least one recorded request, since back() on an empty list is undefined.
  Json last_body() const { return Json::parse(fake.requests().back().body); }

  EnvGuard env;
  HttpFake fake;
  FakeTime time;
};

// ---- the remote base ----------------------------------------------------------------------------

TEST_F(RemoteProviders, SpacingMeasuresFromTheStartOfThePreviousCall) {
  auto groq = make<GroqBackend>(config("groq", ""));
  EXPECT_EQ(groq->_min_call_interval, 2.5);
  groq->_rate_limit();
  EXPECT_TRUE(time.sleeps.empty()) << "the first call never waits";
  EXPECT_EQ(groq->last_call_time(), time.now);

  // Of the 2.5 s interval 1.0 s has passed, so 1.5 s remain. The sleep moves the clock from
  // 1,000,001 to 1,000,002.5, which becomes the new stamp.
  time.now += 1.0;
  groq->_rate_limit();
  ASSERT_EQ(time.sleeps.size(), 1u);
  EXPECT_DOUBLE_EQ(time.sleeps[0], 1.5);
  EXPECT_EQ(groq->last_call_time(), time.now) << "stamped after the sleep";

  // 3.0 s is longer than the interval, so no wait is added, but the stamp still moves forward.
  time.now += 3.0;
  groq->_rate_limit();
  EXPECT_EQ(time.sleeps.size(), 1u);
  EXPECT_EQ(groq->last_call_time(), time.now);

  // A new backend has its own stamp, so its first call doesn't wait. The second comes at the same
  // clock value and waits the full 0.1 s, which is the second entry in the shared list.
  auto openai = make<OpenAIBackend>(config("openai", ""));
  openai->_rate_limit();
  openai->_rate_limit();
  ASSERT_EQ(time.sleeps.size(), 2u);
  EXPECT_DOUBLE_EQ(time.sleeps[1], 0.1);
}

TEST_F(RemoteProviders, RetryCountsWaitsAndWarnings) {
  LogCapture log("velmora.sdk.llm.remote");
  auto backend = make<OpenAIBackend>(config("openai", ""));
  int calls = 0;
  // The return type has to be spelled out: the body only throws, so deduction would give void and
  // leave no value type for the optional result compared further down.
  auto always_fails = [&]() -> int {
    ++calls;
    throw std::runtime_error("down " + std::to_string(calls));
  };

  EXPECT_THROW(backend->_retry_with_backoff(always_fails), std::runtime_error);
  EXPECT_EQ(calls, 3);
  // Three attempts have two gaps. The wait doubles from 1.0 s, and nothing is slept after the last
  // failure.
  EXPECT_EQ(time.sleeps, (std::vector<double>{1.0, 2.0}));
  EXPECT_TRUE(log.contains("warning Attempt 1 failed: down 1. Retrying in 1.0s..."));
  EXPECT_TRUE(log.contains("warning Attempt 2 failed: down 2. Retrying in 2.0s..."));

  calls = 0;
  try {
    // The explicit count overrides the configured three attempts, and the error that escapes is
    // the one from the fifth.
    backend->_retry_with_backoff(always_fails, 5);
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "down 5") << "the last error is raised unchanged";
  }
  EXPECT_EQ(calls, 5);
  calls = 0;
  EXPECT_THROW(backend->_retry_with_backoff(always_fails, 0), std::runtime_error);
  EXPECT_EQ(calls, 3) << "0 means the configured count";

  LLMConfig once = config("openai", "");
  once.retry_attempts = 1;
  auto single = make<OpenAIBackend>(once);
  time.sleeps.clear();
  calls = 0;
  EXPECT_THROW(single->_retry_with_backoff(always_fails), std::runtime_error);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(time.sleeps.empty());

  // A configured count of 0 differs from an argument of 0: the callable isn't run at all, and the
  // result is nullopt instead of an exception.
  LLMConfig none = config("openai", "");
  none.retry_attempts = 0;
  auto never = make<OpenAIBackend>(none);
  calls = 0;
  EXPECT_EQ(never->_retry_with_backoff(always_fails), std::nullopt);
  EXPECT_EQ(calls, 0);

  // The wait after failure n, counted from 0, is retry_delay times 2 to the power n. Four attempts
  // therefore wait 0.5, 1.0 and 2.0 s.
  LLMConfig half = config("openai", "");
  half.retry_delay = 0.5;
  half.retry_attempts = 4;
  auto quick = make<OpenAIBackend>(half);
  time.sleeps.clear();
  EXPECT_THROW(quick->_retry_with_backoff(always_fails), std::runtime_error);
  EXPECT_EQ(time.sleeps, (std::vector<double>{0.5, 1.0, 2.0}));
  EXPECT_TRUE(log.contains("Retrying in 0.5s..."));

  // Fails once and then succeeds, so a single base wait is recorded and the callable's value is
  // passed through.
  int tries = 0;
  auto flaky = [&] {
    if (++tries == 1) throw std::runtime_error("first");
    return 42;
  };
  time.sleeps.clear();
  EXPECT_EQ(backend->_retry_with_backoff(flaky), 42);
  EXPECT_EQ(time.sleeps, (std::vector<double>{1.0}));
}

TEST_F(RemoteProviders, MissingKeyWarnsOnceAndAnswersWithoutRequest) {
  LogCapture log("velmora.sdk.llm.remote");
  struct Case {
    std::function<std::unique_ptr<RemoteLLMBackend>(LLMConfig)> build;
    std::string provider, variable, reply, class_name;
  };
  const std::vector<Case> cases = {
      {[](LLMConfig c) { return std::make_unique<GroqBackend>(c); }, "groq", "GROQ_API_KEY",
       "[Groq API key not configured]", "GroqBackend"},
      {[](LLMConfig c) { return std::make_unique<OpenAIBackend>(c); }, "openai", "OPENAI_API_KEY",
       "[OpenAI API key not configured]", "OpenAIBackend"},
      {[](LLMConfig c) { return std::make_unique<MistralBackend>(c); }, "mistral", "MISTRAL_API_KEY",
       "[Mistral API key not configured]", "MistralBackend"},
      {[](LLMConfig c) { return std::make_unique<ClaudeBackend>(c); }, "claude", "ANTHROPIC_API_KEY",
       "[Anthropic API key not configured]", "ClaudeBackend"},
  };
  for (const auto& c : cases) {
    // These backends don't get the manual clock. They don't need it, because a call without a key
    // returns before the spacing step, as the untouched last call time shows.
    auto backend = c.build(config(c.provider, "", std::nullopt));
    EXPECT_FALSE(backend->is_available());
    EXPECT_EQ(backend->class_name(), c.class_name);
    LLMResponse reply = backend->generate("hello");
    EXPECT_EQ(reply.content, c.reply);
    EXPECT_EQ(reply.provider, c.provider);
    EXPECT_EQ(reply.model, backend->model);
    EXPECT_EQ(backend->chat({Json::object({{"role", "user"}, {"content", "x"}})}).content, c.reply);
    EXPECT_EQ(backend->last_call_time(), 0.0) << "no spacing for a call that sends nothing";
    const std::string warning =
        "warning No API key provided for " + c.provider + ". Set " + c.variable + " environment variable.";
    // The log gathers lines from all the cases, but the warning names its provider, so the count
    // must be one even after construction, generate and chat.
    auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), 1) << warning;
  }
  EXPECT_EQ(fake.count(), 0u);
}

TEST_F(RemoteProviders, KeyComesFromEnvironmentWhenConfigHasNone) {
  env.set("OPENAI_API_KEY", "env-key");
  env.set("GROQ_API_KEY", "env-groq");
  // An empty key counts as absent, and the key found in the environment is also written back to
  // config.api_key.
  auto openai = make<OpenAIBackend>(config("openai", "", std::string("")));
  EXPECT_TRUE(openai->is_available());
  EXPECT_EQ(openai->config.api_key, "env-key");
  auto groq = make<GroqBackend>(config("groq", "", std::nullopt));
  EXPECT_EQ(groq->api_key, "env-groq");
  // OPENAI_API_KEY is still set here, so the header shows that a key in the config takes
  // precedence.
  auto own = make<OpenAIBackend>(config("openai", "/v1", std::string("cfg-key")));
  fake.reply("POST", "/v1/chat/completions", 200, completion("ok"));
  own->generate("x");
  EXPECT_EQ(fake.requests().back().header("Authorization"), "Bearer cfg-key");
}

// The first two addresses differ only in their scheme, so that alone decides whether the
// constructor throws invalid_argument. An empty base is accepted too. No request is sent by these
// backends.
TEST_F(RemoteProviders, PlainHttpOnlyForLoopback) {
  LLMConfig c = config("openai", "");
  c.api_base = "http://api.example.com/v1";
  EXPECT_THROW(OpenAIBackend{c}, std::invalid_argument);
  c.api_base = "https://api.example.com/v1";
  EXPECT_NO_THROW(OpenAIBackend{c});
  c.api_base = "";
  OpenAIBackend defaulted(c);
  EXPECT_TRUE(defaulted.is_available());
}

// ---- Groq ---------------------------------------------------------------------------------------

TEST_F(RemoteProviders, GroqGenerateSendsChatCompletionsRequest) {
  auto groq = make<GroqBackend>(config("groq", "/openai/v1"));
  EXPECT_EQ(groq->model, "llama-3.3-70b-versatile");
  fake.always("POST", "/openai/v1/chat/completions", reply_of(200, completion("hello", false)));

  // generate reads an empty system text, 0 tokens and a temperature of 0.0 as not given: the body
  // below has no system message and carries 2000 and 0.7.
  LLMResponse reply = groq->generate("Q", std::string(""), 0, 0.0);
  EXPECT_EQ(reply.content, "hello");
  EXPECT_EQ(reply.provider, "groq");
  EXPECT_EQ(reply.tokens_used, std::nullopt) << "no usage in the reply";
  EXPECT_EQ(reply.finish_reason, "stop");
  ASSERT_TRUE(reply.raw_response);
  EXPECT_EQ((*reply.raw_response)["id"], "cmpl-1");
  const auto request = fake.requests().back();
  EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + KEY);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // The comparison is on text, so the order of the keys and the number format count as well as the
  // values.
  EXPECT_EQ(request.body, R"({"model":"llama-3.3-70b-versatile","messages":[{"role":"user","content":"Q"}],)"
                          R"("temperature":0.7,"max_tokens":2000,"top_p":0.95})");

  // Values other than zero are sent as given. The clock hasn't moved since the first call, so this
  // one waits the full interval.
  groq->generate("Q", std::string("S"), 64, 0.3);
  EXPECT_EQ(last_body()["messages"], Json::parse(R"([{"role":"system","content":"S"},{"role":"user","content":"Q"}])"));
  EXPECT_EQ(last_body()["max_tokens"], 64);
  EXPECT_EQ(last_body()["temperature"], 0.3);
  ASSERT_EQ(time.sleeps.size(), 1u) << "the second call is spaced";
  EXPECT_DOUBLE_EQ(time.sleeps[0], 2.5);
}

TEST_F(RemoteProviders, GroqRetriesRateLimitsAndErrors) {
  LogCapture log("velmora.sdk.llm.remote");
  auto groq = make<GroqBackend>(config("groq", "/openai/v1"));
  const std::string path = "/openai/v1/chat/completions";

  // Without a Retry-After header the message names 5 s. The number goes into the text alone: the
  // waits follow the backoff here and also in the 12 s case below.
  fake.always("POST", path, reply_of(429, R"({"error":"slow down"})"));
  LLMResponse limited = groq->generate("x");
  EXPECT_EQ(limited.content, "[Groq API error: Rate limit hit. Retry after 5s]");
  EXPECT_EQ(fake.requests("POST", path).size(), 3u);
  // Spacing is applied once per call, not per attempt. After a 1.0 s backoff a check per attempt
  // would add another 1.5 s wait to this list.
  EXPECT_EQ(time.sleeps, (std::vector<double>{1.0, 2.0}));
  EXPECT_TRUE(log.contains("Attempt 1 failed: Rate limit hit. Retry after 5s. Retrying in 1.0s..."));
  EXPECT_TRUE(log.contains("Attempt 2 failed: Rate limit hit. Retry after 5s. Retrying in 2.0s..."));
  EXPECT_TRUE(log.contains("error Groq API error: Rate limit hit. Retry after 5s"));

  fake.clear_requests();
  fake.always("POST", path, reply_of(429, "{}", {{"Retry-After", "12"}}));
  time.sleeps.clear();
  EXPECT_EQ(groq->generate("x").content, "[Groq API error: Rate limit hit. Retry after 12s]");
  EXPECT_EQ(time.sleeps, (std::vector<double>{1.0, 2.0}))
      << "the previous call's backoff waits count toward the spacing";

  // Replies given to reply are used up first, in order, and the one given to always answers after
  // that. A third request would get a 500, so the count of 2 shows that the retry stops at the
  // first success.
  fake.always("POST", path, reply_of(500, "oops"));
  fake.reply("POST", path, 500, "oops");
  fake.reply("POST", path, 200, completion("second"));
  fake.clear_requests();
  LLMResponse recovered = groq->generate("x");
  EXPECT_EQ(recovered.content, "second");
  EXPECT_EQ(recovered.tokens_used, 12);
  EXPECT_EQ(fake.count(), 2u);

  fake.clear_requests();
  // Valid JSON with no choices gets through the attempt and fails later, when the answer is read
  // from it, so no retry follows. The HTML body further down fails while it is parsed inside the
  // attempt and uses up all three.
  fake.reply("POST", path, 200, R"({"choices":[]})");
  LLMResponse empty = groq->generate("x");
  EXPECT_EQ(empty.content.rfind("[Groq API error: ", 0), 0u) << empty.content;
  EXPECT_EQ(fake.count(), 1u) << "an unreadable reply is not retried";

  fake.clear_requests();
  fake.always("POST", path, reply_of(200, "<html>not json</html>", {{"Content-Type", "text/html"}}));
  LLMResponse garbled = groq->generate("x");
  EXPECT_EQ(garbled.content.rfind("[Groq API error: ", 0), 0u);
  EXPECT_EQ(fake.count(), 3u) << "a body that is not JSON fails the attempt";
}

TEST_F(RemoteProviders, GroqChatSendsHistoryOnceWithOptionsAsGiven) {
  auto groq = make<GroqBackend>(config("groq", "/openai/v1"));
  const std::string path = "/openai/v1/chat/completions";
  fake.reply("POST", path, 200, completion("chatted"));
  Messages history = {Json::object({{"role", "system"}, {"content", "S"}}),
                      Json::object({{"role", "user"}, {"content", "U"}})};
  // Unlike generate, chat sends a temperature of 0 as 0. The missing max_tokens still becomes
  // 2000, and top_p is left out.
  LLMResponse reply = groq->chat(history, Json::object({{"temperature", 0}}));
  EXPECT_EQ(reply.content, "chatted");
  // The scripted reply does contain usage and a finish reason; chat doesn't carry them over.
  EXPECT_EQ(reply.tokens_used, std::nullopt);
  EXPECT_EQ(reply.finish_reason, std::nullopt);
  EXPECT_EQ(last_body().dump(), R"({"model":"llama-3.3-70b-versatile","messages":[{"role":"system","content":"S"},)"
                                R"({"role":"user","content":"U"}],"temperature":0,"max_tokens":2000})");

  // A 429 ends chat after one request, where generate would make three attempts.
  fake.reply("POST", path, 429, "{}");
  fake.clear_requests();
  LLMResponse limited = groq->chat(history);
  EXPECT_EQ(limited.content.rfind("[Groq chat error: ", 0), 0u) << limited.content;
  EXPECT_EQ(fake.count(), 1u);
  EXPECT_EQ(Json::parse(fake.requests().back().body)["temperature"], 0.7);
}

TEST_F(RemoteProviders, KeysNeverReachErrorTextsOrLogs) {
  LogCapture log("velmora.sdk.llm.remote");
  auto openai = make<OpenAIBackend>(config("openai", "/v1"));
  // The server echoes the key in its error body, which is how it could get into a reply or a log.
  // The status must survive in the text while the key must not.
  fake.reply("POST", "/v1/chat/completions", 401,
             std::string(R"({"error":"Incorrect API key provided: )") + KEY + "\"}");
  LLMResponse reply = openai->generate("x");
  EXPECT_EQ(reply.content.rfind("[OpenAI API error: ", 0), 0u);
  EXPECT_NE(reply.content.find("401"), std::string::npos) << reply.content;
  EXPECT_EQ(reply.content.find(KEY), std::string::npos) << reply.content;
  EXPECT_FALSE(log.contains(KEY));
  EXPECT_EQ(openai->config.to_string().find(KEY), std::string::npos);
}

TEST_F(RemoteProviders, OverlappingAgenerateCallsEachSendTheirRequest) {
  auto groq = make<GroqBackend>(config("groq", "/openai/v1"));
  fake.always("POST", "/openai/v1/chat/completions", reply_of(200, completion("parallel")));
  // All futures are collected before groq goes out of scope, because the pending calls still use
  // it. Spacing waits only move the manual clock, so the eight calls cause no real delay.
  std::vector<std::future<LLMResponse>> pending;
  for (int i = 0; i < 8; ++i) pending.push_back(groq->agenerate("p" + std::to_string(i)));
  for (auto& reply : pending) EXPECT_EQ(reply.get().content, "parallel");
  EXPECT_EQ(fake.count(), 8u);
  EXPECT_GT(groq->last_call_time(), 0.0);
}

// ---- OpenAI and Mistral -------------------------------------------------------------------------

TEST_F(RemoteProviders, OpenAIAndMistralBodiesAndSingleAttempt) {
  auto openai = make<OpenAIBackend>(config("openai", "/v1"));
  auto mistral = make<MistralBackend>(config("mistral", "/v1"));
  EXPECT_EQ(openai->model, "gpt-4o");
  EXPECT_EQ(mistral->model, "mistral-large-latest");
  // Both backends have the same base path, so one scripted reply serves them both. The null finish
  // leaves finish_reason out of it.
  fake.always("POST", "/v1/chat/completions", reply_of(200, completion("fine", true, nullptr)));

  LLMResponse reply = openai->generate("P", std::nullopt, 0, 0.0);
  EXPECT_EQ(reply.provider, "openai");
  EXPECT_EQ(reply.tokens_used, 12);
  EXPECT_EQ(reply.finish_reason, std::nullopt);
  EXPECT_EQ(last_body().dump(), R"({"model":"gpt-4o","messages":[{"role":"user","content":"P"}],"temperature":0.7,)"
                                R"("max_tokens":2000})");
  // Mistral's generate body ends with top_p, as Groq's does, while OpenAI's above has none.
  mistral->generate("P", std::string("S"));
  EXPECT_EQ(last_body().dump(), R"({"model":"mistral-large-latest","messages":[{"role":"system","content":"S"},)"
                                R"({"role":"user","content":"P"}],"temperature":0.7,"max_tokens":2000,"top_p":0.95})");

  // The one-time failure stands in front of the lasting 200, so a retry would succeed. Both the
  // error text and the count of 1 show that OpenAI's generate makes a single attempt.
  for (int status : {429, 500}) {
    fake.clear_requests();
    fake.reply("POST", "/v1/chat/completions", status, "{}");
    LLMResponse failed = openai->generate("P");
    EXPECT_EQ(failed.content.rfind("[OpenAI API error: ", 0), 0u) << failed.content;
    EXPECT_EQ(failed.content.back(), ']');
    EXPECT_EQ(fake.count(), 1u);
  }
  // A 200 reply without choices has no answer to read and ends as error text too.
  fake.reply("POST", "/v1/chat/completions", 200, R"({"id":"x"})");
  EXPECT_EQ(mistral->generate("P").content.rfind("[Mistral API error: ", 0), 0u);
}

TEST_F(RemoteProviders, MistralChatAndOpenAIFoldedChat) {
  auto openai = make<OpenAIBackend>(config("openai", "/v1"));
  auto mistral = make<MistralBackend>(config("mistral", "/v1"));
  fake.always("POST", "/v1/chat/completions", reply_of(200, completion("fine")));
  Messages history = {Json::object({{"role", "system"}, {"content", "S"}}),
                      Json::object({{"role", "user"}, {"content", "U"}, {"name", "n"}})};

  // Mistral's chat keeps explicit zeros, where generate would put in 0.7 and 2000. Usage isn't
  // copied to tokens_used but can still be read from raw_response.
  LLMResponse reply = mistral->chat(history, Json::object({{"temperature", 0.0}, {"max_tokens", 0}}));
  EXPECT_EQ(reply.tokens_used, std::nullopt);
  EXPECT_EQ(reply.finish_reason, std::nullopt);
  ASSERT_TRUE(reply.raw_response);
  EXPECT_EQ((*reply.raw_response)["usage"]["total_tokens"], 12);
  Json body = last_body();
  EXPECT_EQ(body["messages"][1]["name"], "n") << "entries are sent unchanged";
  EXPECT_EQ(body["temperature"], 0.0);
  EXPECT_EQ(body["max_tokens"], 0);
  EXPECT_FALSE(body.contains("top_p"));

  // OpenAI's chat doesn't forward the list as it is: the system text stays a message of its own,
  // and the user turn is rewritten with its role as a label, so "U" becomes "User: U" and the name
  // is lost.
  openai->chat(history);
  EXPECT_EQ(last_body()["messages"],
            Json::parse(R"([{"role":"system","content":"S"},{"role":"user","content":"User: U"}])"));
}

// A reasoning model's answer as Mistral documents it: the content is a list of chunks, the
// thinking first (its own list of text chunks), then the answer's text chunks.
const char* kMagistralReply = R"({"id":"cmpl-7","object":"chat.completion","created":1750000000,
 "model":"magistral-medium-2506","choices":[{"index":0,"message":{"role":"assistant","tool_calls":null,
 "content":[{"type":"thinking","thinking":[{"type":"text","text":"The user wants the capital."}]},
            {"type":"text","text":"Paris is the capital"},{"type":"text","text":" of France."}]},
 "finish_reason":"stop"}],"usage":{"prompt_tokens":10,"total_tokens":60,"completion_tokens":50}})";

// A refusal as OpenAI documents it: null content beside the refusal's text.
const char* kOpenAIRefusal = R"({"id":"chatcmpl-9","object":"chat.completion","created":1723000000,
 "model":"gpt-4o-2024-08-06","choices":[{"index":0,"message":{"role":"assistant","content":null,
 "refusal":"I'm sorry, I can't assist with that request."},"logprobs":null,"finish_reason":"stop"}],
 "usage":{"prompt_tokens":81,"completion_tokens":11,"total_tokens":92}})";

TEST_F(RemoteProviders, ContentChunksAndRefusalsAreAnswers) {
  auto mistral = make<MistralBackend>(config("mistral", "/v1"));
  auto openai = make<OpenAIBackend>(config("openai", "/v1"));
  fake.always("POST", "/v1/chat/completions", reply_of(200, kMagistralReply));
  LLMResponse generated = mistral->generate("Capital of France?");
  // The thinking chunk is skipped and the two text chunks are joined without a separator; the
  // space comes from the second chunk. The token count is the total of 60, not the 50 completion
  // tokens.
  EXPECT_EQ(generated.content, "Paris is the capital of France.");
  EXPECT_EQ(generated.tokens_used, 60);
  EXPECT_EQ(mistral->chat({Json::object({{"role", "user"}, {"content", "Q"}})}).content,
            "Paris is the capital of France.");

  // A new call to always replaces the lasting reply for the same path. With null content the
  // refusal text becomes the answer, and the reply keeps its finish reason like an ordinary one.
  fake.always("POST", "/v1/chat/completions", reply_of(200, kOpenAIRefusal));
  LLMResponse refused = openai->generate("P");
  EXPECT_EQ(refused.content, "I'm sorry, I can't assist with that request.");
  EXPECT_EQ(refused.finish_reason, "stop");
  EXPECT_EQ(refused.provider, "openai");

  // Null content without a refusal is still a reply without an answer.
  fake.always("POST", "/v1/chat/completions",
              reply_of(200, R"({"choices":[{"message":{"role":"assistant","content":null}}]})"));
  EXPECT_EQ(openai->generate("P").content.rfind("[OpenAI API error: ", 0), 0u);
}

// ---- Claude -------------------------------------------------------------------------------------

TEST_F(RemoteProviders, ClaudeGenerateSpeaksMessagesApi) {
  auto claude = make<ClaudeBackend>(config("claude", "/v1"));
  EXPECT_EQ(claude->model, "claude-3-5-sonnet-20241022");
  // The tool_use block has no text and is skipped, which leaves "X" and "Y" to be joined. With no
  // output_tokens in usage, tokens_used is just the 12 input tokens.
  Json reply = Json::parse(R"({"content":[{"type":"text","text":"X"},{"type":"tool_use","id":"t"},
      {"type":"text","text":"Y"}],"usage":{"input_tokens":12},"stop_reason":"end_turn"})");
  fake.reply("POST", "/v1/messages", 200, reply.dump());

  LLMResponse answer = claude->generate("P", std::nullopt, 0, 0.0);
  EXPECT_EQ(answer.content, "XY");
  EXPECT_EQ(answer.provider, "claude");
  EXPECT_EQ(answer.tokens_used, 12);
  EXPECT_EQ(answer.finish_reason, "end_turn");
  const auto request = fake.requests().back();
  // The key travels in x-api-key, and the Authorization header the other backends send must be
  // absent.
  EXPECT_EQ(request.header("x-api-key"), KEY);
  EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(request.header("Authorization"), std::nullopt);
  EXPECT_EQ(request.body, R"({"model":"claude-3-5-sonnet-20241022","max_tokens":2000,)"
                          R"("messages":[{"role":"user","content":"P"}],"temperature":0.7})");

  // Missing content, usage and stop_reason give an empty answer with 0 tokens, not an error text.
  // The OpenAI-style backends treat a reply without choices as a failure.
  fake.reply("POST", "/v1/messages", 200, R"({"id":"m"})");
  LLMResponse bare = claude->generate("P", std::string("S"));
  EXPECT_EQ(bare.content, "");
  EXPECT_EQ(bare.tokens_used, 0);
  EXPECT_EQ(bare.finish_reason, std::nullopt);
  // The system text is a top-level field here, not an entry in messages.
  EXPECT_EQ(last_body().dump(), R"({"model":"claude-3-5-sonnet-20241022","max_tokens":2000,)"
                                R"("messages":[{"role":"user","content":"P"}],"system":"S","temperature":0.7})");

  // The count of 2 is one request from generate and one from chat, so neither of them retries,
  // even on 429.
  for (int status : {401, 429, 529}) {
    fake.clear_requests();
    fake.reply("POST", "/v1/messages", status, "{}");
    EXPECT_EQ(claude->generate("P").content.rfind("[Claude API error: ", 0), 0u);
    EXPECT_EQ(
        claude->chat({Json::object({{"role", "user"}, {"content", "U"}})}).content.rfind("[Claude chat error: ", 0),
        0u);
    EXPECT_EQ(fake.count(), 2u);
  }
}

TEST_F(RemoteProviders, ClaudeChatSplitsSystemFromHistory) {
  auto claude = make<ClaudeBackend>(config("claude", "/v1"));
  fake.always(
      "POST", "/v1/messages",
      reply_of(
          200,
          R"({"content":[{"type":"text","text":"A"}],"usage":{"input_tokens":1,"output_tokens":2},"stop_reason":"end_turn"})"));
  // Four entries become two messages: the system entries leave the list, and the later "S2"
  // replaces "S1". The messages are rebuilt from role and content, so "extra" disappears.
  Messages history = {Json::object({{"role", "system"}, {"content", "S1"}}),
                      Json::object({{"role", "user"}, {"content", "U"}, {"extra", "dropped"}}),
                      Json::object({{"role", "system"}, {"content", "S2"}}),
                      Json::object({{"role", "assistant"}, {"content", "A"}})};
  // max_tokens is taken from the options, while the temperature given here doesn't appear in the
  // body.
  LLMResponse reply = claude->chat(history, Json::object({{"temperature", 0.2}, {"max_tokens", 64}}));
  EXPECT_EQ(reply.content, "A");
  EXPECT_EQ(reply.tokens_used, std::nullopt);
  EXPECT_EQ(reply.finish_reason, std::nullopt);
  EXPECT_EQ(last_body().dump(), R"({"model":"claude-3-5-sonnet-20241022","max_tokens":64,"messages":[)"
                                R"({"role":"user","content":"U"},{"role":"assistant","content":"A"}],"system":"S2"})");

  fake.clear_requests();
  // An entry without a role raises an exception to the caller, in contrast to a failed request,
  // which becomes text in the reply.
  EXPECT_THROW(claude->chat({Json::object({{"content", "no role"}})}), std::exception);
  EXPECT_EQ(fake.count(), 0u) << "a malformed history is refused before sending";
}

}  // namespace
}  // namespace velmora::sdk::llm
