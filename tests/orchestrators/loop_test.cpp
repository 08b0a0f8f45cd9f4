/*
 * Runs the refinement loop with scripted agents and checks when it stops, what it reports and
 * which text each pass works on. The fixture's build makes a fresh loop, puts fakes into its
 * analyzer, extractor and evaluator slots, and sets a refiner that counts its calls and adds a
 * plus sign to the text. The scripted qualities then steer the loop, while the recorder collects
 * its events. A test has to call build before it uses the fixture's loop or its raw pointers,
 * which refer to fakes owned by the current loop.
 */
#include "velmora/orchestrators/loop.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace velmora::orchestrators {
namespace {

using namespace testing;

struct ClarifyingAnalyzer : AnalyzerRole {
  Json analyze(const std::string& data, ResearchContext&) override {
    inputs.push_back(data);
    return analysis;
  }
  // An empty object stands for an analysis with nothing to clarify, and the extractor is expected
  // to receive it unchanged.
  Json analysis = Json::object();
  std::vector<std::string> inputs;
};

struct LoopTest : ::testing::Test {
  EventRecorder events;
  std::unique_ptr<LoopOrchestrator> loop;
  ClarifyingAnalyzer* analyzer = nullptr;
  FakeExtractor* extractor = nullptr;
  FakeEvaluator* evaluator = nullptr;
  int refinements = 0;

  // The order matters: the loop must exist before its slots can be filled, and the pointers of an
  // earlier build become invalid when the loop is replaced. The refinement counter is not reset
  // here, so a test that builds repeatedly resets it itself.
  void build(OrchestratorConfig config, std::vector<double> qualities) {
    events.clear();
    loop = std::make_unique<LoopOrchestrator>(mock_backend(), config, nullptr,
                                              OrchestratorOptions{.on_event = events.callback()});
    analyzer = install<ClarifyingAnalyzer>(loop->analyzer);
    extractor = install<FakeExtractor>(loop->extractor);
    extractor->per_call = 1;
    // This fake keeps its own threshold of 0.8. For a score of 0.7 under a loop threshold of 0.6
    // it answers "continue", yet the loop stops, so the score decides and not the evaluator's
    // verdict.
    evaluator = install<FakeEvaluator>(loop->evaluator);
    evaluator->qualities.assign(qualities.begin(), qualities.end());
    loop->set_refiner([this](const std::string& data, const LoopIterationResult&, ResearchContext&) {
      ++refinements;
      return data + "+";
    });
  }
};

TEST_F(LoopTest, StopsAtThresholdPlateauOrLimit) {
  struct Case {
    std::vector<double> qualities;
    double threshold;
    int max_iterations;
    int iterations;
    int refinements;
    std::string stop;  // the system line before the end line
  };
  // Small steps end a run: 0.50, 0.52, 0.54 stops at the third score, and 0.2, 0.6, 0.61, 0.62
  // stops only at the fourth, when the jump from 0.2 lies outside the last three. Steps of 0.2
  // never count as a plateau, so the last case runs to its limit. Threshold and plateau stop
  // before the refiner is called, giving one refinement fewer than iterations; at the limit the
  // refiner has also run after the last iteration, giving 3 and 3.
  const std::vector<Case> cases = {
      {{0.7}, 0.6, 10, 1, 0, "Quality threshold reached!"},
      {{0.3, 0.6}, 0.6, 10, 2, 1, "Quality threshold reached!"},
      {{0.50, 0.52, 0.54}, 0.6, 10, 3, 2, "Quality plateau detected, stopping"},
      {{0.2, 0.6, 0.61, 0.62}, 0.9, 10, 4, 3, "Quality plateau detected, stopping"},
      {{0.1, 0.3, 0.5, 0.7}, 0.9, 3, 3, 3, "Starting refinement loop: goal..."},
  };
  for (const auto& c : cases) {
    refinements = 0;
    build(OrchestratorConfig{.max_iterations = c.max_iterations, .quality_threshold = c.threshold}, c.qualities);
    const OrchestratorResult result = loop->run("goal");
    EXPECT_EQ(result.iterations, c.iterations) << c.qualities.size();
    EXPECT_EQ(refinements, c.refinements) << c.qualities.size();
    const auto system = events.of_type("system");
    // The last system event is the closing line, so the one before it tells why the loop stopped.
    // Reaching the limit emits no reason, which leaves the starting line in that place.
    EXPECT_EQ(system[system.size() - 2].message, c.stop) << c.qualities.size();
    EXPECT_EQ(result.metadata["quality_history"].size(), static_cast<std::size_t>(c.iterations));
    EXPECT_EQ(result.metadata["converged"], result.success);
  }
}

TEST_F(LoopTest, EventsOfARun) {
  // The score is rounded for display only: 0.856 is shown as 86% while the result keeps 0.856. The
  // goal of 150 characters is cut to 100 in the starting line.
  build(OrchestratorConfig{.max_iterations = 5, .quality_threshold = 0.8}, {0.856});
  const OrchestratorResult result = loop->run(std::string(150, 'g'));
  EXPECT_EQ(events.messages(),
            (std::vector<std::string>{"Starting refinement loop: " + std::string(100, 'g') + "...",
                                      "=== Iteration 1 ===", "Analyzing...", "Extracting findings...",
                                      "Evaluating quality...", "Iteration 1 quality: 86%", "Quality threshold reached!",
                                      "Loop complete: 1 iterations, 86% quality"}));
  EXPECT_EQ(events.trail(), (std::vector<std::string>{"system", "progress", "progress", "progress", "progress",
                                                      "progress", "system", "system"}));
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.quality_score, 0.856);
  EXPECT_EQ(result.findings.size(), 1u);
  EXPECT_EQ(extractor->analyses.at(0), Json::object());
}

TEST_F(LoopTest, NoIterationWhenTheBaseTestFailsAtOnce) {
  // A limit of 0 fails the stop test before the first pass, so the scripted 0.9 is never read and
  // the quality stays at 0.0.
  build(OrchestratorConfig{.max_iterations = 0, .quality_threshold = 0.6}, {0.9});
  const OrchestratorResult result = loop->run("goal", std::string(""));
  EXPECT_EQ(result.iterations, 0);
  EXPECT_EQ(result.quality_score, 0.0);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(events.messages().back(), "Loop complete: 0 iterations, 0% quality");
  EXPECT_EQ(evaluator->calls, 0);
}

TEST_F(LoopTest, GivenContextKeepsItsCountButTheLoopCountsAfresh) {
  build(OrchestratorConfig{.max_iterations = 3, .quality_threshold = 0.9}, {0.1, 0.5});
  auto context = std::make_shared<ResearchContext>("goal");
  // The context has already used one of the three iterations, so two remain. The result counts the
  // 2 of this run, while the context moves from 1 to 3.
  context->iteration = 1;
  const OrchestratorResult result = loop->run("goal", std::string("start"), context);
  EXPECT_EQ(result.iterations, 2);
  EXPECT_EQ(context->iteration, 3);
  // Given data replaces the goal as the first input, and the second pass sees the refined text.
  EXPECT_EQ(analyzer->inputs, (std::vector<std::string>{"start", "start+"}));
  EXPECT_EQ(loop->context, context);
  EXPECT_EQ(context->current_node, loop->tree->get_root());
}

TEST_F(LoopTest, DefaultRefinerAppendsWhatWasLearned) {
  LoopOrchestrator plain(mock_backend());
  ResearchContext ctx("goal");
  LoopIterationResult nothing;
  // With no clarifications, findings or challenges the text comes back unchanged, without empty
  // headings.
  EXPECT_EQ(plain._default_refiner("data", nothing, ctx), "data");

  LoopIterationResult clarified;
  clarified.analysis = Json{{"clarifications", Json::array({"c1", "c2", "c3", "c4"})}};
  // Clarifications are cut to three, so "c4" is dropped. The additional blank line marks the place
  // of the missing findings section.
  EXPECT_EQ(plain._default_refiner("data", clarified, ctx), "data\n\n\nAreas needing clarification:\n- c1\n- c2\n- c3");

  // A finding at 0.69 is left out and those at 0.7 are kept. Of the seven strong ones the last
  // five appear, 2 to 6, whereas challenges are taken from the front, 0 to 2.
  ctx.add_finding(make_finding("weak", 0.69));
  for (int i = 0; i < 7; ++i) ctx.add_finding(make_finding("strong " + std::to_string(i), 0.7));
  for (int i = 0; i < 5; ++i) ctx.add_challenge(make_challenge("open " + std::to_string(i)));
  EXPECT_EQ(plain._default_refiner("data", clarified, ctx),
            "data\n\nKey findings so far:\n- strong 2\n- strong 3\n- strong 4\n- strong 5\n- strong 6\n\n"
            "Areas needing clarification:\n- c1\n- c2\n- c3\n\nOpen challenges:\n- open 0\n- open 1\n- open 2");
}

}  // namespace
}  // namespace velmora::orchestrators
