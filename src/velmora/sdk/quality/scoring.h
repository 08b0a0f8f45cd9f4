// Quality judgement of a research run: four dimension scores of a research context (completeness,
// accuracy, novelty, progress) weighted into one overall score with a continue/complete decision,
// and the scoring and validation of single findings. Pure computation: nothing is changed, logged
// or remembered between calls.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "velmora/sdk/structures/context.h"
#include "velmora/sdk/structures/nodes.h"

namespace velmora::sdk::quality {

using Json = velmora::Json;
using structures::Challenge;
using structures::ChallengePtr;
using structures::Finding;
using structures::FindingPtr;
using structures::HypothesisPtr;
using structures::ResearchContext;

// Dimension name ("completeness", "accuracy", "novelty", "progress") to its weight.
using QualityWeights = std::map<std::string, double>;

struct QualityResult {
  double overall;
  double completeness;
  double accuracy;
  double novelty;
  double progress;
  std::string decision;  // "complete" or "continue"
  bool ready_for_storage;
  // findings_count, challenges_count, resolution_rate, high_confidence_findings, open_challenges.
  Json details;

  // The eight fields by name, in field order, values as stored.
  Json to_dict() const;
};

class QualityScorer {
 public:
  // Weights absent or empty give the default table; given weights replace it whole, unchecked.
  explicit QualityScorer(double threshold = 0.6, std::optional<QualityWeights> weights = std::nullopt);
  virtual ~QualityScorer() = default;

  // The default table: completeness 0.25, accuracy 0.3, novelty 0.2, progress 0.25.
  static QualityWeights default_weights();

  // Throws std::out_of_range when the weights lack one of the four dimensions.
  QualityResult evaluate_context(const ResearchContext& context) const;

  // Derived scorers may replace any dimension; evaluate_context calls them through the object.
  virtual double _score_completeness(const ResearchContext& context) const;
  virtual double _score_accuracy(const ResearchContext& context) const;
  virtual double _score_novelty(const ResearchContext& context) const;
  virtual double _score_progress(const ResearchContext& context) const;

  // The confidence, raised by a tenth (capped at 1.0) for evidence and again for a discovery.
  double score_finding(const Finding& finding) const;
  // A statement of at least 10 characters and a confidence of at least 0.3.
  bool validate_finding(const Finding& finding) const;

  double threshold;
  QualityWeights weights;
};

// score_finding / validate_finding of a scorer in its default settings.
double score_finding(const Finding& finding);
bool validate_finding(const Finding& finding);

// The share of resolved challenges; 1.0 for an empty list.
double score_challenge_resolution(const std::vector<ChallengePtr>& challenges);

// Findings share (full at 10) x 0.2 + mean confidence x 0.3 + resolution rate x 0.3 +
// hypothesis share (full at 3) x 0.2.
double calculate_progress(const std::vector<FindingPtr>& findings, const std::vector<ChallengePtr>& challenges,
                          const std::vector<HypothesisPtr>& hypotheses);

}  // namespace velmora::sdk::quality
