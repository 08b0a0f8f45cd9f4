// The orchestrator contract: settings, events, the base stop test and the result record.
#include "velmora/orchestrators/base.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace velmora::orchestrators {
namespace {

using namespace testing;

// The smallest orchestrator: the base frame and nothing else.
struct PlainOrchestrator : BaseOrchestrator {
  using BaseOrchestrator::BaseOrchestrator;
  // The text argument is ignored, and the context is moved on because it is not used again here.
  // It may be null: tests pass nullptr and then dereference orchestrator.context, so _begin_run
  // has to leave a context in place before _result_frame builds the record.
  OrchestratorResult run(const std::string& goal, const std::optional<std::string>&,
                         ResearchContextPtr given) override {
    _begin_run(goal, std::move(given));
    return _result_frame(goal);
  }
};

TEST(BaseOrchestrator, SettingsComeFromTheRecordAndTheNamedOptions) {
  // With no record given, the named options replace two defaults, while store_to_neo4j keeps its
  // default of true. No context exists until a run begins.
  PlainOrchestrator from_options(mock_backend(), std::nullopt,
                                 OrchestratorOptions{.max_iterations = 10, .quality_threshold = 0.7});
  EXPECT_EQ(from_options.config.max_iterations, 10);
  EXPECT_EQ(from_options.config.quality_threshold, 0.7);
  EXPECT_TRUE(from_options.config.store_to_neo4j);
  EXPECT_FALSE(from_options.context);

  // Options win field by field. quality_threshold is named in both, so 0.9 replaces 0.5, while
  // max_iterations is unset in the options and keeps the record's 2.
  PlainOrchestrator both(mock_backend(),
                         OrchestratorConfig{.max_iterations = 2, .quality_threshold = 0.5, .store_to_neo4j = false},
                         OrchestratorOptions{.quality_threshold = 0.9});
  EXPECT_EQ(both.config.max_iterations, 2);
  EXPECT_EQ(both.config.quality_threshold, 0.9);
  EXPECT_FALSE(both.config.store_to_neo4j);
}

TEST(BaseOrchestrator, EmitSendsFlatMetadata) {
  EventRecorder events;
  PlainOrchestrator orchestrator(mock_backend(), std::nullopt, OrchestratorOptions{.on_event = events.callback()});
  orchestrator.emit("Phase 1: Analyzing...", "phase_started", {{"phase", "analyze"}, {"iteration", 2}});
  auto challenge = make_challenge("why?");
  // A "type" key in the metadata beats the type argument, so this event is "challenge_created" and
  // not "info". It therefore holds two entries, type and challenge, with no third for the
  // argument.
  orchestrator.emit("Critical question: why?", "info", {{"type", "challenge_created"}, {"challenge", challenge}});
  orchestrator.emit("plain");

  ASSERT_EQ(events.events.size(), 3u);
  const EventMetadata& first = events.events[0].metadata;
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(first.to_json(), (Json{{"type", "phase_started"}, {"phase", "analyze"}, {"iteration", 2}}));
  EXPECT_EQ(events.events[1].type(), "challenge_created");
  EXPECT_EQ(events.events[1].metadata.size(), 2u);
  EXPECT_EQ(events.events[1].metadata.challenge("challenge"), challenge);
  EXPECT_EQ(events.events[2].type(), "info");

  // Without a callback emit has to return quietly, since orchestrators emit whether or not anyone
  // listens.
  PlainOrchestrator silent(mock_backend());
  EXPECT_NO_THROW(silent.emit("nobody listens", "system"));
}

TEST(BaseOrchestrator, StopTestFollowsLimitAndQuality) {
  PlainOrchestrator orchestrator(mock_backend(), OrchestratorConfig{.max_iterations = 3, .quality_threshold = 0.6});
  EXPECT_FALSE(orchestrator._should_continue());  // no context yet
  orchestrator.run("goal", std::nullopt, nullptr);
  ResearchContext& context = *orchestrator.context;
  // Each score of 0.5 stays under the threshold of 0.6, so only the iteration limit of 3 can end
  // this loop.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(orchestrator._should_continue()) << i;
    context.next_iteration();
    context.add_quality_score(0.5);
  }
  EXPECT_FALSE(orchestrator._should_continue());
  EXPECT_EQ(context.iteration, 3);

  // Resetting the count rules out the limit, so the quality alone decides here. A score of 0.6
  // against a threshold of 0.6 stops the run, which makes the comparison inclusive.
  context.iteration = 0;
  context.add_quality_score(0.6);
  EXPECT_FALSE(orchestrator._should_continue());
  EXPECT_EQ(orchestrator._get_quality_score(), 0.6);

  PlainOrchestrator zero(mock_backend(), OrchestratorConfig{.max_iterations = 5, .quality_threshold = 0.0});
  zero.run("goal", std::nullopt, nullptr);
  EXPECT_FALSE(zero._should_continue());  // every quality reaches 0.0
}

TEST(BaseOrchestrator, ResultCopiesBuffersAndSharesTheTree) {
  PlainOrchestrator orchestrator(mock_backend());
  auto context = std::make_shared<ResearchContext>("goal");
  context->add_finding(make_finding("low", 0.2));
  context->add_finding(make_finding("high", 0.9));
  context->add_finding(make_finding("mid a", 0.5));
  context->add_finding(make_finding("mid b", 0.5));
  OrchestratorResult result = orchestrator.run("goal", std::nullopt, context);
  // This finding arrives after the result was made. The count stays at 4 because the result holds
  // its own list, while the tree below is the very same object.
  context->add_finding(make_finding("later"));
  EXPECT_EQ(result.findings.size(), 4u);
  EXPECT_EQ(result.tree, orchestrator.tree);
  EXPECT_EQ(result.tree->get_root(), context->current_node);
  EXPECT_EQ(context->current_node->node_type, sdk::structures::NodeType::ROOT_QUESTION);

  std::vector<std::string> top;
  // The order is by falling confidence, and equal values keep their insertion order: 0.9, then the
  // two at 0.5 as added. The fourth, at 0.2, falls outside the three asked for.
  for (const auto& f : result.get_top_findings(3)) top.push_back(f->statement);
  EXPECT_EQ(top, (std::vector<std::string>{"high", "mid a", "mid b"}));

  // Every run adds its root question to the one tree.
  orchestrator.run("second goal", std::nullopt, nullptr);
  EXPECT_EQ(orchestrator.tree->size(), 2u);
  EXPECT_EQ(orchestrator.context->current_node->content, "second goal");
}

}  // namespace
}  // namespace velmora::orchestrators
