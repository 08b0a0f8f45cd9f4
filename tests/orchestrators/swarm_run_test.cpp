// Whole swarm runs (normal iterations into focus mode, decomposition, and the three ways a run
// stops), the storage step and node processing.
#include "velmora/orchestrators/swarm.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes.h"

namespace velmora::orchestrators {
namespace {

using namespace testing;
using Trail = std::vector<std::string>;

// The run-level events and the mode changes, leaving out the phases' own detail.
Trail milestones(const EventRecorder& events) {
  static const std::vector<std::string> kept = {"iteration_started",
                                                "iteration_completed",
                                                "focus_mode_entered",
                                                "focus_challenge_selected",
                                                "challenge_needs_decomposition",
                                                "challenges_need_decomposition",
                                                "decomposition_iteration_started",
                                                "challenge_decomposed",
                                                "focus_mode_re_entered",
                                                "focus_mode_complete",
                                                "quality_threshold_reached"};
  Trail out;
  for (const auto& e : events.events) {
    const std::string type = e.type();
    if (type == "system") {
      out.push_back("system:" + e.message.substr(0, e.message.find(':')));
    } else if (std::find(kept.begin(), kept.end(), type) != kept.end()) {
      out.push_back(type);
    }
  }
  return out;
}

struct RunTest : ::testing::Test {
  EventRecorder events;
  std::shared_ptr<FakeNodeStore::Log> stored = std::make_shared<FakeNodeStore::Log>();
  std::unique_ptr<SwarmOrchestrator> swarm;
  SwarmFakes fakes{};

  void build(OrchestratorConfig config, SwarmSettings settings = {}) {
    swarm = std::make_unique<SwarmOrchestrator>(
        mock_backend(), config, std::move(settings),
        OrchestratorOptions{.on_event = events.callback(), .driver = &idle_driver(), .investigation_id = "inv12345"});
    fakes = install_fakes(*swarm);
    swarm->node_store_factory = fake_store_factory(stored);
  }
};

TEST_F(RunTest, NormalIterationsReachFocusModeDecomposeAndComplete) {
  build(OrchestratorConfig{.max_iterations = 12, .quality_threshold = 0.8}, SwarmSettings{.focus_retry_rounds = 1});
  // Iteration 1 finds 20 challenges and resolves all but two of them.
  fakes.challenge_extractor->per_call = 20;
  fakes.resolution_agent->script = [](const ChallengePtr& c) -> Json {
    const bool hard = c->statement == "challenge 0" || c->statement == "challenge 1";
    return Json{{"confidence", hard ? 0.2 : 0.9}, {"solution", "known"}};
  };
  fakes.challenge_specifier->per_call = 2;
  // In focus mode challenge 0 cannot be resolved and is split; everything else can.
  fakes.focused_resolver->solvable = {"challenge 1", "sub 0 of challenge 0", "sub 1 of challenge 0"};
  fakes.evaluator->qualities = {0.5};

  const OrchestratorResult result = swarm->run("How do cells age?");

  EXPECT_EQ(milestones(events), (Trail{"system:Starting swarm orchestration",
                                       "system:🧠 Velmorating...",
                                       "iteration_started",
                                       "iteration_completed",  // normal
                                       "iteration_started",
                                       "focus_mode_entered",
                                       "focus_challenge_selected",
                                       "challenge_needs_decomposition",
                                       "iteration_completed",  // challenge 0 given up
                                       "iteration_started",
                                       "focus_challenge_selected",
                                       "challenges_need_decomposition",
                                       "iteration_completed",  // challenge 1 resolved
                                       "iteration_started",
                                       "decomposition_iteration_started",
                                       "challenge_decomposed",
                                       "focus_mode_re_entered",
                                       "iteration_completed",
                                       "iteration_started",
                                       "focus_challenge_selected",
                                       "iteration_completed",
                                       "iteration_started",
                                       "focus_challenge_selected",
                                       "focus_mode_complete",
                                       "iteration_completed",
                                       "system:Quality threshold reached",
                                       "system:✓ Velmorating complete"}));
  EXPECT_EQ(events.only("focus_mode_entered").json("challenge_count"), 20);
  EXPECT_EQ(events.only("focus_mode_entered").json("open_challenges"), 2);
  EXPECT_EQ(result.iterations, 6);
  EXPECT_EQ(result.challenges.size(), 22u);
  EXPECT_FALSE(result.success);  // the quality stayed at 0.5
  EXPECT_EQ(result.metadata["resolution_rate"], 21.0 / 22.0);
  EXPECT_TRUE(swarm->focus_mode_locked);

  // Only the normal iteration stored, and only the node, under the run's investigation.
  ASSERT_EQ(stored->stored.size(), 1u);
  EXPECT_EQ(stored->investigation_ids, (std::vector<std::optional<std::string>>{"inv12345"}));
  EXPECT_EQ(stored->stored[0].id, result.tree->get_root()->id);
}

TEST_F(RunTest, RunEndsCompleteOnceNothingIsLeftToResolveOrSplit) {
  // Both challenges fail in focus mode and cannot be split: once both are blocked the run ends
  // as complete instead of idling between focus and decomposition up to the limit.
  build(OrchestratorConfig{.max_iterations = 12, .quality_threshold = 0.8},
        SwarmSettings{.challenge_cap = 2, .focus_retry_rounds = 1});
  fakes.challenge_extractor->per_call = 2;
  fakes.evaluator->qualities = {0.4};

  const OrchestratorResult result = swarm->run("goal");

  EXPECT_EQ(milestones(events), (Trail{"system:Starting swarm orchestration",
                                       "system:🧠 Velmorating...",
                                       "iteration_started",
                                       "iteration_completed",
                                       "iteration_started",
                                       "focus_mode_entered",
                                       "focus_challenge_selected",
                                       "challenge_needs_decomposition",
                                       "iteration_completed",
                                       "iteration_started",
                                       "focus_challenge_selected",
                                       "challenge_needs_decomposition",
                                       "challenges_need_decomposition",
                                       "iteration_completed",
                                       "iteration_started",
                                       "decomposition_iteration_started",
                                       "iteration_completed",
                                       "iteration_started",
                                       "focus_mode_complete",
                                       "iteration_completed",
                                       "system:Quality threshold reached",
                                       "system:✓ Velmorating complete"}));
  EXPECT_EQ(result.iterations, 5);
  EXPECT_EQ(events.count("challenge_blocked"), 2u);
  for (const auto& c : result.challenges) EXPECT_EQ(c->status, NodeStatus::BLOCKED);
}

TEST_F(RunTest, StopsWhenAnIterationReachesTheThreshold) {
  build(OrchestratorConfig{.max_iterations = 5, .quality_threshold = 0.8});
  fakes.evaluator->qualities = {0.6, 0.85};
  const OrchestratorResult result = swarm->run("goal");
  EXPECT_EQ(milestones(events),
            (Trail{"system:Starting swarm orchestration", "system:🧠 Velmorating...", "iteration_started",
                   "iteration_completed", "iteration_started", "iteration_completed",
                   "system:Quality threshold reached", "system:✓ Velmorating complete"}));
  EXPECT_EQ(events.events.back().message, "✓ Velmorating complete: 85% quality, 4 findings");
  EXPECT_EQ(result.iterations, 2);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.quality_score, 0.85);

  // A quality recorded at the threshold ends the run at the stop test as well, without the
  // iteration deciding "complete".
  build(OrchestratorConfig{.max_iterations = 5, .quality_threshold = 0.8});
  events.clear();
  fakes.evaluator->qualities = {0.9};
  fakes.evaluator->forced_decision = "continue";
  EXPECT_EQ(swarm->run("goal").iterations, 1);
  EXPECT_EQ(events.count("iteration_started"), 1u);
  EXPECT_EQ(events.messages().at(events.messages().size() - 2), "Iteration 1 complete");
}

TEST_F(RunTest, StopsAtTheIterationLimit) {
  build(OrchestratorConfig{.max_iterations = 3, .quality_threshold = 0.8});
  fakes.evaluator->qualities = {0.4};
  OrchestratorResult result = swarm->run("goal");
  EXPECT_EQ(result.iterations, 3);
  EXPECT_EQ(swarm->context->iteration, 3);
  EXPECT_EQ(events.count("iteration_completed"), 3u);
  EXPECT_EQ(events.count("system"), 3u);  // start, velmorating, end: no threshold line

  // In a locked focus mode an open challenge keeps the run going whatever the quality, up to the
  // limit; the next run on the same orchestrator starts still locked.
  events.clear();
  fakes.evaluator->qualities = {0.95};
  fakes.evaluator->forced_decision = "continue";
  fakes.focused_resolver->attempts = 1;  // never exhausted: the challenge stays open
  auto context = std::make_shared<ResearchContext>("goal");
  context->add_challenge(make_challenge("stubborn"));
  swarm->focus_mode_locked = true;
  result = swarm->run("goal", std::nullopt, context);
  EXPECT_EQ(result.iterations, 3);
  EXPECT_EQ(events.count("focus_iteration_started"), 3u);
  EXPECT_TRUE(result.success);
}

TEST_F(RunTest, StorageStoresTheNodeAloneUnderTheInvestigation) {
  build(OrchestratorConfig{});
  swarm->context = std::make_shared<ResearchContext>("goal");
  auto node = std::make_shared<ResearchNode>("node");
  node->add_finding(make_finding("recorded elsewhere"));
  node->add_challenge(make_challenge("updated elsewhere"));
  node->add_hypothesis(make_hypothesis("h"));
  swarm->context->current_node = node;

  swarm->_store_iteration();
  ASSERT_EQ(stored->stored.size(), 1u);
  EXPECT_EQ(stored->stored[0].id, node->id);
  EXPECT_TRUE(stored->stored[0].findings.empty());
  EXPECT_TRUE(stored->stored[0].challenges.empty());
  EXPECT_TRUE(stored->stored[0].hypotheses.empty());
  EXPECT_EQ(node->findings.size(), 1u);  // the run's node keeps its records
  EXPECT_EQ(stored->investigation_ids[0], "inv12345");
  EXPECT_EQ(events.only("progress").message, "Stored iteration data to Neo4j");

  // No current node: nothing stored, the line still sent; a false answer changes nothing.
  events.clear();
  swarm->context->current_node = nullptr;
  swarm->node_store_factory = fake_store_factory(stored, false);
  swarm->_store_iteration();
  EXPECT_EQ(stored->stored.size(), 1u);
  EXPECT_EQ(events.count("progress"), 1u);

  // A node the storage refused: the step says so and claims nothing.
  events.clear();
  swarm->context->current_node = node;
  EXPECT_FALSE(swarm->_store_iteration());
  EXPECT_EQ(events.count("progress"), 0u);
  EXPECT_EQ(events.only("warning").message, "Could not store iteration data to Neo4j");

  // Storage that cannot be had is logged; the step returns normally, without the line.
  events.clear();
  swarm->node_store_factory = [](platform::neo4j::Driver&,
                                 const std::optional<std::string>&) -> std::unique_ptr<NodeStore> {
    throw std::runtime_error("storage module missing");
  };
  EXPECT_FALSE(swarm->_store_iteration());
  EXPECT_EQ(events.count("progress"), 0u);

  // No driver: nothing is built at all.
  const int factories = stored->factories;
  swarm->node_store_factory = fake_store_factory(stored);
  swarm->driver = nullptr;
  swarm->_store_iteration();
  EXPECT_EQ(stored->factories, factories);
}

TEST_F(RunTest, InvestigationIdComesFromTheAgentEnvironmentWhenNotGiven) {
  ::setenv("VELMORA_INVESTIGATION_ID", "envinv01", 1);
  SwarmOrchestrator from_env(mock_backend());
  SwarmOrchestrator given(mock_backend(), std::nullopt, {}, OrchestratorOptions{.investigation_id = "given001"});
  ::unsetenv("VELMORA_INVESTIGATION_ID");
  SwarmOrchestrator neither(mock_backend());
  EXPECT_EQ(from_env.investigation_id, "envinv01");
  EXPECT_EQ(given.investigation_id, "given001");
  EXPECT_FALSE(neither.investigation_id);
}

TEST_F(RunTest, ProcessNodeRecordsTheIterationOnTheNode) {
  build(OrchestratorConfig{.quality_threshold = 0.8}, SwarmSettings{.phases = {"evaluate"}});
  swarm->context = std::make_shared<ResearchContext>("goal");
  swarm->context->iteration = 2;
  auto node = std::make_shared<ResearchNode>("a branch");
  fakes.evaluator->qualities = {0.82, 0.3};
  IterationResult result = swarm->process_node(node, "branch data");
  EXPECT_EQ(node->confidence, 0.82);
  EXPECT_EQ(node->status, NodeStatus::RESOLVED);
  EXPECT_EQ(swarm->context->current_node, node);
  EXPECT_EQ(result.iteration, 2);

  auto other = std::make_shared<ResearchNode>("another");
  result = swarm->process_node(other, "more");
  EXPECT_EQ(other->confidence, 0.3);
  EXPECT_EQ(other->status, NodeStatus::OPEN);
  EXPECT_EQ(result.iteration, 2);  // neither call advances the counter
}

TEST_F(RunTest, NormalIterationOverTheMockBackend) {
  // Every agent is the system's own, over the canned backend.
  swarm = std::make_unique<SwarmOrchestrator>(
      mock_backend(), OrchestratorConfig{.max_iterations = 1, .quality_threshold = 0.9}, SwarmSettings{},
      OrchestratorOptions{.on_event = events.callback(), .driver = &idle_driver()});
  swarm->node_store_factory = fake_store_factory(stored);

  const OrchestratorResult result = swarm->run("How do cells age?");

  Trail phases;
  for (const auto& e : events.of_type("phase_started")) phases.push_back(e.json("phase").get<std::string>());
  EXPECT_EQ(phases, (Trail{"analyze", "extract_findings", "elaborate_findings", "extract_challenges",
                           "synthesize_challenges", "attempt_resolution", "specify_challenges", "compare_goals",
                           "generate_challenges", "evaluate", "store", "hypothesize", "elaborate_hypotheses"}));
  EXPECT_FALSE(result.findings.empty());
  EXPECT_FALSE(result.challenges.empty());
  EXPECT_GE(result.quality_score, 0.5);
  EXPECT_EQ(result.iterations, 1);
  EXPECT_EQ(stored->stored.size(), 1u);
}

}  // namespace
}  // namespace velmora::orchestrators
