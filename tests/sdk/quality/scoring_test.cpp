/*
 * Pins down the research quality scores by comparing worked numbers with what the scorer returns.
 * Small builders make findings and challenges, the tests put them into a ResearchContext, and
 * evaluate_context turns that into four partial scores, a weighted overall, a decision and a
 * storage flag. FixedScorer swaps the partial scores for one constant, so weighting and limits can
 * be tested apart from the formulas. The later tests cover single findings and the free functions
 * that take plain lists instead of a context.
 */
#include "velmora/sdk/quality/scoring.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velmora::sdk::quality {
namespace {

using structures::ChallengeFields;
using structures::FindingFields;
using structures::Hypothesis;
using structures::NodeStatus;

// The default statement is longer than the ten characters validate_finding asks for, so a test
// spells out just the part it is about.
FindingPtr finding(double confidence, std::optional<std::string> evidence = std::nullopt,
                   std::string category = "finding", std::string statement = "A long enough statement") {
  return std::make_shared<Finding>(FindingFields{.statement = std::move(statement),
                                                 .confidence = confidence,
                                                 .evidence = std::move(evidence),
                                                 .category = std::move(category)});
}

ChallengePtr challenge(NodeStatus status) {
  return std::make_shared<Challenge>(ChallengeFields{.statement = "c", .status = status});
}

// Three findings, two challenges (one resolved), one hypothesis, qualities 0.4 then 0.55.
ResearchContext worked_example() {
  ResearchContext context("goal");
  context.add_finding(finding(0.9, "seen in trial", "discovery"));
  context.add_finding(finding(0.6));
  context.add_finding(finding(0.75, "cohort data"));
  context.add_challenge(challenge(NodeStatus::RESOLVED));
  context.add_challenge(challenge(NodeStatus::OPEN));
  context.add_hypothesis(std::make_shared<Hypothesis>("h"));
  context.quality_scores = {0.4, 0.55};
  return context;
}

TEST(QualityScorer, WorkedExampleScoresEveryDimension) {
  const ResearchContext context = worked_example();
  const QualityResult result = QualityScorer().evaluate_context(context);
  // Averages 3 of 10 findings with the resolution rate: (0.3 + 0.5) / 2 = 0.4.
  EXPECT_NEAR(result.completeness, 0.4, 1e-9);
  // Mean confidence 0.75 weighs 0.7 and the share of findings with evidence, 2 of 3, weighs 0.3:
  // 0.525 + 0.2 = 0.725.
  EXPECT_NEAR(result.accuracy, 0.725, 1e-9);
  // Two distinct categories out of four and one hypothesis out of three, averaged.
  EXPECT_NEAR(result.novelty, (0.5 + 1.0 / 3.0) / 2.0, 1e-9);
  EXPECT_NEAR(result.progress, 0.625, 1e-9);
  // Default weights of 0.25, 0.3, 0.2 and 0.25, in the order of the checks above, give 0.1 +
  // 0.2175 + 0.0833 + 0.1563 = 0.5571. That is enough for storage but below the default threshold,
  // hence "continue".
  EXPECT_NEAR(result.overall, 0.5571, 1e-4);
  EXPECT_EQ(result.decision, "continue");
  EXPECT_TRUE(result.ready_for_storage);
  EXPECT_EQ(result.details["findings_count"], 3);
  EXPECT_EQ(result.details["challenges_count"], 2);
  EXPECT_EQ(result.details["resolution_rate"], 0.5);
  EXPECT_EQ(result.details["high_confidence_findings"], 2);
  EXPECT_EQ(result.details["open_challenges"], 1);
}

TEST(QualityScorer, EmptyContextGivesTheFixedScores) {
  ResearchContext context("goal");
  // The resolved challenge makes the rate 1.0, so the usual average would give completeness 0.5;
  // without findings it has to be 0.0.
  context.add_challenge(challenge(NodeStatus::RESOLVED));
  for (int i = 0; i < 5; ++i) context.add_hypothesis(std::make_shared<Hypothesis>("h"));
  const QualityResult result = QualityScorer().evaluate_context(context);
  EXPECT_EQ(result.completeness, 0.0);  // whatever the resolution rate
  EXPECT_EQ(result.accuracy, 0.5);
  EXPECT_EQ(result.novelty, 0.5);  // whatever the hypotheses
  EXPECT_EQ(result.progress, 0.3);
  // 0.3 * 0.5 + 0.2 * 0.5 + 0.25 * 0.3 = 0.325; completeness adds nothing.
  EXPECT_NEAR(result.overall, 0.325, 1e-12);
  EXPECT_EQ(result.decision, "continue");
  EXPECT_FALSE(result.ready_for_storage);
  EXPECT_EQ(result.details["challenges_count"], 1);
  EXPECT_EQ(result.details["resolution_rate"], 1.0);
}

TEST(QualityScorer, ProgressLooksAtTheLastTwoScores) {
  struct Case {
    std::vector<double> scores;
    double progress;
  };
  // A single score is treated like an unchanged one. A rise from 0.3 to 0.6 adds 0.15 to the level
  // of 0.57, a fall from 0.9 takes 0.15 off. The last case ends in the same two scores as the
  // third, so its older ones must not count.
  const std::vector<Case> cases = {
      {{0.6}, 0.57}, {{0.6, 0.6}, 0.57}, {{0.3, 0.6}, 0.72}, {{0.9, 0.6}, 0.42}, {{0.0, 0.9, 0.3, 0.6}, 0.72},
  };
  for (const auto& c : cases) {
    ResearchContext context("goal");
    context.quality_scores = c.scores;
    EXPECT_NEAR(QualityScorer()._score_progress(context), c.progress, 1e-12) << c.scores.size();
  }
}

TEST(QualityScorer, SharesSaturateAndCategoriesCompareExactly) {
  ResearchContext context("goal");
  for (int i = 0; i < 12; ++i) context.add_finding(finding(1.0, "", i % 2 ? "Finding" : "finding"));
  for (int i = 0; i < 4; ++i) context.add_hypothesis(std::make_shared<Hypothesis>("h"));
  QualityScorer scorer;
  // Twelve findings count as ten; no challenges gives the context's rate of 0.0.
  EXPECT_EQ(scorer._score_completeness(context), 0.5);
  // Empty evidence counts as none.
  EXPECT_NEAR(scorer._score_accuracy(context), 0.7, 1e-12);
  // "finding" and "Finding" are two categories of four; hypotheses saturate at three.
  EXPECT_EQ(scorer._score_novelty(context), (0.5 + 1.0) / 2.0);
  // Three new categories make five in all, and the share is capped at four of four.
  context.add_finding(finding(1.0, " ", "a"));
  context.add_finding(finding(1.0, " ", "b"));
  context.add_finding(finding(1.0, " ", "c"));
  EXPECT_EQ(scorer._score_novelty(context), 1.0);
}

// With weights that sum to 1 the overall equals value, so a test can place it right at a limit.
struct FixedScorer : QualityScorer {
  using QualityScorer::QualityScorer;
  double value = 0.0;
  double _score_completeness(const ResearchContext&) const override { return value; }
  double _score_accuracy(const ResearchContext&) const override { return value; }
  double _score_novelty(const ResearchContext&) const override { return value; }
  double _score_progress(const ResearchContext&) const override { return value; }
};

TEST(QualityScorer, DecisionAndStorageBoundaries) {
  struct Case {
    double threshold;
    double overall;
    std::string decision;
    bool ready;
  };
  // The decision compares overall with the scorer's threshold, storage compares it with a fixed
  // 0.5, and both limits are inclusive. They are independent: 0.45 against a threshold of 0.4 is
  // complete yet not ready for storage.
  const std::vector<Case> cases = {
      {0.5, 0.5, "complete", true},
      {0.6, 0.5, "continue", true},
      {0.4, 0.45, "complete", false},
      {0.6, 0.49, "continue", false},
  };
  const ResearchContext context("goal");
  for (const auto& c : cases) {
    FixedScorer scorer(c.threshold);
    scorer.value = c.overall;
    const QualityResult result = scorer.evaluate_context(context);
    EXPECT_NEAR(result.overall, c.overall, 1e-12);
    EXPECT_EQ(result.decision, c.decision) << c.threshold << " " << c.overall;
    EXPECT_EQ(result.ready_for_storage, c.ready) << c.threshold << " " << c.overall;
  }
}

TEST(QualityScorer, WeightsReplaceTheDefaultsWhole) {
  EXPECT_EQ(QualityScorer(0.6, QualityWeights{}).weights, QualityScorer::default_weights());
  EXPECT_EQ(QualityScorer(0.6, std::nullopt).weights, QualityScorer::default_weights());

  // The weights are not normalised and the sum is not capped: 4 * 0.5 * 1.0 = 2.0.
  FixedScorer doubled(0.6,
                      QualityWeights{{"completeness", 0.5}, {"accuracy", 0.5}, {"novelty", 0.5}, {"progress", 0.5}});
  doubled.value = 1.0;
  EXPECT_EQ(doubled.evaluate_context(ResearchContext("goal")).overall, 2.0);

  // A partial map is not filled up from the defaults. Construction succeeds, and the missing
  // dimension throws once a context is evaluated.
  QualityScorer missing(0.6, QualityWeights{{"completeness", 0.5}, {"accuracy", 0.5}, {"progress", 0.5}});
  EXPECT_THROW(missing.evaluate_context(ResearchContext("goal")), std::out_of_range);

  QualityScorer one;
  // Each scorer has its own copy of the weights; changing one must not alter the defaults that
  // later scorers start from.
  one.weights["novelty"] = 9.0;
  EXPECT_EQ(QualityScorer().weights.at("novelty"), 0.2);
}

TEST(QualityScorer, ToDictHoldsTheEightFieldsInOrder) {
  const Json dict = QualityScorer().evaluate_context(worked_example()).to_dict();
  std::vector<std::string> keys;
  for (const auto& item : dict.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"overall", "completeness", "accuracy", "novelty", "progress", "decision",
                                            "ready_for_storage", "details"}));
  EXPECT_EQ(dict["details"]["findings_count"], 3);
}

TEST(QualityScorer, ScoresAndValidatesSingleFindings) {
  struct Case {
    double confidence;
    std::optional<std::string> evidence;
    std::string category;
    double score;
  };
  // Evidence and the exact category "discovery" each multiply the confidence by 1.1, capped at
  // 1.0: 0.8 * 1.1 * 1.1 = 0.968, while 0.9 would reach 1.089. Empty evidence earns nothing but a
  // single space does, and "Discovery" is no match.
  const std::vector<Case> cases = {
      {0.9, "e", "discovery", 1.0},   {0.6, std::nullopt, "finding", 0.6}, {0.75, "e", "finding", 0.825},
      {0.8, "e", "discovery", 0.968}, {0.95, "e", "discovery", 1.0},       {0.8, "", "Discovery", 0.8},
      {0.8, " ", "finding", 0.88},
  };
  for (const auto& c : cases) {
    const FindingPtr f = finding(c.confidence, c.evidence, c.category);
    EXPECT_NEAR(score_finding(*f), c.score, 1e-12) << c.confidence << " " << c.category;
    EXPECT_EQ(score_finding(*f), QualityScorer().score_finding(*f));
  }

  struct Validation {
    std::string statement;
    double confidence;
    bool valid;
  };
  // A valid finding needs at least ten characters and a confidence of at least 0.3. The nine
  // accented letters take 18 bytes in UTF-8 and still fail, so the length counts characters, not
  // bytes.
  const std::vector<Validation> validations = {
      {"", 0.9, false},          {"123456789", 0.9, false},       {"1234567890", 0.9, true},
      {"ééééééééé", 0.9, false}, {"long enough text", 0.3, true}, {"long enough text", 0.29, false},
  };
  // The decision threshold must not influence validation: a confidence of 0.3 passes here too.
  QualityScorer strict(0.9);
  for (const auto& v : validations) {
    const FindingPtr f = finding(v.confidence, std::nullopt, "finding", v.statement);
    EXPECT_EQ(validate_finding(*f), v.valid) << v.statement << " " << v.confidence;
    EXPECT_EQ(strict.validate_finding(*f), v.valid);
  }
}

TEST(ScoringFunctions, ResolutionShareAndProgress) {
  // No challenges counts as fully resolved here, unlike the context's own rate, which is 0.0 then.
  EXPECT_EQ(score_challenge_resolution({}), 1.0);
  // RESOLVED alone counts; the partly resolved and paused ones do not, which leaves 1 of 4.
  EXPECT_EQ(score_challenge_resolution({challenge(NodeStatus::RESOLVED), challenge(NodeStatus::OPEN),
                                        challenge(NodeStatus::PARTIALLY_RESOLVED), challenge(NodeStatus::PAUSED)}),
            0.25);

  EXPECT_NEAR(calculate_progress({}, {}, {}), 0.3, 1e-12);

  std::vector<FindingPtr> five;
  for (int i = 0; i < 5; ++i) five.push_back(finding(0.8));
  std::vector<HypothesisPtr> three;
  for (int i = 0; i < 3; ++i) three.push_back(std::make_shared<Hypothesis>("h"));
  EXPECT_NEAR(calculate_progress(five, {}, three), 0.84, 1e-12);

  std::vector<FindingPtr> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(finding(1.0));
  std::vector<HypothesisPtr> six(6, three.front());
  EXPECT_NEAR(calculate_progress(twenty, {}, six), 1.0, 1e-12);
  // One open challenge drops the resolution share from 1.0 to 0.0 and costs 0.3, the same 0.3 that
  // three empty lists score above.
  EXPECT_NEAR(calculate_progress(twenty, {challenge(NodeStatus::OPEN)}, six), 0.7, 1e-12);
}

}  // namespace
}  // namespace velmora::sdk::quality
