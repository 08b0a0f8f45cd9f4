#include "velmora/sdk/structures/context.h"

#include <gtest/gtest.h>

namespace {

using namespace velmora::sdk::structures;

TEST(ResearchContext, StartsEmpty) {
  ResearchContext ctx("Why is the sky blue?");
  EXPECT_EQ(ctx.global_goal, "Why is the sky blue?");
  EXPECT_EQ(ctx.iteration, 0);
  EXPECT_FALSE(ctx.current_node);
  ASSERT_TRUE(ctx.tree);
  EXPECT_EQ(ctx.tree->size(), 0u);
  EXPECT_TRUE(ctx.findings_buffer.empty() && ctx.challenges_buffer.empty() && ctx.hypotheses_buffer.empty());
  EXPECT_FALSE(ctx.get_average_quality());
  EXPECT_EQ(ctx.get_resolution_rate(), 0.0);
  EXPECT_TRUE(ctx.get_open_challenges().empty());
}

TEST(ResearchContext, IterationsScoresAndBuffers) {
  ResearchContext ctx("goal");
  for (int i = 0; i < 3; ++i) ctx.next_iteration();
  EXPECT_EQ(ctx.iteration, 3);

  ctx.add_quality_score(0.5);
  ctx.add_quality_score(0.7);
  EXPECT_EQ(ctx.quality_scores, (std::vector<double>{0.5, 0.7}));
  EXPECT_DOUBLE_EQ(*ctx.get_average_quality(), 0.6);

  auto finding = std::make_shared<Finding>(FindingFields{.statement = "f", .confidence = 0.7});
  ctx.add_finding(finding);
  ctx.add_finding(finding);
  ctx.add_finding(std::make_shared<Finding>(FindingFields{.statement = "weak", .confidence = 0.69}));
  EXPECT_EQ(ctx.findings_buffer.size(), 3u);
  EXPECT_EQ(ctx.get_high_confidence_findings(), (std::vector<FindingPtr>{finding, finding}));
  ctx.add_hypothesis(std::make_shared<Hypothesis>("h"));
  EXPECT_EQ(ctx.hypotheses_buffer.size(), 1u);

  // The root of a run goes into the context's own tree and becomes the current node.
  ctx.current_node = ctx.tree->create_node(ctx.global_goal, NodeType::ROOT_QUESTION);
  EXPECT_EQ(ctx.tree->get_root(), ctx.current_node);
  EXPECT_TRUE(ctx.current_node->findings.empty());  // buffering does not attach records to the node
}

TEST(ResearchContext, ChallengesChangedByAnAgentShowInTheBuffer) {
  ResearchContext ctx("goal");
  auto a = std::make_shared<Challenge>("a");
  auto b = std::make_shared<Challenge>("b");
  auto c = std::make_shared<Challenge>("c");
  for (const auto& ch : {a, b, c}) ctx.add_challenge(ch);
  EXPECT_EQ(ctx.get_resolution_rate(), 0.0);

  // An agent takes a challenge from the buffer and resolves it.
  ctx.challenges_buffer[0]->status = NodeStatus::RESOLVED;
  EXPECT_TRUE(a->is_resolved());
  // Another has a resolution recorded for it, the way the resolution agent reports one.
  Json resolution = {{"resolved", true}, {"confidence", 0.8}};
  ctx.record_resolution(b->id, resolution);

  EXPECT_DOUBLE_EQ(ctx.get_resolution_rate(), 2.0 / 3.0);
  EXPECT_EQ(ctx.get_open_challenges(), (std::vector<ChallengePtr>{c}));
  EXPECT_EQ(ctx.resolutions[b->id], resolution);
}

}  // namespace
