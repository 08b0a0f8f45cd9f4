/*
 * Drives a research investigation as a loop of iterations over one shared context, feeding
 * unresolved challenges back into the input data. An iteration takes one of three paths: the
 * normal phases followed by evaluation, a focus iteration that works on at most one open
 * challenge, or a decomposition iteration that splits challenges into smaller ones. The mode flags
 * choose the path, while challenge statuses and the retry round carry work from one iteration to
 * the next. Small adapters put the agents behind role interfaces, so the phases do not depend on
 * agent types. The iteration methods dereference the context unchecked, so it must be set before
 * they run.
 */
#include "velmora/orchestrators/swarm.h"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "platform/log.h"
#include "platform/text.h"
#include "velmora/sdk/storage/graph.h"

#include "velmora/sdk/agents/challenge.h"
#include "velmora/sdk/agents/synthesis.h"
#include "velmora/sdk/agents/targeted_resolution.h"

namespace velmora::orchestrators {

namespace {

using sdk::structures::Challenge;
using sdk::structures::ChallengeFields;
using sdk::structures::NodeStatus;

auto logger() { return platform::log::logger("velmora.orchestrators.swarm"); }

// Three exact overloads are needed: with just the long long and size_t versions, an int argument
// would convert equally well to both and the call would be ambiguous. Other integer types, such as
// the result of count_if, need a cast at the call.
std::string num(long long value) { return std::to_string(value); }
std::string num(std::size_t value) { return std::to_string(value); }
std::string num(int value) { return std::to_string(value); }

// Truth of a reply value as the agents mean it: null, false, zero and empty values are false.
bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  // Arrays and objects are judged by whether they have elements, not by what those elements hold:
  // [] is false and [0] is true.
  return !value.empty();
}

// The entry of a mapping, or the fallback when it is absent (or the value is no mapping).
Json entry(const Json& mapping, const std::string& key, Json fallback) {
  // A key that is present with a null value gives that null, not the fallback. The result is a
  // copy, so changing it does not change the mapping.
  if (mapping.is_object() && mapping.contains(key)) return mapping.at(key);
  return fallback;
}

// Text that looks like a number is not parsed: "3" counts as 0, just as null does.
double number_of(const Json& value) { return value.is_number() ? value.get<double>() : 0.0; }

// a + b, kept an integer when both are.
Json add_numbers(const Json& a, const Json& b) {
  // 2 + 3 stays the integer 5, while 2 + 1.5 goes through the line below and gives 3.5. Anything
  // that is not a number adds 0.
  if (a.is_number_integer() && b.is_number_integer()) return a.get<long long>() + b.get<long long>();
  return number_of(a) + number_of(b);
}

// Counts how many times a challenge's line of ancestors has been split. A challenge without the
// metadata entry, or with a non-numeric one, is at depth 0; the decomposition iteration writes
// parent depth + 1 on the parts it creates.
int decomposition_depth(const Challenge& challenge) {
  const Json depth = entry(challenge.metadata, "decomposition_depth", 0);
  return depth.is_number() ? depth.get<int>() : 0;
}

// Whether an elaboration gave the hypothesis an explanation it did not have before.
bool newly_explained(const sdk::structures::Hypothesis& h, const std::optional<std::string>& before) {
  // The text must differ from the earlier one, so an elaboration that hands back the same
  // explanation is not new. Going from no explanation to an empty string does not count either.
  return h.explanation && !h.explanation->empty() && h.explanation != before;
}

// Lower values sort first. An unknown or empty priority falls in the middle with value 1, so it
// comes after "high" and "critical" and before "low".
int priority_value(const std::string& priority) {
  if (priority == "high" || priority == "critical") return 0;
  if (priority == "low") return 2;
  return 1;
}

// Gives a new list in buffer order that shares the challenges themselves. A status changed through
// the list is seen in the buffer, but the list does not follow later changes, so callers ask again
// when they need current statuses.
std::vector<ChallengePtr> with_status(const std::vector<ChallengePtr>& challenges, NodeStatus status) {
  std::vector<ChallengePtr> out;
  for (const auto& c : challenges) {
    if (c->status == status) out.push_back(c);
  }
  return out;
}

// Orders by priority first and by depth within a priority: a high challenge at depth 2, (0, 2),
// comes before a medium one at depth 0, (1, 0). The stable sort keeps buffer order among equals,
// which makes the choice of the next challenge repeatable.
void sort_by_priority(std::vector<ChallengePtr>& challenges) {
  std::stable_sort(challenges.begin(), challenges.end(), [](const ChallengePtr& a, const ChallengePtr& b) {
    return std::make_tuple(priority_value(a->priority), a->depth) <
           std::make_tuple(priority_value(b->priority), b->depth);
  });
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The result points into the given map, so it must not outlive the map or a change to it. Null
// means no entry for the id; the entry found can itself hold a null pointer, so callers have to
// check both levels.
const ChallengeSynthesisPtr* find_synthesis(const SynthesisMap& syntheses, const std::string& id) {
  for (const auto& [key, synthesis] : syntheses) {
    if (key == id) return &synthesis;
  }
  return nullptr;
}

// Counts code points rather than bytes, so an accented letter that takes two bytes in UTF-8 adds 1
// when it is one code point. No explanation gives 0.
std::size_t explanation_length(const std::optional<std::string>& explanation) {
  return explanation ? platform::text::code_points(*explanation) : 0;
}

// Work list of the resolution and specification phases: backed challenges go to the front (so
// they come out in reverse buffer order), the others to the back.
struct WorkItem {
  ChallengePtr challenge;
  // Set when the synthesis put the challenge forward, either in its candidate list or in the
  // recommendation kept on the challenge. It decides the place in the queue and is reported in
  // events and records.
  bool backed;
};

// Puts the graph storage behind the NodeStore interface, so that _store_iteration depends on the
// factory it was given and not on the storage class.
class GraphNodeStore : public NodeStore {
 public:
  GraphNodeStore(platform::neo4j::Driver& driver, const std::optional<std::string>& investigation_id)
      : storage_(driver, investigation_id) {}
  bool store_node(const ResearchNode& node) override { return storage_.store_node(node); }

 private:
  sdk::storage::GraphStorage storage_;
};

namespace agents = sdk::agents;

// This and the adapters below own their agent and forward to it. The roles take the context by
// reference while the agents take a pointer, so an agent called through an adapter gets a context
// address that is not null.
class ChallengeExtractor : public ChallengeExtractorRole {
 public:
  ChallengeExtractor(LLMBackendPtr llm, OnEvent on_event) : agent_(std::move(llm), std::move(on_event)) {}
  std::vector<ChallengePtr> extract(const std::string& data, ResearchContext& context) override {
    return agent_.extract(data, &context);
  }

 private:
  agents::ChallengeExtractorAgent agent_;
};

class Specifier : public ChallengeSpecifierRole {
 public:
  Specifier(LLMBackendPtr llm, OnEvent on_event) : agent_(std::move(llm), std::move(on_event)) {}
  std::vector<ChallengePtr> specify(const ChallengePtr& challenge, ResearchContext& context) override {
    return agent_.specify(challenge, &context);
  }

 private:
  agents::ChallengeSpecifierAgent agent_;
};

class Resolver : public ResolverRole {
 public:
  Resolver(LLMBackendPtr llm, OnEvent on_event) : agent_(std::move(llm), std::move(on_event)) {}
  Json resolve(const ChallengePtr& challenge, const std::vector<FindingPtr>& findings,
               ResearchContext& context) override {
    return agent_.resolve(challenge, findings, &context);
  }

 private:
  agents::ResolutionAgent agent_;
};

class Synthesizer : public SynthesizerRole {
 public:
  Synthesizer(LLMBackendPtr llm, OnEvent on_event, int min_findings, int iteration_interval)
      : agent_(std::move(llm), std::move(on_event)) {
    // The two limits are plain members of the agent, so they are set after it is built. They have
    // to be in place before the first batch_synthesize call, which is why the constructor does it.
    agent_.MIN_FINDINGS_FOR_SYNTHESIS = min_findings;
    agent_.ITERATION_INTERVAL = iteration_interval;
  }
  SynthesisMap batch_synthesize(const std::vector<ChallengePtr>& challenges, ResearchContext& context, int iteration,
                                bool force) override {
    return agent_.batch_synthesize(challenges, &context, iteration, force);
  }
  std::vector<std::string> get_resolution_candidates(const SynthesisMap& syntheses) override {
    return agent_.get_resolution_candidates(syntheses);
  }
  std::vector<std::string> get_decomposition_candidates(const SynthesisMap& syntheses) override {
    return agent_.get_decomposition_candidates(syntheses);
  }

 private:
  agents::ChallengeSynthesisAgent agent_;
};

// These factories return the role interface, so the orchestrator's constructor does not name the
// adapter classes. The callbacks and the backend are taken by value and moved on into the agent.
std::unique_ptr<ChallengeExtractorRole> make_challenge_extractor(LLMBackendPtr llm, OnEvent on_event) {
  return std::make_unique<ChallengeExtractor>(std::move(llm), std::move(on_event));
}
std::unique_ptr<ChallengeSpecifierRole> make_specifier(LLMBackendPtr llm, OnEvent on_event) {
  return std::make_unique<Specifier>(std::move(llm), std::move(on_event));
}
std::unique_ptr<ResolverRole> make_resolver(LLMBackendPtr llm, OnEvent on_event) {
  return std::make_unique<Resolver>(std::move(llm), std::move(on_event));
}
std::unique_ptr<SynthesizerRole> make_synthesizer(LLMBackendPtr llm, OnEvent on_event, int min_findings, int interval) {
  return std::make_unique<Synthesizer>(std::move(llm), std::move(on_event), min_findings, interval);
}
class FocusedResolver : public FocusedResolverRole {
 public:
  FocusedResolver(LLMBackendPtr llm, OnEvent on_event, agents::TargetedResolutionSettings settings)
      : agent_(std::move(llm), std::move(settings), std::move(on_event)) {}
  Json resolve_with_focus(const ChallengePtr& challenge, ResearchContext& context,
                          const std::vector<FindingPtr>& existing_findings) override {
    return agent_.resolve_with_focus(challenge, &context, existing_findings);
  }

 private:
  agents::TargetedResolutionAgent agent_;
};

// Every other setting keeps the agent's own default.
std::unique_ptr<FocusedResolverRole> make_focused_resolver(LLMBackendPtr llm, OnEvent on_event, int max_attempts,
                                                           bool use_arxiv, bool use_web, std::ostream* terminal) {
  agents::TargetedResolutionSettings settings;
  settings.max_attempts = max_attempts;
  // The same figure as the confidence an answer needs in the normal resolution phase, though the
  // two are set separately: changing one leaves the other as it is.
  settings.min_confidence = 0.7;
  settings.use_arxiv = use_arxiv;
  settings.use_web = use_web;
  settings.terminal = terminal;
  return std::make_unique<FocusedResolver>(std::move(llm), std::move(on_event), std::move(settings));
}

}  // namespace

// The static list is built on the first call and shared afterwards, so callers get a reference
// that stays valid and must copy it to change it. The list says which phases run, not in what
// order: the order is fixed by the code that tests has_phase.
const std::vector<std::string>& default_swarm_phases() {
  static const std::vector<std::string> phases = {
      "analyze",
      "extract_findings",
      "elaborate_findings",
      "extract_challenges",
      "synthesize_challenges",
      "attempt_resolution",
      "specify_challenges",
      "compare_goals",
      "generate_challenges",
      "evaluate",
      "store",
      "hypothesize",
      "elaborate_hypotheses",
  };
  return phases;
}

// The returned factory builds a new store on every call, bound to the driver and investigation
// passed in that call. Nothing is connected when the factory itself is made.
NodeStoreFactory graph_node_store() {
  return [](platform::neo4j::Driver& driver, const std::optional<std::string>& investigation_id) {
    return std::make_unique<GraphNodeStore>(driver, investigation_id);
  };
}

// llm_ is moved into the base class, so the agents are built from the base's llm member and not
// from the emptied parameter. Members are initialized in the order of their declaration, not of
// this list: the settings that the agents' factories read, such as synthesis_findings_threshold,
// must be declared before those agents. An empty phase list in the settings selects the default
// phases rather than none.
SwarmOrchestrator::SwarmOrchestrator(LLMBackendPtr llm_, std::optional<OrchestratorConfig> config_,
                                     SwarmSettings settings, OrchestratorOptions options)
    : BaseOrchestrator(std::move(llm_), config_, std::move(options)),
      phases(settings.phases.empty() ? std::vector<std::string>(default_swarm_phases()) : std::move(settings.phases)),
      challenge_cap(settings.challenge_cap),
      focus_resolution_attempts(settings.focus_resolution_attempts),
      focus_retry_rounds(settings.focus_retry_rounds),
      max_decomposition_depth(settings.max_decomposition_depth),
      max_subchallenges(settings.max_subchallenges),
      use_arxiv(settings.use_arxiv),
      use_web(settings.use_web),
      synthesis_findings_threshold(settings.synthesis_findings_threshold),
      synthesis_iteration_interval(settings.synthesis_iteration_interval),
      analyzer(make_analyzer(llm, on_event)),
      extractor(make_extractor(llm, on_event)),
      elaborator(make_elaborator(llm, on_event)),
      evaluator(make_evaluator(llm, on_event, config.quality_threshold)),
      challenger(make_challenger(llm, on_event)),
      hypothesis_agent(make_hypothesis_agent(llm, on_event)),
      hypothesis_expander(make_hypothesis_expander(llm, on_event)),
      challenge_extractor(make_challenge_extractor(llm, on_event)),
      challenge_specifier(make_specifier(llm, on_event)),
      resolution_agent(make_resolver(llm, on_event)),
      synthesis_agent(make_synthesizer(llm, on_event, synthesis_findings_threshold, synthesis_iteration_interval)),
      focused_resolver(
          make_focused_resolver(llm, on_event, focus_resolution_attempts, use_arxiv, use_web, settings.terminal)),
      quality_scorer(config.quality_threshold),
      _max_retry_rounds(focus_retry_rounds) {}

SwarmOrchestrator::~SwarmOrchestrator() = default;

// Compares names exactly. A name in the list that no phase asks for has no effect, and a repeated
// name does not make its phase run twice.
bool SwarmOrchestrator::has_phase(const std::string& phase) const {
  return std::find(phases.begin(), phases.end(), phase) != phases.end();
}

bool SwarmOrchestrator::_should_continue() {
  if (!context) return false;
  // The iteration limit comes before the focus test below, so even a locked focus mode with open
  // challenges cannot run past it.
  if (context->iteration >= config.max_iterations) return false;
  // In locked focus mode, good quality alone does not end the loop while a challenge is still
  // OPEN. Paused or blocked challenges do not hold it open; for them the quality test below
  // decides.
  if (focus_mode_locked && !with_status(context->challenges_buffer, NodeStatus::OPEN).empty()) return true;
  if (_get_quality_score() >= config.quality_threshold) return false;
  return true;
}

OrchestratorResult SwarmOrchestrator::run(const std::string& goal, const std::optional<std::string>& initial_data,
                                          ResearchContextPtr given) {
  const auto start = std::chrono::steady_clock::now();
  emit("Starting swarm orchestration: " + first_chars(goal, 100) + "...", "system");
  // The run is set up before the first data is worked out and before the loop condition, which
  // gives false at once when there is no context.
  _begin_run(goal, std::move(given));
  std::string data = _first_data(goal, initial_data);
  int iterations = 0;
  emit("🧠 Velmorating...", "system");

  while (_should_continue()) {
    ++iterations;
    context->next_iteration();
    // The context's count, not this run's: a resumed investigation goes on from where it was.
    emit("=== Swarm Iteration " + num(context->iteration) + " ===", "iteration_started",
         {{"iteration", context->iteration}, {"max_iterations", config.max_iterations}});
    const IterationResult result = _run_iteration(data);
    // A "complete" decision leaves the loop directly, without asking _should_continue again.
    // Whoever sets the decision must therefore have allowed for open challenges already.
    if (result.decision == "complete") {
      emit("Quality threshold reached", "system");
      break;
    }
    // The next iteration sees what is still unresolved, at most five challenges per block.
    std::vector<std::string> lines;
    for (const auto& challenge : context->challenges_buffer) {
      if (challenge->is_resolved()) continue;
      lines.push_back("- " + challenge->statement);
      if (lines.size() == 5) break;
    }
    // The block is appended and earlier ones stay in the data, so the input grows with each round
    // and a challenge that stays unresolved can appear several times.
    if (!lines.empty()) data += "\n\nUnresolved challenges:\n" + platform::text::join(lines, "\n");
  }

  const double duration = seconds_since(start);
  OrchestratorResult result = _result_frame(goal);
  // Success depends on the quality score alone. A run that ended because all its challenges were
  // resolved or blocked still reports failure when the score is below the threshold.
  result.success = _get_quality_score() >= config.quality_threshold;
  // Counts the iterations of this run, which is less than the context's count when an
  // investigation was resumed: going from 4 to 6 gives 2 here.
  result.iterations = iterations;
  result.quality_score = _get_quality_score();
  result.duration_seconds = duration;
  result.metadata["phases_run"] = phases;
  result.metadata["resolution_rate"] = context->get_resolution_rate();
  emit("✓ Velmorating complete: " + whole_percent(result.quality_score) + " quality, " + num(result.findings.size()) +
           " findings",
       "system");
  return result;
}

void SwarmOrchestrator::phase_started(const std::string& message, const std::string& phase, int iteration) const {
  emit(message, "phase_started", {{"phase", phase}, {"iteration", iteration}});
}

void SwarmOrchestrator::phase_completed(const std::string& message, const std::string& phase, int iteration,
                                        EventFields extra) const {
  EventFields fields = {{"phase", phase}, {"iteration", iteration}};
  // The phase and iteration come first in the event and the phase's own fields follow. The fields
  // are moved out of extra, which is this function's own copy.
  for (auto& field : extra) fields.push_back(std::move(field));
  emit(message, "phase_completed", std::move(fields));
}

// Marks findings with the retry round in which they turned up, so that a focus iteration can tell
// new evidence from old. An existing mark is kept, otherwise old findings would look new after
// every retry. It covers the context's whole buffer, so it should run after each step that may add
// findings and before the round changes.
void SwarmOrchestrator::stamp_created_round() const {
  for (const auto& finding : context->findings_buffer) {
    if (!finding->metadata.is_object()) continue;
    if (!finding->metadata.contains("created_round")) finding->metadata["created_round"] = _retry_round;
  }
}

IterationResult SwarmOrchestrator::_run_iteration(const std::string& data) {
  IterationResult result;
  result.iteration = context->iteration;

  const auto& buffer = context->challenges_buffer;
  const std::size_t total = buffer.size();
  const auto open =
      std::count_if(buffer.begin(), buffer.end(), [](const ChallengePtr& c) { return !c->is_resolved(); });

  // The lock switches focus mode back on at the start of an iteration, even if the previous one
  // switched it off. The entry event below is sent just when the cap is first met, not on each
  // locked iteration.
  if (focus_mode_locked) {
    // The total includes resolved challenges, so resolving some does not move the count away from
    // the cap. The comparison is signed because challenge_cap may be negative, and an unsigned one
    // would turn it into a huge number.
    focus_mode = true;
  } else if (static_cast<long long>(total) >= challenge_cap) {
    focus_mode = true;
    focus_mode_locked = true;
    emit("ENTERING FOCUS MODE: " + num(total) + " challenges (cap: " + num(challenge_cap) + ")", "focus_mode_entered",
         {{"challenge_count", total}, {"open_challenges", open}, {"cap", challenge_cap}});
  }
  result.focus_mode = focus_mode;
  result.decomposition_mode = _decomposition_mode;

  // Decomposition is tested first because a locked focus mode has just set focus_mode again above.
  // In the other order, challenges waiting to be split would not get their iteration.
  if (_decomposition_mode) return _run_decomposition_iteration(data, std::move(result));
  if (focus_mode) return _run_focus_iteration(data, std::move(result));

  run_normal_phases(data, result);
  run_evaluation_phases(result);
  emit("Iteration " + num(result.iteration) + " complete", "iteration_completed",
       {{"iteration", result.iteration}, {"quality", result.quality}, {"decision", result.decision}});
  return result;
}

// Runs the phases that gather material and work on challenges. Later phases use what earlier ones
// leave in the result: the extractor takes the analysis, and the resolution and specification
// phases take the candidate lists from the synthesis. A phase that is switched off leaves its
// field unset, and the later ones fall back to an empty value.
void SwarmOrchestrator::run_normal_phases(const std::string& data, IterationResult& result) {
  ResearchContext& ctx = *context;
  const int it = result.iteration;
  auto completed = [&](const std::string& message, const std::string& phase, EventFields extra = {}) {
    phase_completed(message, phase, it, std::move(extra));
  };

  if (has_phase("analyze")) {
    phase_started("Phase 1: Analyzing...", "analyze", it);
    result.analysis = analyzer->analyze(data, ctx);
    completed("Phase 1 complete", "analyze");
  }

  if (has_phase("extract_findings")) {
    phase_started("Phase 2: Extracting findings...", "extract_findings", it);
    // Without an analysis phase the extractor works from the data alone.
    result.findings = extractor->extract(data, ctx, result.analysis.value_or(Json()));
    // Done straight after extraction, while the retry round is still the one in which these
    // findings were made.
    stamp_created_round();
    completed("Phase 2 complete", "extract_findings", {{"count", result.findings.size()}});
  }

  if (has_phase("elaborate_findings") && !result.findings.empty()) {
    phase_started("Phase 2b: Elaborating findings...", "elaborate_findings", it);
    std::vector<FindingPtr> to_elaborate;
    for (const auto& f : result.findings) {
      if (f->confidence >= 0.5) to_elaborate.push_back(f);
    }
    if (!to_elaborate.empty()) {
      result.elaborated_findings = elaborator->elaborate_all(to_elaborate, ctx, 0.5, 10);
      for (const auto& f : *result.elaborated_findings) {
        if (!f->explanation || f->explanation->empty()) continue;
        emit("Elaborated: " + first_chars(f->statement, 60) + "...", "finding_elaborated",
             {{"finding", f}, {"has_explanation", true}, {"explanation_length", explanation_length(f->explanation)}});
      }
    }
    // Counts the findings sent for elaboration, not those that came back with an explanation.
    completed("Phase 2b complete", "elaborate_findings", {{"count", to_elaborate.size()}});
  }

  if (has_phase("extract_challenges")) {
    phase_started("Phase 3: Extracting challenges...", "extract_challenges", it);
    result.challenges = challenge_extractor->extract(data, ctx);
    completed("Phase 3 complete", "extract_challenges", {{"count", result.challenges.size()}});
  }

  if (has_phase("synthesize_challenges")) {
    phase_started("Phase 3b: Synthesizing challenge state...", "synthesize_challenges", it);
    std::vector<ChallengePtr> open;
    for (const auto& c : ctx.challenges_buffer) {
      if (!c->is_resolved()) open.push_back(c);
    }
    if (open.empty()) {
      // An empty map is stored rather than nothing, which tells a synthesis that had no work from
      // a phase that did not run. The candidate lists stay unset, and the next phases read them as
      // empty.
      result.syntheses = SynthesisMap{};
      completed("Phase 3b complete (no open challenges)", "synthesize_challenges");
    } else {
      result.syntheses = synthesis_agent->batch_synthesize(open, ctx, it, false);
      result.synthesis_resolution_candidates = synthesis_agent->get_resolution_candidates(*result.syntheses);
      result.synthesis_decomposition_candidates = synthesis_agent->get_decomposition_candidates(*result.syntheses);
      const auto synthesized = result.syntheses->size();
      const auto ready = result.synthesis_resolution_candidates->size();
      const auto split = result.synthesis_decomposition_candidates->size();
      completed(
          "Synthesis complete: " + num(synthesized) + " challenges analyzed, " + num(ready) +
              " ready for resolution, " + num(split) + " need decomposition",
          "synthesize_challenges",
          {{"synthesized_count", synthesized}, {"resolution_candidates", ready}, {"decomposition_candidates", split}});
    }
  }

  if (has_phase("attempt_resolution")) {
    phase_started("Phase 4: Attempting resolutions...", "attempt_resolution", it);
    const std::vector<std::string> candidates =
        result.synthesis_resolution_candidates.value_or(std::vector<std::string>{});
    // The list is filled before the first resolver call, so the buffer is not being walked while
    // an agent that holds the context is at work.
    std::deque<WorkItem> work;
    for (const auto& c : ctx.challenges_buffer) {
      if (c->is_resolved()) continue;
      const bool listed = contains(candidates, c->id);
      // The recommendation kept on the challenge counts as well as this iteration's list, so a
      // challenge can still be backed when the current synthesis did not name it.
      const bool recommended = c->get_synthesis_recommendation() == "attempt_resolution";
      if (listed || recommended) {
        // With buffer order A, B, C, D and B and D backed, the queue becomes D, B, A, C.
        work.push_front({c, true});
      } else {
        work.push_back({c, false});
      }
    }
    std::vector<Json> resolutions;
    for (const auto& [challenge, backed] : work) {
      try {
        if (backed) {
          emit("Synthesis-backed resolution: " + first_chars(challenge->statement, 50) + "...",
               "resolution_synthesis_backed", {{"challenge_id", challenge->id}});
        }
        // The resolver gets a copy of the findings list, which stays fixed for the call even if
        // the context's buffer grows meanwhile. The findings themselves are shared, not
        // duplicated.
        const Json answer = resolution_agent->resolve(challenge, std::vector<FindingPtr>(ctx.findings_buffer), ctx);
        if (!answer.is_object() || answer.empty()) continue;
        const Json confidence = entry(answer, "confidence", 0);
        // An answer of exactly 0.7 is kept and one of 0.69 is dropped. A missing confidence reads
        // as 0 and is dropped too, as is one that is not a number.
        if (!confidence.is_number() || confidence.get<double>() < 0.7) continue;
        Json record = Json::object();
        record["challenge"] = challenge->statement;
        record["solution"] = entry(answer, "solution", nullptr);
        record["confidence"] = confidence;
        record["synthesis_backed"] = backed;
        resolutions.push_back(std::move(record));
      } catch (const std::exception& e) {
        const std::string error = e.what();
        logger()->error("Resolution failed for challenge {}: {}", challenge->id, error);
        emit("Resolution error: " + first_chars(error, 100), "resolution_error",
             {{"challenge_id", challenge->id}, {"error", first_chars(error, 200)}});
      }
    }
    // Read before the move below, since a vector that has been moved from no longer has a count to
    // rely on.
    const auto accepted = resolutions.size();
    result.resolutions = std::move(resolutions);
    completed("Phase 4 complete", "attempt_resolution", {{"count", accepted}});
  }

  if (has_phase("specify_challenges")) {
    phase_started("Phase 5: Specifying challenges...", "specify_challenges", it);
    int added = 0;
    const std::vector<std::string> candidates =
        result.synthesis_decomposition_candidates.value_or(std::vector<std::string>{});
    // A negative cap becomes 0 before the cast. Cast directly, -1 would turn into the largest
    // size_t and the cap would disappear. With 0 the test below holds even for an empty buffer,
    // and no sub-challenges are made.
    const auto cap = static_cast<std::size_t>(std::max(challenge_cap, 0));
    if (ctx.challenges_buffer.size() >= cap) {
      emit("Skipping sub-challenge creation - already at cap (" + num(ctx.challenges_buffer.size()) + "/" +
               num(challenge_cap) + ")",
           "info");
    } else {
      std::deque<WorkItem> work;
      const std::vector<ChallengePtr> snapshot = ctx.challenges_buffer;
      for (const auto& c : snapshot) {
        // Challenges that already have sub-challenges are passed over, so they are not split again
        // in each iteration. Since the queue is complete before the first addition, parts created
        // in this phase are not split in the same pass.
        if (c->is_resolved() || !c->sub_challenges.empty()) continue;
        const bool listed = contains(candidates, c->id);
        const bool recommended = c->get_synthesis_recommendation() == "decompose";
        if (listed || recommended) {
          work.push_front({c, true});
        } else {
          work.push_back({c, false});
        }
      }
      for (const auto& [challenge, backed] : work) {
        if (ctx.challenges_buffer.size() >= cap) {
          emit("Challenge cap reached (" + num(challenge_cap) + ") - stopping sub-challenge creation",
               "challenge_cap_reached", {{"count", ctx.challenges_buffer.size()}});
          // The lock takes effect in the next iteration. focus_mode itself stays false for the
          // rest of this one, and the evaluation phase relies on that pair of values to see that
          // the cap was reached just now.
          focus_mode_locked = true;
          break;
        }
        if (backed) {
          emit("Synthesis-backed decomposition: " + first_chars(challenge->statement, 50) + "...",
               "decomposition_synthesis_backed", {{"challenge_id", challenge->id}});
        }
        for (const auto& sub : challenge_specifier->specify(challenge, ctx)) {
          // Tested before each addition so the buffer stops exactly at the cap: with a cap of 20,
          // 18 challenges and three new parts, two are added and the third is dropped.
          if (ctx.challenges_buffer.size() >= cap) break;
          ctx.add_challenge(sub);
          ++added;
        }
      }
    }
    completed("Phase 5 complete", "specify_challenges", {{"count", added}});
  }
}

// Judges the iteration and acts on the verdict. The quality and decision set by the evaluation
// gate storing and hypotheses, so that phase has to stay ahead of them. Elaboration in turn works
// on the hypotheses generated just before it.
void SwarmOrchestrator::run_evaluation_phases(IterationResult& result) {
  ResearchContext& ctx = *context;
  const int it = result.iteration;
  const auto cap = static_cast<std::size_t>(std::max(challenge_cap, 0));
  auto completed = [&](const std::string& message, const std::string& phase, EventFields extra = {}) {
    phase_completed(message, phase, it, std::move(extra));
  };

  if (has_phase("compare_goals")) {
    phase_started("Phase 6: Comparing to goals...", "compare_goals", it);
    completed("Phase 6 complete", "compare_goals");
  }

  if (has_phase("generate_challenges")) {
    phase_started("Phase 7: Generating critical questions...", "generate_challenges", it);
    if (ctx.challenges_buffer.size() >= cap) {
      emit("Skipping critical questions - at challenge cap (" + num(challenge_cap) + ")", "info");
    } else if (!ctx.findings_buffer.empty()) {
      // Takes the first five findings of the buffer, or fewer if there are not that many. Without
      // the minimum, the end iterator would lie beyond a shorter buffer.
      const std::vector<FindingPtr> oldest(
          ctx.findings_buffer.begin(), ctx.findings_buffer.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                                                         5, ctx.findings_buffer.size())));
      for (const auto& question : challenger->challenge(oldest, ctx)) {
        // The questions come as one batch, so the cap is tested again for each: with one place
        // left, the first question is added and the rest are dropped.
        if (ctx.challenges_buffer.size() >= cap) break;
        auto challenge = std::make_shared<Challenge>(ChallengeFields{.statement = question,
                                                                     .challenge_type = "derived",
                                                                     .priority = "medium",
                                                                     .parent_context = "Generated from findings"});
        ctx.add_challenge(challenge);
        emit("Critical question: " + first_chars(challenge->statement, 80), "challenge_created",
             {{"challenge", challenge}});
      }
    }
    completed("Phase 7 complete", "generate_challenges");
  }

  if (has_phase("evaluate")) {
    phase_started("Phase 8: Evaluating quality...", "evaluate", it);
    const Json evaluation = evaluator->evaluate(ctx);
    result.quality = evaluation.at("quality_score").get<double>();
    result.decision = evaluation.at("decision").get<std::string>();
    if (focus_mode_locked && !focus_mode && result.decision == "complete") {
      // Specification has just reached the cap: the open challenges get their focus iterations.
      emit("Forcing focus iteration despite " + whole_percent(result.quality) + " quality - need to resolve challenges",
           "focus_mode_forced");
      // Changing the decision is what keeps the run going: run() leaves its loop on "complete"
      // without consulting _should_continue, so the lock alone would not be enough.
      result.decision = "continue";
    }
    completed("Phase 8 complete", "evaluate", {{"quality", result.quality}});
  }

  // Storing needs the phase, the setting, a driver and a quality of at least 0.5. A failed store
  // is reported as a completed phase with a failed flag, and the iteration goes on.
  if (has_phase("store") && config.store_to_neo4j && driver && result.quality >= 0.5) {
    phase_started("Phase 9: Storing to database...", "store", it);
    if (_store_iteration()) {
      completed("Phase 9 complete", "store");
    } else {
      completed("Phase 9 failed", "store", {{"failed", true}});
    }
  }

  if (has_phase("hypothesize") && result.quality >= 0.5) {
    phase_started("Phase 10: Generating hypotheses...", "hypothesize", it);
    result.hypotheses = hypothesis_agent->generate(ctx);
    completed("Phase 10 complete", "hypothesize", {{"count", result.hypotheses->size()}});
  }

  if (has_phase("elaborate_hypotheses") && result.hypotheses && !result.hypotheses->empty()) {
    phase_started("Phase 10b: Elaborating hypotheses...", "elaborate_hypotheses", it);
    std::vector<HypothesisPtr> to_elaborate;
    for (const auto& h : *result.hypotheses) {
      // The phase elaborates from 0.5 upwards. Weaker hypotheses stay in the result without an
      // attempt, and the count reported at the end leaves them out.
      if (h->confidence >= 0.5) to_elaborate.push_back(h);
    }
    const std::size_t n = to_elaborate.size();
    if (n > 0) {
      emit("Elaborating " + num(n) + " high-confidence hypotheses", "hypothesis_elaboration_started", {{"total", n}});
      std::size_t number = 0;
      for (const auto& h : to_elaborate) {
        ++number;
        emit("Elaborating hypothesis " + num(number) + "/" + num(n) + ": " + first_chars(h->statement, 50) + "...",
             "hypothesis_elaborating", {{"current", number}, {"total", n}});
        // Copied before the call, because the expander gets the shared hypothesis and may change
        // it in place. A reference would then compare the new text with itself.
        const auto before = h->explanation;
        const HypothesisPtr done = hypothesis_expander->elaborate(h, ctx);
        // An elaboration that failed has said so; the hypothesis is not announced as elaborated.
        if (!newly_explained(*done, before)) continue;
        emit("Hypothesis elaborated: " + first_chars(done->statement, 60) + "...", "hypothesis_elaborated",
             {{"hypothesis", done},
              {"has_explanation", true},
              {"explanation_length", explanation_length(done->explanation)}});
      }
    }
    completed("Phase 10b complete", "elaborate_hypotheses", {{"count", n}});
  }
}

// Works on at most one challenge per iteration. With none open it first tries to reopen the paused
// ones, or hands them over for decomposition and returns early. Otherwise it picks the best open
// challenge, runs the focused resolver, updates the status of a failed one, and lets the statuses
// left in the buffer decide what comes next.
IterationResult SwarmOrchestrator::_run_focus_iteration(const std::string&, IterationResult results) {
  ResearchContext& ctx = *context;
  const int it = results.iteration;
  const auto& buffer = ctx.challenges_buffer;
  emit("FOCUS MODE: Iteration " + num(it), "focus_iteration_started", {{"iteration", it}});

  std::vector<ChallengePtr> open = with_status(buffer, NodeStatus::OPEN);
  sort_by_priority(open);

  // Gives the paused challenges up to decomposition (or blocks them at the depth limit).
  // Each change is announced, so that the graph holds the status the run holds.
  auto mark_for_decomposition = [&](const std::vector<ChallengePtr>& paused, const std::string& reason) {
    for (const auto& c : paused) {
      const int depth = decomposition_depth(*c);
      // With a limit of 2, challenges at depth 0 and 1 are marked for splitting and one at depth 2
      // is blocked. Without this stop, parts that cannot be resolved would be split again and
      // again.
      if (depth >= max_decomposition_depth) {
        c->status = NodeStatus::BLOCKED;
        c->metadata["blocked_reason"] = "Max decomposition depth (" + num(max_decomposition_depth) + ") reached";
        emit("Challenge blocked - max decomposition depth reached (depth: " + num(depth) + ")", "challenge_blocked",
             {{"challenge_id", c->id},
              {"blocked_reason", c->metadata["blocked_reason"]},
              {"decomposition_depth", depth}});
      } else {
        c->status = NodeStatus::NEEDS_DECOMPOSITION;
        c->metadata["decomposition_reason"] = reason;
        emit("Challenge needs decomposition: " + first_chars(c->statement, 60) + "...", "challenge_needs_decomposition",
             {{"challenge_id", c->id}, {"decomposition_reason", reason}, {"decomposition_depth", depth}});
      }
    }
  };
  // Leaves focus mode so that the next iteration takes the decomposition path. Callers return its
  // result at once, which skips the evaluation and hypotheses of this iteration.
  auto hand_over = [&]() {
    emit("Exiting focus mode for decomposition phase", "focus_mode_decomposition");
    focus_mode = false;
    _decomposition_mode = true;
    results.decision = "continue";
    return results;
  };

  if (open.empty()) {
    const std::vector<ChallengePtr> paused = with_status(buffer, NodeStatus::PAUSED);
    // With nothing open and nothing paused there is nothing to retry or split: the evaluation
    // below decides (focus mode complete, or decomposition of challenges still marked for it),
    // rather than handing an empty decomposition back and forth until the iteration limit.
    if (!paused.empty()) {
      const auto findings_since_last_retry =
          std::count_if(ctx.findings_buffer.begin(), ctx.findings_buffer.end(), [&](const FindingPtr& f) {
            // A finding without a mark counts as round 0. In round 1, a finding marked 0 is
            // therefore old and one marked 1 is new.
            const Json round = entry(f->metadata, "created_round", 0);
            return (round.is_number() ? round.get<double>() : 0.0) >= _retry_round;
          });
      if (_retry_round < _max_retry_rounds) {
        // Round 0 leads to a retry even without any findings, so paused challenges get a second
        // try. Later rounds need new evidence, since repeating the attempt with the same findings
        // would have nothing to add.
        if (findings_since_last_retry > 0 || _retry_round == 0) {
          ++_retry_round;
          emit("RETRY ROUND " + num(_retry_round) + "/" + num(_max_retry_rounds) + ": Retrying " + num(paused.size()) +
                   " paused challenges with " + num(static_cast<long long>(findings_since_last_retry)) +
                   " new findings",
               "focus_retry_round",
               {{"round", _retry_round}, {"paused_count", paused.size()}, {"new_findings", findings_since_last_retry}});
          for (const auto& c : paused) {
            c->status = NodeStatus::OPEN;
            c->metadata["retry_round"] = _retry_round;
            // Carries the earlier tries into the new round, where the pause step adds to them: 3
            // tries before the retry and 3 more after it give a total of 6.
            c->metadata["previous_attempts"] = entry(c->metadata, "total_attempts", 0);
            c->metadata["findings_at_retry"] = ctx.findings_buffer.size();
            // Open again, in the graph too.
            emit("Reopened for retry: " + first_chars(c->statement, 60) + "...", "challenge_updated",
                 {{"challenge_id", c->id}, {"challenge", c}});
          }
          // The reopened challenges are used in this same iteration, so a retry does not cost an
          // extra one.
          open = paused;
          sort_by_priority(open);
        } else {
          emit("No new findings to retry with - marking " + num(paused.size()) + " challenges for decomposition",
               "challenges_need_decomposition");
          mark_for_decomposition(paused, "No new findings after retry rounds");
          return hand_over();
        }
      } else {
        emit("Max retry rounds (" + num(_max_retry_rounds) + ") reached - marking challenges for decomposition",
             "max_retries_decomposition");
        mark_for_decomposition(paused, "Max retry rounds (" + num(_max_retry_rounds) + ") reached");
        return hand_over();
      }
    }
  }

  // The share of the whole buffer that is resolved; blocked and paused challenges count against
  // it. An empty buffer gives 0.0 instead of dividing by zero. The buffer is read at the time of
  // the call, so the result depends on when it is asked.
  auto resolution_rate_now = [&]() {
    if (buffer.empty()) return 0.0;
    const auto resolved =
        std::count_if(buffer.begin(), buffer.end(), [](const ChallengePtr& c) { return c->is_resolved(); });
    return static_cast<double>(resolved) / static_cast<double>(buffer.size());
  };

  double resolution_rate = 0.0;
  if (!open.empty()) {
    if (has_phase("synthesize_challenges")) {
      emit("Focus mode: Synthesizing challenge state...", "focus_synthesis_started");
      results.syntheses = synthesis_agent->batch_synthesize(open, ctx, it, false);
      const std::vector<std::string> ready = synthesis_agent->get_resolution_candidates(*results.syntheses);
      // Sorts again with the synthesis verdict ahead of priority: a low challenge that is ready,
      // (-1, 2, 0), goes before a critical one that is not, (0, 0, 0). Among the ready ones,
      // priority and depth decide as before.
      std::stable_sort(open.begin(), open.end(), [&](const ChallengePtr& a, const ChallengePtr& b) {
        return std::make_tuple(contains(ready, a->id) ? -1 : 0, priority_value(a->priority), a->depth) <
               std::make_tuple(contains(ready, b->id) ? -1 : 0, priority_value(b->priority), b->depth);
      });
      if (!ready.empty()) {
        emit("Synthesis identified " + num(ready.size()) + " challenges ready for resolution",
             "focus_synthesis_complete", {{"resolution_ready", ready.size()}});
      }
    }

    // The list is not empty here, so front() is valid. The pointer is copied, and the target stays
    // alive whatever happens to the lists.
    const ChallengePtr target = open.front();
    const ChallengeSynthesisPtr* synthesis =
        results.syntheses ? find_synthesis(*results.syntheses, target->id) : nullptr;
    // True when the synthesis has an entry for the target, whatever that entry advises. The advice
    // is reported separately and stays null when the entry holds no synthesis.
    const bool synthesis_backed = synthesis != nullptr;
    Json recommendation = nullptr;
    if (synthesis && *synthesis) recommendation = (*synthesis)->recommendation;
    emit("FOCUSING ON: " + first_chars(target->statement, 80) + "...", "focus_challenge_selected",
         {{"challenge_id", target->id},
          {"challenge", target->statement},
          {"priority", target->priority},
          {"remaining_challenges", open.size()},
          {"synthesis_backed", synthesis_backed},
          {"synthesis_recommendation", recommendation}});

    const Json resolution =
        focused_resolver->resolve_with_focus(target, ctx, std::vector<FindingPtr>(ctx.findings_buffer));
    // Stamped right after the resolver, which may have added findings to the context. The next
    // retry decision counts these as evidence gathered in the present round.
    stamp_created_round();
    results.focus_resolution = resolution;
    const bool resolved = truthy(entry(resolution, "resolved", false));
    results.resolutions = resolved ? std::vector<Json>{resolution} : std::vector<Json>{};
    // Computed after the resolver has run, so that a status it changed is included in the rate
    // used for the decision below.
    resolution_rate = resolution_rate_now();
    const Json attempts = entry(resolution, "attempts", 0);
    const Json sources = entry(resolution, "sources", Json::array());
    emit(std::string("Focus resolution complete: ") + (resolved ? "RESOLVED" : "UNRESOLVED"), "focus_resolution_result",
         {{"resolved", entry(resolution, "resolved", false)},
          {"confidence", entry(resolution, "confidence", 0)},
          {"attempts", attempts},
          {"sources_used", sources.is_array() || sources.is_object() ? sources.size() : 0}});

    // A challenge changes status here just when the full number of attempts was used up. After
    // fewer attempts its status is left alone, so if it is still OPEN it can be chosen again in
    // the next iteration.
    if (!resolved && number_of(attempts) >= focus_resolution_attempts) {
      const Json total_attempts = add_numbers(entry(target->metadata, "previous_attempts", 0), attempts);
      target->metadata["total_attempts"] = total_attempts;
      target->metadata["findings_at_pause"] = ctx.findings_buffer.size();
      const int depth = decomposition_depth(*target);
      // With three retry rounds allowed, a failure in round 0 or 1 pauses the challenge for
      // another try. In round 2 it is marked for decomposition, or blocked when it is already at
      // the depth limit.
      if (_retry_round < _max_retry_rounds - 1) {
        target->status = NodeStatus::PAUSED;
        target->metadata["paused_reason"] =
            "Max attempts reached (round " + num(_retry_round) + "), will retry with new findings";
        emit("Challenge paused after " + platform::json::dumps(total_attempts) + " attempts (round " +
                 num(_retry_round) + ") - will retry with new findings",
             "challenge_paused",
             {{"challenge_id", target->id},
              {"total_attempts", total_attempts},
              {"retry_round", _retry_round},
              {"findings_count", ctx.findings_buffer.size()}});
      } else if (depth < max_decomposition_depth) {
        target->status = NodeStatus::NEEDS_DECOMPOSITION;
        target->metadata["decomposition_reason"] = "Max retry rounds reached, needs sub-challenges";
        emit("Challenge needs decomposition after " + platform::json::dumps(total_attempts) +
                 " attempts - will create sub-challenges",
             "challenge_needs_decomposition",
             {{"challenge_id", target->id}, {"total_attempts", total_attempts}, {"decomposition_depth", depth}});
      } else {
        target->status = NodeStatus::BLOCKED;
        target->metadata["blocked_reason"] = "Max decomposition depth (" + num(max_decomposition_depth) + ") reached";
        emit("Challenge blocked - max decomposition depth reached (depth: " + num(depth) + ")", "challenge_blocked",
             {{"challenge_id", target->id}, {"total_attempts", total_attempts}, {"decomposition_depth", depth}});
      }
    }
  } else {
    resolution_rate = resolution_rate_now();
  }

  emit("Evaluating focus mode progress...", "phase_started", {{"phase", "evaluate"}, {"iteration", it}});
  // Evaluation is not tied to the phase list here, because the decision and the hypothesis steps
  // need a quality in each focus iteration. The evaluator's own decision is not used: the statuses
  // below decide.
  const Json evaluation = evaluator->evaluate(ctx);
  results.quality = evaluation.at("quality_score").get<double>();
  const auto remaining_open = with_status(buffer, NodeStatus::OPEN);
  const auto remaining_paused = with_status(buffer, NodeStatus::PAUSED);
  const auto needs_decomposition = with_status(buffer, NodeStatus::NEEDS_DECOMPOSITION);
  // The tests go from nothing left, through parts to split and paused challenges, to open ones,
  // and each relies on the earlier ones having failed. Statuses are read afresh above because the
  // target may have changed during this iteration.
  if (remaining_open.empty() && remaining_paused.empty() && needs_decomposition.empty()) {
    emit("All challenges resolved or blocked - focus mode complete!", "focus_mode_complete");
    focus_mode = false;
    results.decision = "complete";
  } else if (remaining_open.empty() && remaining_paused.empty()) {
    emit(num(needs_decomposition.size()) + " challenges need decomposition - exiting focus mode",
         "challenges_need_decomposition", {{"count", needs_decomposition.size()}});
    focus_mode = false;
    _decomposition_mode = true;
    // Paused challenges are not split or retried now. The next focus iteration finds nothing open
    // and starts the retry round.
    results.decision = "continue";
  } else if (remaining_open.empty()) {
    emit(num(remaining_paused.size()) + " challenges paused, will retry with accumulated findings",
         "challenges_pending_retry", {{"paused_count", remaining_paused.size()}});
    results.decision = "continue";
  } else if (resolution_rate >= 0.8 && results.quality >= config.quality_threshold) {
    emit("Quality threshold reached (" + whole_percent(results.quality) + ") with " + whole_percent(resolution_rate) +
             " resolution rate",
         "quality_threshold_reached");
    results.decision = "complete";
  } else {
    results.decision = "continue";
  }
  emit("Phase complete", "phase_completed", {{"phase", "evaluate"}, {"iteration", it}, {"quality", results.quality}});

  if (has_phase("hypothesize") && results.quality >= 0.5) {
    emit("Generating hypotheses from focus findings...", "phase_started",
         {{"phase", "hypothesize"}, {"iteration", it}});
    results.hypotheses = hypothesis_agent->generate(ctx);
    emit("Phase complete", "phase_completed",
         {{"phase", "hypothesize"}, {"iteration", it}, {"count", results.hypotheses->size()}});
  }

  if (has_phase("elaborate_hypotheses") && results.hypotheses && !results.hypotheses->empty()) {
    emit("Elaborating hypotheses from focus findings...", "phase_started",
         {{"phase", "elaborate_hypotheses"}, {"iteration", it}});
    std::size_t count = 0;
    for (const auto& h : *results.hypotheses) {
      // Skipped hypotheses are not counted; those that were tried are, even when the attempt
      // brought no new explanation.
      if (h->confidence < 0.5) continue;
      ++count;
      const auto before = h->explanation;
      const HypothesisPtr done = hypothesis_expander->elaborate(h, ctx);
      if (!newly_explained(*done, before)) continue;
      emit("Hypothesis elaborated: " + first_chars(done->statement, 60) + "...", "hypothesis_elaborated",
           {{"hypothesis", done}, {"has_explanation", true}});
    }
    emit("Phase complete", "phase_completed", {{"phase", "elaborate_hypotheses"}, {"iteration", it}, {"count", count}});
  }

  emit("Focus iteration " + num(it) + " complete", "iteration_completed",
       {{"iteration", it},
        {"quality", results.quality},
        {"decision", results.decision},
        {"focus_mode", true},
        {"resolution_rate", resolution_rate}});
  return results;
}

// Splits every challenge marked for it in one iteration, then clears the mode and the retry round.
// The new parts are tied to their parents, and the parents leave the marked status either as
// partly resolved or as blocked.
IterationResult SwarmOrchestrator::_run_decomposition_iteration(const std::string&, IterationResult results) {
  ResearchContext& ctx = *context;
  const int it = results.iteration;
  emit("DECOMPOSITION MODE: Iteration " + num(it), "decomposition_iteration_started", {{"iteration", it}});

  // A separate list, so that add_challenge can grow the buffer inside the loop without disturbing
  // the iteration.
  const std::vector<ChallengePtr> to_split = with_status(ctx.challenges_buffer, NodeStatus::NEEDS_DECOMPOSITION);
  if (to_split.empty()) {
    emit("No challenges need decomposition - returning to normal mode", "decomposition_complete");
    // The mode has to be cleared here too, or the following iterations would come back to this
    // path with nothing to do.
    _decomposition_mode = false;
    _retry_round = 0;
    results.decision = "continue";
    return results;
  }

  emit("Decomposing " + num(to_split.size()) + " complex challenges", "decomposition_started",
       {{"count", to_split.size()}});
  int created = 0;
  for (const auto& parent : to_split) {
    const int depth = decomposition_depth(*parent);
    emit("Decomposing: " + first_chars(parent->statement, 60) + "... (depth: " + num(depth) + ")",
         "challenge_decomposing", {{"challenge_id", parent->id}, {"depth", depth}});
    std::vector<ChallengePtr> subs = challenge_specifier->specify(parent, ctx);
    // Keeps the first parts up to the limit for each parent: seven parts with a limit of 5 become
    // five. A limit of 0 or less leaves none, and the parent is then blocked below. The challenge
    // cap is not applied on this path, so the buffer may grow past it.
    if (subs.size() > static_cast<std::size_t>(std::max(max_subchallenges, 0))) {
      subs.resize(static_cast<std::size_t>(std::max(max_subchallenges, 0)));
    }
    if (subs.empty()) {
      // Leaving the old status would make the parent come up for decomposition again. Blocked, it
      // no longer stands in the way of completing focus mode.
      parent->status = NodeStatus::BLOCKED;
      parent->metadata["blocked_reason"] = "Could not decompose into sub-challenges";
      emit("Could not decompose challenge - marking as blocked", "challenge_blocked", {{"challenge_id", parent->id}});
      continue;
    }
    std::vector<std::string> ids;
    for (const auto& sub : subs) {
      // Two depths are kept: the metadata entry counts splits and is tested against the
      // decomposition limit, while the depth field decides the order among equal priorities. Both
      // are set, with the parent links, before the part is added and announced, so receivers see
      // it complete.
      sub->metadata["decomposition_depth"] = depth + 1;
      sub->metadata["parent_challenge_id"] = parent->id;
      sub->parent_id = parent->id;
      sub->parent_type = "challenge";
      sub->depth = parent->depth + 1;
      ctx.add_challenge(sub);
      ids.push_back(sub->id);
      ++created;
      emit("Sub-challenge created: " + first_chars(sub->statement, 60) + "...", "challenge_created",
           {{"challenge", sub}, {"parent_id", parent->id}, {"decomposition_depth", depth + 1}});
    }
    // Takes the parent off the list of challenges to split. The ids stored below also keep the
    // specification phase from splitting it again.
    parent->status = NodeStatus::PARTIALLY_RESOLVED;
    parent->metadata["subchallenges_created"] = subs.size();
    parent->sub_challenges = ids;
    emit(
        "Created " + num(subs.size()) + " sub-challenges for: " + first_chars(parent->statement, 40) + "...",
        "challenge_decomposed",
        {{"challenge_id", parent->id}, {"subchallenges", subs.size()}, {"challenge", parent}, {"sub_challenges", ids}});
  }
  emit("Decomposition complete: created " + num(created) + " sub-challenges", "decomposition_iteration_complete",
       {{"subchallenges_created", created}});

  _decomposition_mode = false;
  // Back to round 0, so that the new parts get the full series of retries instead of inheriting
  // rounds used up by their parents.
  _retry_round = 0;
  const auto open = with_status(ctx.challenges_buffer, NodeStatus::OPEN);
  // Focus mode is resumed right away when there is open work and the buffer is at or above the
  // cap. Otherwise the flags keep their values, and the next iteration chooses its path from them.
  if (!open.empty() && static_cast<long long>(ctx.challenges_buffer.size()) >= challenge_cap) {
    focus_mode = true;
    focus_mode_locked = true;
    emit("Re-entering focus mode with " + num(open.size()) + " open challenges (including sub-challenges)",
         "focus_mode_re_entered", {{"open_count", open.size()}});
  }

  const Json evaluation = evaluator->evaluate(ctx);
  results.quality = evaluation.at("quality_score").get<double>();
  // Only the quality is taken from the evaluation. The decision is fixed, so that the new parts
  // are not cut off by a "complete" before an iteration has worked on them.
  results.decision = "continue";
  results.subchallenges_created = created;
  emit("Decomposition iteration " + num(it) + " complete", "iteration_completed",
       {{"iteration", it},
        {"quality", results.quality},
        {"decision", results.decision},
        {"decomposition_mode", true},
        {"subchallenges_created", created}});
  return results;
}

// Reports failure by its return value and a warning event: exceptions from building or using the
// store are caught, so a database problem does not end the run. With no current node there is
// nothing to write, and the result is true.
bool SwarmOrchestrator::_store_iteration() {
  if (!driver) return false;
  try {
    const std::unique_ptr<NodeStore> store = node_store_factory(*driver, investigation_id);
    if (context->current_node) {
      // The node alone: its findings, challenges and hypotheses are the run recorder's to store,
      // and storing them again here would overwrite what it wrote since (investigation links,
      // incremental challenge updates).
      ResearchNode node = *context->current_node;
      // The node was copied by value above, so clearing these lists empties the copy and leaves
      // the run's own node untouched.
      node.findings.clear();
      node.challenges.clear();
      node.hypotheses.clear();
      if (!store->store_node(node)) {
        emit("Could not store iteration data to Neo4j", "warning");
        return false;
      }
    }
    emit("Stored iteration data to Neo4j", "progress");
    return true;
  } catch (const std::exception& e) {
    logger()->error("Failed to store to Neo4j: {}", e.what());
    emit("Could not store iteration data to Neo4j", "warning");
    return false;
  }
}

// Runs a single iteration for a given node, outside the loop of run(). The context must already be
// set, and its iteration count is used as it stands, because this method does not advance it.
IterationResult SwarmOrchestrator::process_node(const ResearchNodePtr& node, const std::string& data) {
  // Set before the iteration because the store phase saves the context's current node.
  context->current_node = node;
  IterationResult result = _run_iteration(data);
  node->confidence = result.quality;
  // Any other decision leaves the node's status as it was, while the confidence is overwritten in
  // both cases.
  if (result.decision == "complete") node->status = NodeStatus::RESOLVED;
  return result;
}

}  // namespace velmora::orchestrators
