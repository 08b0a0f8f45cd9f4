/*
 * Runs pipelines of named steps and checks how the value of one step becomes the input text of the
 * next. A step can be a data source, an agent or a function, and a function may answer at once or
 * through a future. The fixture's recording helper makes function steps that log their input and
 * return a fixed value, so the logged inputs show the text as it travels. Steps run in the order
 * they were added, and one that fails or yields nothing leaves the text as it was for its
 * successor.
 */
#include "velmora/sdk/agents/extractor.h"
#include "velmora/orchestrators/pipeline.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace velmora::orchestrators {
namespace {

using namespace testing;

struct FakeSource : sdk::sources::DataSource {
  std::string source_name() const override { return "fake"; }
  std::vector<SourceResult> search(const std::string& query, std::optional<int> max_results,
                                   const sdk::sources::Options&) override {
    queries.push_back(query);
    // The limit is kept as an optional, so a test can tell a search without a limit from one with
    // a number.
    limits.push_back(max_results);
    return results;
  }
  std::optional<SourceResult> fetch(const std::string&, const sdk::sources::Options&) override { return std::nullopt; }
  bool is_available() override { return true; }
  std::vector<SourceResult> results;
  std::vector<std::string> queries;
  std::vector<std::optional<int>> limits;
};

SourceResult paper(const std::string& title, const std::string& content) {
  return SourceResult{.title = title, .content = content, .url = "", .source = "fake", .authors = {}, .date = {}};
}

struct PipelineTest : ::testing::Test {
  EventRecorder events;
  // The recorder is declared first because members are built in declaration order and this
  // initializer already takes its callback.
  PipelineOrchestrator pipeline{mock_backend(), {}, std::nullopt, OrchestratorOptions{.on_event = events.callback()}};
  std::vector<std::string> inputs;

  // The answer is copied into the step, so the same value is returned on every run. Inputs of all
  // recording steps go into one shared list, in running order.
  StepFunction recording(StepValue answer) {
    return [this, answer](const std::string& input, ResearchContext&) -> StepReturn {
      inputs.push_back(input);
      return answer;
    };
  }
};

TEST_F(PipelineTest, StepsPassTheirTextOn) {
  auto source = std::make_shared<FakeSource>();
  source->results = {paper("T1", "C1"), paper("T2", "C2")};
  pipeline.add_step("fetch", source);
  pipeline.add_step("analyze", recording(StepValue(Json{{"summary", "short"}})));
  // Each kind of item has its own text: a finding gives its statement, a paper its content and a
  // string itself. An object gives "statement" first, then "content", and is written out whole
  // when it has neither, as with {"x": 1}.
  pipeline.add_step("extract",
                    recording(StepValue(StepList{make_finding("found it"), paper("P", "paper text"),
                                                 Json{{"content", "only content"}}, Json{{"x", 1}}, Json("plain"),
                                                 Json{{"statement", "s"}, {"content", "c"}}})));
  pipeline.add_step("last", recording(StepValue()));
  pipeline.add_step("after", recording(StepValue(Json(3))));

  // An empty text counts as none given, so the first step receives the goal in full. Only the
  // starting message cuts it to 100 characters.
  const OrchestratorResult result = pipeline.run(std::string(150, 'g'), std::string(""));

  EXPECT_EQ(source->queries, std::vector<std::string>{std::string(150, 'g')});
  EXPECT_EQ(source->limits, std::vector<std::optional<int>>{5});
  // Five steps ran but four inputs were logged, because the source keeps its own list of queries.
  ASSERT_EQ(inputs.size(), 4u);
  EXPECT_EQ(inputs[0], "Title: T1\nContent: C1\n\nTitle: T2\nContent: C2");
  EXPECT_EQ(inputs[1], "{\"summary\": \"short\"}");
  EXPECT_EQ(inputs[2], "- found it\n- paper text\n- only content\n- {\"x\": 1}\n- plain\n- s");
  EXPECT_EQ(inputs[3], inputs[2]);  // nothing passes the input on
  EXPECT_EQ(events.messages(),
            (std::vector<std::string>{"Starting pipeline: " + std::string(100, 'g') + "...", "Step 1/5: fetch",
                                      "Step 2/5: analyze", "Step 3/5: extract", "Step 4/5: last", "Step 5/5: after",
                                      "Pipeline complete: 0 findings"}));
  EXPECT_EQ(result.iterations, 5);
  EXPECT_TRUE(result.success);
  // No score was recorded in the context, and the pipeline then reports 0.5.
  EXPECT_EQ(result.quality_score, 0.5);
  EXPECT_EQ(result.metadata["steps"], Json({"fetch", "analyze", "extract", "last", "after"}));
  EXPECT_EQ(result.metadata["step_results"]["analyze"], (Json{{"summary", "short"}}));
  // A step without a value is still listed in the results, as null, even though its input was
  // passed on.
  EXPECT_TRUE(result.metadata["step_results"]["last"].is_null());
  EXPECT_EQ(result.metadata["step_results"]["after"], 3);
}

TEST_F(PipelineTest, FailingStepsArePassedOver) {
  // A search without results yields an empty text, which counts as a real value and replaces the
  // goal for the steps that follow.
  auto empty_source = std::make_shared<FakeSource>();
  pipeline.add_step("search", empty_source);
  pipeline.add_step(
      "broken", [](const std::string&, ResearchContext&) -> StepReturn { throw std::runtime_error("parser gave up"); });
  // An empty processor is accepted when the step is added and fails only when it is run, where its
  // kind is reported as "none".
  pipeline.add_step("nothing", StepProcessor{});
  pipeline.add_step("next", recording(StepValue("done")));
  const OrchestratorResult result = pipeline.run("goal");
  EXPECT_EQ(inputs, std::vector<std::string>{""});  // the empty search text, not the goal
  const auto errors = events.of_type("error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].message, "Step broken failed: parser gave up");
  EXPECT_EQ(errors[1].message, "Step nothing failed: Unknown processor type for step nothing: none");
  // Failed steps do not make the run fail. They are reported as error events and have no entry in
  // the results, unlike a step that returned nothing.
  EXPECT_TRUE(result.success);
  EXPECT_FALSE(result.metadata["step_results"].contains("broken"));
  EXPECT_EQ(result.metadata["step_results"]["search"], "");
}

TEST_F(PipelineTest, PendingValuesAreAwaitedAndLaterNamesWin) {
  pipeline.add_step("same", [](const std::string&, ResearchContext&) -> StepReturn {
    // A deferred task runs only when someone waits for it, so the next step can see "later text"
    // only if the pipeline waits for the future before moving on.
    return std::async(std::launch::deferred, [] { return StepValue("later text"); });
  });
  pipeline.add_step("same", recording(StepValue("second")));
  const OrchestratorResult result = pipeline.run("goal");
  EXPECT_EQ(inputs, std::vector<std::string>{"later text"});
  // The list of steps keeps both entries, but results are keyed by name, so the second value
  // replaces the first.
  EXPECT_EQ(result.metadata["steps"], Json({"same", "same"}));
  EXPECT_EQ(result.metadata["step_results"], (Json{{"same", "second"}}));
}

TEST_F(PipelineTest, AgentsAddToTheContextAndTheQualityIsTheAverage) {
  // The system's extractor over the canned backend adds its findings to the run's context.
  auto extractor = std::make_shared<sdk::agents::ExtractorAgent>(mock_backend(), nullptr);
  pipeline.add_step("extract", extractor);
  auto context = std::make_shared<ResearchContext>("goal");
  // Scores already in the given context count: (0.7 + 0.74) / 2 is 0.72. The comparison allows a
  // tiny difference because the average is a floating-point sum.
  context->add_quality_score(0.7);
  context->add_quality_score(0.74);
  const OrchestratorResult result = pipeline.run("Which findings support ageing?", std::nullopt, context);
  EXPECT_EQ(result.findings.size(), context->findings_buffer.size());
  EXPECT_FALSE(result.findings.empty());
  EXPECT_NEAR(result.quality_score, 0.72, 1e-12);
  EXPECT_EQ(context->current_node->content, "Which findings support ageing?");

  PipelineOrchestrator empty(mock_backend());
  const OrchestratorResult none = empty.run("goal");
  EXPECT_EQ(none.iterations, 0);
  // Without steps the results are an empty object and not null, so callers can look up names
  // without a special case.
  EXPECT_EQ(none.metadata["step_results"], Json::object());
}

}  // namespace
}  // namespace velmora::orchestrators
