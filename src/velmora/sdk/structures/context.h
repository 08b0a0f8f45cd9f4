// The working state of one research run, shared by the orchestrator and every agent it calls:
// the goal, the iteration counter, the research tree with the node worked on, the buffers of
// what the run has produced, the quality scores and the resolutions recorded for challenges.
// The buffers hold the records themselves, so a record changed by one agent is changed for all.
#pragma once

#include "velmora/sdk/structures/nodes.h"
#include "velmora/sdk/structures/tree.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::sdk::structures {

struct ResearchContext {
  explicit ResearchContext(std::string global_goal);

  std::string global_goal;
  int iteration = 0;
  ResearchTreePtr tree = std::make_shared<ResearchTree>();
  ResearchNodePtr current_node;
  std::vector<FindingPtr> findings_buffer;
  std::vector<ChallengePtr> challenges_buffer;
  std::vector<HypothesisPtr> hypotheses_buffer;
  std::vector<double> quality_scores;
  // Challenge identifier to the last resolution recorded for it, in order of first record.
  Json resolutions = Json::object();

  void next_iteration();
  // The buffers only: the records are not attached to current_node, so the stores do not see
  // them twice.
  void add_finding(FindingPtr finding);
  void add_challenge(ChallengePtr challenge);
  void add_hypothesis(HypothesisPtr hypothesis);
  void add_quality_score(double score);
  void record_resolution(const std::string& challenge_id, const Json& resolution);

  // A challenge counts as resolved when its own test says so or a resolution was recorded for
  // it. The share of resolved challenges; 0.0 while there are none.
  double get_resolution_rate() const;
  // Findings of confidence 0.7 or more, in buffer order.
  std::vector<FindingPtr> get_high_confidence_findings() const;
  // Challenges not resolved by the rule above, in buffer order.
  std::vector<ChallengePtr> get_open_challenges() const;
  // The mean of the quality scores; absent before the first.
  std::optional<double> get_average_quality() const;

 private:
  bool counts_as_resolved(const Challenge& challenge) const;
};

using ResearchContextPtr = std::shared_ptr<ResearchContext>;

}  // namespace velmora::sdk::structures
