#include "velmora/sdk/quality/scoring.h"

#include <algorithm>
#include <set>

#include "platform/text.h"

namespace velmora::sdk::quality {

namespace {

bool has_evidence(const Finding& finding) { return finding.evidence.has_value() && !finding.evidence->empty(); }

}  // namespace

Json QualityResult::to_dict() const {
  Json out = Json::object();
  out["overall"] = overall;
  out["completeness"] = completeness;
  out["accuracy"] = accuracy;
  out["novelty"] = novelty;
  out["progress"] = progress;
  out["decision"] = decision;
  out["ready_for_storage"] = ready_for_storage;
  out["details"] = details;
  return out;
}

QualityScorer::QualityScorer(double threshold_, std::optional<QualityWeights> weights_)
    : threshold(threshold_), weights(weights_ && !weights_->empty() ? std::move(*weights_) : default_weights()) {}

QualityWeights QualityScorer::default_weights() {
  return {{"completeness", 0.25}, {"accuracy", 0.3}, {"novelty", 0.2}, {"progress", 0.25}};
}

QualityResult QualityScorer::evaluate_context(const ResearchContext& context) const {
  const double completeness = _score_completeness(context);
  const double accuracy = _score_accuracy(context);
  const double novelty = _score_novelty(context);
  const double progress = _score_progress(context);

  const double overall = completeness * weights.at("completeness") + accuracy * weights.at("accuracy") +
                         novelty * weights.at("novelty") + progress * weights.at("progress");

  Json details = Json::object();
  details["findings_count"] = context.findings_buffer.size();
  details["challenges_count"] = context.challenges_buffer.size();
  details["resolution_rate"] = context.get_resolution_rate();
  details["high_confidence_findings"] = context.get_high_confidence_findings().size();
  details["open_challenges"] = context.get_open_challenges().size();

  return QualityResult{
      .overall = overall,
      .completeness = completeness,
      .accuracy = accuracy,
      .novelty = novelty,
      .progress = progress,
      .decision = overall >= threshold ? "complete" : "continue",
      .ready_for_storage = overall >= 0.5,
      .details = std::move(details),
  };
}

double QualityScorer::_score_completeness(const ResearchContext& context) const {
  const auto n = context.findings_buffer.size();
  if (n == 0) return 0.0;
  const double findings_score = std::min(1.0, static_cast<double>(n) / 10.0);
  const double resolution_score = context.get_resolution_rate();
  return (findings_score + resolution_score) / 2.0;
}

double QualityScorer::_score_accuracy(const ResearchContext& context) const {
  const auto& findings = context.findings_buffer;
  if (findings.empty()) return 0.5;
  double confidence_sum = 0.0;
  std::size_t with_evidence = 0;
  for (const auto& finding : findings) {
    confidence_sum += finding->confidence;
    if (has_evidence(*finding)) ++with_evidence;
  }
  const double n = static_cast<double>(findings.size());
  return (confidence_sum / n) * 0.7 + (static_cast<double>(with_evidence) / n) * 0.3;
}

double QualityScorer::_score_novelty(const ResearchContext& context) const {
  const auto& findings = context.findings_buffer;
  if (findings.empty()) return 0.5;
  std::set<std::string> categories;
  for (const auto& finding : findings) categories.insert(finding->category);
  const double category_diversity = std::min(1.0, static_cast<double>(categories.size()) / 4.0);
  const double hypothesis_score = std::min(1.0, static_cast<double>(context.hypotheses_buffer.size()) / 3.0);
  return (category_diversity + hypothesis_score) / 2.0;
}

double QualityScorer::_score_progress(const ResearchContext& context) const {
  const auto& scores = context.quality_scores;
  if (scores.empty()) return 0.3;
  double trend_score = 0.5;
  if (scores.size() >= 2) {
    const double trend = scores.back() - scores[scores.size() - 2];
    trend_score = std::max(0.0, std::min(1.0, 0.5 + trend * 2.0));
  }
  return scores.back() * 0.7 + trend_score * 0.3;
}

double QualityScorer::score_finding(const Finding& finding) const {
  double score = finding.confidence;
  if (has_evidence(finding)) score = std::min(1.0, score * 1.1);
  if (finding.category == "discovery") score = std::min(1.0, score * 1.1);
  return score;
}

bool QualityScorer::validate_finding(const Finding& finding) const {
  if (finding.statement.empty()) return false;
  if (platform::text::code_points(finding.statement) < 10) return false;
  if (finding.confidence < 0.3) return false;
  return true;
}

double score_finding(const Finding& finding) { return QualityScorer().score_finding(finding); }

bool validate_finding(const Finding& finding) { return QualityScorer().validate_finding(finding); }

double score_challenge_resolution(const std::vector<ChallengePtr>& challenges) {
  if (challenges.empty()) return 1.0;
  const auto resolved = std::count_if(challenges.begin(), challenges.end(), [](const ChallengePtr& c) {
    return c->status == structures::NodeStatus::RESOLVED;
  });
  return static_cast<double>(resolved) / static_cast<double>(challenges.size());
}

double calculate_progress(const std::vector<FindingPtr>& findings, const std::vector<ChallengePtr>& challenges,
                          const std::vector<HypothesisPtr>& hypotheses) {
  double findings_score = 0.0;
  double avg_confidence = 0.0;
  if (!findings.empty()) {
    const double n = static_cast<double>(findings.size());
    findings_score = std::min(1.0, n / 10.0);
    double sum = 0.0;
    for (const auto& finding : findings) sum += finding->confidence;
    avg_confidence = sum / n;
  }
  const double resolution_rate = score_challenge_resolution(challenges);
  const double hypothesis_score =
      hypotheses.empty() ? 0.0 : std::min(1.0, static_cast<double>(hypotheses.size()) / 3.0);
  return findings_score * 0.2 + avg_confidence * 0.3 + resolution_rate * 0.3 + hypothesis_score * 0.2;
}

}  // namespace velmora::sdk::quality
