// The challenge-driven research orchestrator. Each iteration runs in one of three modes:
// - normal: analysis, findings and their elaboration, challenges and their synthesis, resolution
//   attempts, specification, critical questions, evaluation, storage and hypotheses;
// - focus, entered for good once the run holds `challenge_cap` challenges: no new challenges, one
//   open challenge per iteration handed to the targeted resolution agent, exhausted challenges
//   paused, retried with new findings, marked for decomposition or blocked;
// - decomposition: challenges that focus mode gave up are split into sub-challenges.
// Every agent is a replaceable member (agent_roles.h); the storage is reached through a factory.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velmora/orchestrators/agent_roles.h"
#include "velmora/orchestrators/base.h"
#include "velmora/sdk/quality/scoring.h"

namespace velmora::orchestrators {

using sdk::structures::ResearchNode;

// The phases of a normal iteration, in the order they run.
const std::vector<std::string>& default_swarm_phases();

struct SwarmSettings {
  // Phases that run; empty means every default phase. The order of running is fixed.
  std::vector<std::string> phases{};
  int challenge_cap = 20;
  int focus_resolution_attempts = 8;
  int focus_retry_rounds = 3;
  int max_decomposition_depth = 3;
  int max_subchallenges = 5;
  bool use_arxiv = true;
  bool use_web = true;
  int synthesis_findings_threshold = 3;
  int synthesis_iteration_interval = 5;
  // The agent program's terminal, handed to the focused resolver for its sources' time-out lines;
  // none writes none.
  std::ostream* terminal = nullptr;
};

// What one iteration produced, whatever its mode. Entries of phases that did not run stay empty.
struct IterationResult {
  int iteration = 0;
  std::vector<FindingPtr> findings;
  std::vector<ChallengePtr> challenges;
  double quality = 0.0;
  std::string decision = "continue";  // or "complete"
  bool focus_mode = false;
  bool decomposition_mode = false;
  std::optional<Json> analysis;
  std::optional<std::vector<FindingPtr>> elaborated_findings;
  std::optional<SynthesisMap> syntheses;
  std::optional<std::vector<std::string>> synthesis_resolution_candidates;
  std::optional<std::vector<std::string>> synthesis_decomposition_candidates;
  // Normal mode: one record per accepted resolution (challenge, solution, confidence,
  // synthesis_backed). Focus mode: the resolution result when it resolved the target.
  std::optional<std::vector<Json>> resolutions;
  std::optional<Json> focus_resolution;
  std::optional<std::vector<HypothesisPtr>> hypotheses;
  std::optional<int> subchallenges_created;
};

// What the storage phase needs of the graph storage.
class NodeStore {
 public:
  virtual ~NodeStore() = default;
  // Writes the node itself and its links; the result is not read.
  virtual bool store_node(const ResearchNode& node) = 0;
};

// Builds the storage for one storage step over the driver and the run's investigation. May throw
// (the storage cannot be had); the storage step logs that and the run goes on.
using NodeStoreFactory = std::function<std::unique_ptr<NodeStore>(platform::neo4j::Driver& driver,
                                                                  const std::optional<std::string>& investigation_id)>;

// The graph storage of the workspace graph.
NodeStoreFactory graph_node_store();

class SwarmOrchestrator : public BaseOrchestrator {
 public:
  SwarmOrchestrator(LLMBackendPtr llm, std::optional<OrchestratorConfig> config = std::nullopt,
                    SwarmSettings settings = {}, OrchestratorOptions options = {});
  ~SwarmOrchestrator() override;

  OrchestratorResult run(const std::string& goal, const std::optional<std::string>& initial_data = std::nullopt,
                         ResearchContextPtr context = nullptr) override;

  // The base test, except that a locked focus mode keeps the run going while any challenge is
  // open (the quality is not asked then).
  bool _should_continue() override;

  // One iteration in the mode the flags call for.
  IterationResult _run_iteration(const std::string& data);
  IterationResult _run_focus_iteration(const std::string& data, IterationResult results);
  IterationResult _run_decomposition_iteration(const std::string& data, IterationResult results);
  // Stores the context's current node; false (logged and announced) when it was not stored, and
  // the run goes on.
  bool _store_iteration();
  // One iteration on the node within the context of an earlier run; the node takes the
  // iteration's quality as its confidence and is resolved on a "complete" decision.
  IterationResult process_node(const ResearchNodePtr& node, const std::string& data);

  bool has_phase(const std::string& phase) const;

  // Settings.
  std::vector<std::string> phases;
  int challenge_cap;
  int focus_resolution_attempts;
  int focus_retry_rounds;
  int max_decomposition_depth;
  int max_subchallenges;
  bool use_arxiv;
  bool use_web;
  int synthesis_findings_threshold;
  int synthesis_iteration_interval;

  // Agents, built once; each may be replaced.
  std::unique_ptr<AnalyzerRole> analyzer;
  std::unique_ptr<FindingExtractorRole> extractor;
  std::unique_ptr<FindingElaboratorRole> elaborator;
  std::unique_ptr<EvaluatorRole> evaluator;
  std::unique_ptr<ChallengerRole> challenger;
  std::unique_ptr<HypothesisGeneratorRole> hypothesis_agent;
  std::unique_ptr<HypothesisElaboratorRole> hypothesis_expander;
  std::unique_ptr<ChallengeExtractorRole> challenge_extractor;
  std::unique_ptr<ChallengeSpecifierRole> challenge_specifier;
  std::unique_ptr<ResolverRole> resolution_agent;
  std::unique_ptr<SynthesizerRole> synthesis_agent;
  std::unique_ptr<FocusedResolverRole> focused_resolver;
  sdk::quality::QualityScorer quality_scorer;

  NodeStoreFactory node_store_factory = graph_node_store();

  // Mode flags; they outlive a run.
  bool focus_mode = false;
  bool focus_mode_locked = false;
  int _retry_round = 0;
  int _max_retry_rounds;
  bool _decomposition_mode = false;

 private:
  void phase_started(const std::string& message, const std::string& phase, int iteration) const;
  void phase_completed(const std::string& message, const std::string& phase, int iteration,
                       EventFields extra = {}) const;
  void run_normal_phases(const std::string& data, IterationResult& result);
  void run_evaluation_phases(IterationResult& result);
  // Stamps the current retry round on findings that do not carry one yet.
  void stamp_created_round() const;
};

}  // namespace velmora::orchestrators
