// What a canned reply costs: the mock backend stands in for a model on the research run's main
// road, so its generate must stay far below the cost of anything it replaces.
//
// Each case runs against its anchor in the same run, rounds interleaved: the least any
// case-insensitive canned reply can do, which is to read the prompt once into a lower-cased copy
// and copy the reply's text out. `ratio` is the mock's time a call over the anchor's.
#include <benchmark/benchmark.h>

#include <array>
#include <functional>
#include <string>

#include "common/interleaved.h"
#include "velmora/sdk/llm/mock.h"

namespace {

using velmora::sdk::llm::MockLLMBackend;
namespace vb = velmora::bench;

constexpr int kRounds = 15;
constexpr int kCallsARound = 4000;

// A prompt of the size the research agents send: a task line and a few hundred words of context.
std::string agent_prompt() {
  std::string prompt = "Extract ALL findings from the research below and answer in JSON.\n\n";
  for (int i = 0; i < 40; ++i) {
    prompt += "Paragraph " + std::to_string(i) +
              ": Delivery of therapeutic agents to neural tissue remains the main obstacle. ";
  }
  return prompt;
}

// The anchor's call: the prompt lower-cased into a buffer of its size, the reply copied out.
void lower_and_copy(const std::string& prompt, const std::string& reply) {
  static const std::array<char, 256> lower = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return t;
  }();
  std::string lowered(prompt.size(), '\0');
  for (size_t i = 0; i < prompt.size(); ++i) lowered[i] = lower[static_cast<unsigned char>(prompt[i])];
  benchmark::DoNotOptimize(lowered.data());
  std::string copy = reply;
  benchmark::DoNotOptimize(copy.data());
  benchmark::ClobberMemory();
}

// `call` makes one reply to `prompt`, whose text is `reply`.
void against_anchor(benchmark::State& state, const std::string& prompt, const std::function<std::string()>& call) {
  const std::string reply = call();
  vb::Interleaved r;
  for (auto _ : state)
    r = vb::interleave(
        kRounds, [&] { return vb::seconds_a_call(kCallsARound, [&] { benchmark::DoNotOptimize(call()); }); },
        [&] { return vb::seconds_a_call(kCallsARound, [&] { lower_and_copy(prompt, reply); }); });
  vb::report(state, r, 1e6, "us");
}

void BM_MockGenerateCanned(benchmark::State& state) {
  MockLLMBackend mock;
  const std::string prompt = agent_prompt();
  against_anchor(state, prompt, [&] { return mock.generate(prompt).content; });
}

void BM_MockGenerateDefaultNotice(benchmark::State& state) {
  MockLLMBackend mock;
  const std::string prompt = "Say something.";
  against_anchor(state, prompt, [&] { return mock.generate(prompt).content; });
}

void BM_MockGenerateKeywordResponse(benchmark::State& state) {
  MockLLMBackend mock;
  for (int i = 0; i < 20; ++i) mock.add_response("keyword" + std::to_string(i), "reply");
  const std::string prompt = agent_prompt() + " keyword19";
  against_anchor(state, prompt, [&] { return mock.generate(prompt).content; });
}

void BM_MockChat(benchmark::State& state) {
  MockLLMBackend mock;
  const std::string prompt = agent_prompt();
  velmora::sdk::llm::Messages history = {
      {{"role", "system"}, {"content", "You are a research assistant."}},
      {{"role", "user"}, {"content", prompt}},
  };
  against_anchor(state, prompt, [&] { return mock.chat(history).content; });
}

// Through the shared worker pool: the anchor stays the same, so the ratio shows the hand-off.
void BM_MockAgenerate(benchmark::State& state) {
  MockLLMBackend mock;
  const std::string prompt = agent_prompt();
  against_anchor(state, prompt, [&] { return mock.agenerate(prompt).get().content; });
}

BENCHMARK(BM_MockGenerateCanned)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MockGenerateDefaultNotice)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MockGenerateKeywordResponse)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MockChat)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MockAgenerate)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
