// What a canned reply costs: the mock backend stands in for a model on the research run's main
// road, so its generate must stay far below the cost of anything it replaces.
#include <benchmark/benchmark.h>

#include "velmora/sdk/llm/mock.h"

namespace {

using velmora::sdk::llm::MockLLMBackend;

// A prompt of the size the research agents send: a task line and a few hundred words of context.
std::string agent_prompt() {
  std::string prompt = "Extract ALL findings from the research below and answer in JSON.\n\n";
  for (int i = 0; i < 40; ++i) {
    prompt += "Paragraph " + std::to_string(i) +
              ": Delivery of therapeutic agents to neural tissue remains the main obstacle. ";
  }
  return prompt;
}

void BM_MockGenerateCanned(benchmark::State& state) {
  MockLLMBackend mock;
  const std::string prompt = agent_prompt();
  for (auto _ : state) benchmark::DoNotOptimize(mock.generate(prompt));
}
BENCHMARK(BM_MockGenerateCanned)->Unit(benchmark::kMicrosecond);

void BM_MockGenerateDefaultNotice(benchmark::State& state) {
  MockLLMBackend mock;
  for (auto _ : state) benchmark::DoNotOptimize(mock.generate("Say something."));
}
BENCHMARK(BM_MockGenerateDefaultNotice)->Unit(benchmark::kMicrosecond);

void BM_MockGenerateKeywordResponse(benchmark::State& state) {
  MockLLMBackend mock;
  for (int i = 0; i < 20; ++i) mock.add_response("keyword" + std::to_string(i), "reply");
  const std::string prompt = agent_prompt() + " keyword19";
  for (auto _ : state) benchmark::DoNotOptimize(mock.generate(prompt));
}
BENCHMARK(BM_MockGenerateKeywordResponse)->Unit(benchmark::kMicrosecond);

void BM_MockChat(benchmark::State& state) {
  MockLLMBackend mock;
  velmora::sdk::llm::Messages history = {
      {{"role", "system"}, {"content", "You are a research assistant."}},
      {{"role", "user"}, {"content", agent_prompt()}},
  };
  for (auto _ : state) benchmark::DoNotOptimize(mock.chat(history));
}
BENCHMARK(BM_MockChat)->Unit(benchmark::kMicrosecond);

void BM_MockAgenerate(benchmark::State& state) {
  MockLLMBackend mock;
  const std::string prompt = agent_prompt();
  for (auto _ : state) benchmark::DoNotOptimize(mock.agenerate(prompt).get());
}
BENCHMARK(BM_MockAgenerate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
