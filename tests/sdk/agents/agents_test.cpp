/*
 * Checks the agents singly and as a chain over fake backends, without any network. A scripted
 * backend plays chosen replies and keeps the prompts, which shows how an agent builds its prompt
 * and reads the answer. The canned mock backend then drives the agents in sequence: the analysis
 * is handed to the extraction, and a shared ResearchContext gathers findings, scores and
 * hypotheses. The calls must keep that order, since later agents work on what earlier ones left in
 * the context.
 */
#include "velmora/sdk/agents/agents.h"

#include <type_traits>

#include <gtest/gtest.h>

#include "agent_fixtures.h"
#include "velmora/sdk/llm/mock.h"

namespace velmora::sdk::agents {
namespace {

using structures::ResearchContext;
using testing::EventRecorder;
using testing::ScriptedBackend;

// Checked at compile time: an agent that loses the common base stops the build instead of failing
// a test.
static_assert(std::is_base_of_v<BaseSwarmAgent, AnalyzerAgent>);
static_assert(std::is_base_of_v<BaseSwarmAgent, ExtractorAgent>);
static_assert(std::is_base_of_v<BaseSwarmAgent, FindingElaboratorAgent>);
static_assert(std::is_base_of_v<BaseSwarmAgent, EvaluatorAgent>);
static_assert(std::is_base_of_v<BaseSwarmAgent, ChallengerAgent>);
static_assert(std::is_base_of_v<BaseSwarmAgent, HypothesisAgent>);
static_assert(std::is_base_of_v<BaseSwarmAgent, HypothesisExpanderAgent>);

TEST(AnalyzerAgent, ReturnsTheReplyMappingAlways) {
  auto backend = std::make_shared<ScriptedBackend>();
  EventRecorder recorder;
  AnalyzerAgent agent(backend, recorder.callback());
  ResearchContext context("Deliver genes to neurons");

  // The object is found behind the leading "Analysis:", which is not part of the JSON.
  backend->reply(R"(Analysis: {"assertions": ["a"], "clarifications": ["c"], "quality": 0.6})");
  Json analysis = agent.analyze(std::string(2500, 'd'), &context);
  EXPECT_EQ(analysis["assertions"], Json::array({"a"}));
  EXPECT_EQ(analysis["clarifications"], Json::array({"c"}));
  const std::string& p = backend->last_prompt();
  // Of the 2500 characters given, exactly 2000 reach the prompt: the blank line directly after
  // them would not match if the cut came later.
  EXPECT_NE(p.find("INPUT:\n" + std::string(2000, 'd') + "\n\nRESEARCH GOAL: Deliver genes to neurons\n"),
            std::string::npos);
  EXPECT_NE(p.find("Output as JSON:\n{\n    \"assertions\""), std::string::npos);
  // Doubled braces in the template must have become single ones, or the model would be shown a
  // malformed example.
  EXPECT_EQ(p.find("{{"), std::string::npos);

  // Error text in brackets looks like an array but doesn't parse, so the caller gets an empty
  // object, not an exception. The call also omits the context, which puts "Not specified" in place
  // of the goal.
  backend->reply("[Groq API error: 503]");
  EXPECT_EQ(agent.analyze("data"), Json::object());
  EXPECT_NE(backend->last_prompt().find("RESEARCH GOAL: Not specified\n"), std::string::npos);
  EXPECT_TRUE(recorder.events.empty());
  // The scripted replies are used up, so the backend's fallback text without JSON is answered
  // here, and process() still yields the Json alternative.
  EXPECT_TRUE(std::holds_alternative<Json>(agent.process("data", &context)));
}

TEST(AgentsWithMockBackend, TheAnalysisGuidesTheExtraction) {
  auto mock = std::make_shared<llm::MockLLMBackend>();
  EventRecorder recorder;
  AnalyzerAgent analyzer(mock, recorder.callback());
  ExtractorAgent extractor(mock, recorder.callback());
  ResearchContext context("Gene therapy delivery");

  Json analysis = analyzer.analyze("Gene therapy vectors reach neural tissue.", &context);
  ASSERT_TRUE(analysis.contains("assertions"));
  // These three assertions are the hints expected in the extraction prompt further down.
  EXPECT_EQ(analysis["assertions"].size(), 3u);
  EXPECT_EQ(analysis["clarifications"][0], "Optimal dosing regimen unclear");

  // A backend that records what the mock was asked, and answers as the mock does.
  struct Recording : llm::MockLLMBackend {
    std::vector<std::string> prompts;
    llm::LLMResponse generate(const std::string& prompt, const std::optional<std::string>& system,
                              std::optional<int> max_tokens, std::optional<double> temperature,
                              const llm::Options& options) override {
      // Records the prompt first and then delegates, so the extractor gets the same canned answer
      // as from the plain mock.
      prompts.push_back(prompt);
      return MockLLMBackend::generate(prompt, system, max_tokens, temperature, options);
    }
  };
  auto recording = std::make_shared<Recording>();
  ExtractorAgent watched(recording);
  auto findings = watched.extract("Gene therapy vectors reach neural tissue.", &context, analysis);
  EXPECT_EQ(findings.size(), 3u);
  // The hints are written as a list in single quotes, not as JSON. The line ends right after the
  // third assertion, so the clarifications are not among them.
  EXPECT_NE(
      recording->prompts[0].find("\nAnalysis hints: ['The approach shows promise for treating genetic disorders', "
                                 "'Current delivery methods have significant limitations', "
                                 "'Safety profile needs further investigation']\n"),
      std::string::npos);
}

// The generation agents of one normal iteration, in the swarm's order, on the canned backend:
// what a mock research run gets from each.
TEST(AgentsWithMockBackend, ANormalIterationOnTheCannedBackend) {
  auto mock = std::make_shared<llm::MockLLMBackend>();
  EventRecorder recorder;
  auto on_event = recorder.callback();
  AnalyzerAgent analyzer(mock, on_event);
  ExtractorAgent extractor(mock, on_event);
  FindingElaboratorAgent elaborator(mock, on_event);
  ChallengerAgent challenger(mock, on_event);
  EvaluatorAgent evaluator(mock, on_event, 0.7);
  HypothesisAgent hypothesizer(mock, on_event);
  HypothesisExpanderAgent expander(mock, on_event);
  // One context is passed through the whole chain. The test adds nothing to its buffers, so the
  // sizes checked at the end come from the agents alone.
  ResearchContext context("Gene therapy delivery");
  const std::string input = "Gene therapy delivery";

  Json analysis = analyzer.analyze(input, &context);
  auto findings = extractor.extract(input, &context, analysis);
  ASSERT_EQ(findings.size(), 3u);
  auto elaborated = elaborator.elaborate_all(findings, &context, 0.5, 10);
  EXPECT_EQ(elaborated.size(), 3u);
  EXPECT_EQ(elaborated[0]->explanation, std::nullopt);  // a finding list is no elaboration
  std::vector<FindingPtr> first_five(context.findings_buffer.begin(), context.findings_buffer.end());
  // The canned answer yields no challenges, which is an empty result and not an error.
  EXPECT_TRUE(challenger.challenge(first_five, &context).empty());
  Json evaluation = evaluator.evaluate(context);
  EXPECT_DOUBLE_EQ(evaluation["quality_score"].get<double>(), 0.5);
  EXPECT_EQ(evaluation["decision"], "continue");
  auto hypotheses = hypothesizer.generate(context);
  EXPECT_EQ(hypotheses.size(), 3u);
  for (const auto& h : hypotheses) expander.elaborate(h, &context);

  // Still three findings: elaborating and challenging them added no new entries to the buffer.
  EXPECT_EQ(context.findings_buffer.size(), 3u);
  EXPECT_EQ(context.hypotheses_buffer.size(), 3u);
  // The evaluator also stores its score in the context, besides returning it.
  EXPECT_EQ(context.quality_scores, std::vector<double>{0.5});
  std::size_t created = 0;
  for (const auto& type : recorder.types()) {
    // Each comparison result is added as 0 or 1, so this counts the events of both types.
    created += type == "finding_created" || type == "hypothesis_created";
  }
  // Three findings and three hypotheses, each announced once. Elaborating them must not announce
  // them again.
  EXPECT_EQ(created, 6u);
}

}  // namespace
}  // namespace velmora::sdk::agents
