#include "velmora/sdk/structures/context.h"

#include <utility>

namespace velmora::sdk::structures {

namespace {
constexpr double HIGH_CONFIDENCE = 0.7;
}

ResearchContext::ResearchContext(std::string goal) : global_goal(std::move(goal)) {}

void ResearchContext::next_iteration() { ++iteration; }

void ResearchContext::add_finding(FindingPtr finding) { findings_buffer.push_back(std::move(finding)); }

void ResearchContext::add_challenge(ChallengePtr challenge) { challenges_buffer.push_back(std::move(challenge)); }

void ResearchContext::add_hypothesis(HypothesisPtr hypothesis) { hypotheses_buffer.push_back(std::move(hypothesis)); }

void ResearchContext::add_quality_score(double score) { quality_scores.push_back(score); }

void ResearchContext::record_resolution(const std::string& challenge_id, const Json& resolution) {
  resolutions[challenge_id] = resolution;
}

bool ResearchContext::counts_as_resolved(const Challenge& challenge) const {
  return challenge.is_resolved() || resolutions.contains(challenge.id);
}

double ResearchContext::get_resolution_rate() const {
  std::size_t total = 0;
  std::size_t resolved = 0;
  for (const auto& c : challenges_buffer) {
    if (!c) continue;
    ++total;
    if (counts_as_resolved(*c)) ++resolved;
  }
  if (total == 0) return 0.0;
  return static_cast<double>(resolved) / static_cast<double>(total);
}

std::vector<FindingPtr> ResearchContext::get_high_confidence_findings() const {
  std::vector<FindingPtr> out;
  for (const auto& f : findings_buffer) {
    if (f && f->confidence >= HIGH_CONFIDENCE) out.push_back(f);
  }
  return out;
}

std::vector<ChallengePtr> ResearchContext::get_open_challenges() const {
  std::vector<ChallengePtr> out;
  for (const auto& c : challenges_buffer) {
    if (c && !counts_as_resolved(*c)) out.push_back(c);
  }
  return out;
}

std::optional<double> ResearchContext::get_average_quality() const {
  if (quality_scores.empty()) return std::nullopt;
  double sum = 0.0;
  for (double s : quality_scores) sum += s;
  return sum / static_cast<double>(quality_scores.size());
}

}  // namespace velmora::sdk::structures
