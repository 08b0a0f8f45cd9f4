// Stand-ins for the orchestrators' agents and storage, and a recorder of run events. Each fake
// agent records its calls and answers from a script (a function the test sets) or a fixed
// default, and has the side effects the real agent has on the context.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/neo4j/driver.h"
#include "velmora/orchestrators/swarm.h"
#include "velmora/sdk/llm/mock.h"

namespace velmora::orchestrators::testing {

using sdk::structures::Challenge;
using sdk::structures::ChallengeFields;
using sdk::structures::Finding;
using sdk::structures::FindingFields;
using sdk::structures::Hypothesis;
using sdk::structures::HypothesisFields;
using sdk::structures::NodeStatus;

struct RecordedEvent {
  std::string message;
  EventMetadata metadata;
  std::string type() const { return metadata.type(); }
  Json json(const std::string& key) const { return metadata.json(key); }
};

class EventRecorder {
 public:
  // The callback keeps a pointer to this recorder, so the recorder must outlive the orchestrator
  // that holds it and must stay at the same address. Fixtures declare it before the orchestrator
  // for that reason, as members are destroyed in reverse order.
  OnEvent callback() {
    return [this](const std::string& message, const EventMetadata& metadata) { events.push_back({message, metadata}); };
  }
  // "type" or "type:phase" for phase events, in order.
  std::vector<std::string> trail() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      const Json phase = e.json("phase");
      // Only a string phase is appended, so an event with any other value there shows up by its
      // type alone.
      out.push_back(phase.is_string() ? e.type() + ":" + phase.get<std::string>() : e.type());
    }
    return out;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.message);
    return out;
  }
  std::vector<RecordedEvent> of_type(const std::string& type) const {
    std::vector<RecordedEvent> out;
    for (const auto& e : events) {
      if (e.type() == type) out.push_back(e);
    }
    return out;
  }
  // Returns the first match without checking that it is the only one. When nothing matches, it
  // returns a shared empty event, so an expectation fails instead of reading past the list. The
  // reference into events holds until the next event is recorded or the list is cleared.
  const RecordedEvent& only(const std::string& type) const {
    static RecordedEvent none;
    for (const auto& e : events) {
      if (e.type() == type) return e;
    }
    return none;
  }
  std::size_t count(const std::string& type) const { return of_type(type).size(); }
  void clear() { events.clear(); }

  std::vector<RecordedEvent> events;
};

inline FindingPtr make_finding(const std::string& statement, double confidence = 0.8) {
  return std::make_shared<Finding>(FindingFields{.statement = statement, .confidence = confidence});
}

// The defaults give an open, top-level challenge of medium priority. Tests vary priority, status
// and depth because the focus code selects its targets by them.
inline ChallengePtr make_challenge(const std::string& statement, std::string priority = "medium",
                                   NodeStatus status = NodeStatus::OPEN, int depth = 0) {
  return std::make_shared<Challenge>(
      ChallengeFields{.statement = statement, .priority = std::move(priority), .depth = depth, .status = status});
}

inline HypothesisPtr make_hypothesis(const std::string& statement, double confidence = 0.8) {
  return std::make_shared<Hypothesis>(HypothesisFields{.statement = statement, .confidence = confidence});
}

struct FakeAnalyzer : AnalyzerRole {
  Json analyze(const std::string& data, ResearchContext&) override {
    inputs.push_back(data);
    // The answer is the same for every input, and the context is left untouched.
    return Json{{"assertions", Json::array({"a claim"})}};
  }
  std::vector<std::string> inputs;
};

// Adds `per_call` new findings per call (confidence 0.8) unless a script is set.
struct FakeExtractor : FindingExtractorRole {
  // A set script replaces the default findings entirely, even when it returns none. Whatever comes
  // out is added to the context here, so a script must not add its findings itself or they would
  // be there twice.
  std::vector<FindingPtr> extract(const std::string& data, ResearchContext& context, const Json& analysis) override {
    inputs.push_back(data);
    analyses.push_back(analysis);
    std::vector<FindingPtr> out = script ? script(context) : std::vector<FindingPtr>{};
    if (!script) {
      // The counter runs on across calls, so statements stay distinct: with two per call, the
      // first call gives "finding 0" and "finding 1", the second "finding 2" and "finding 3".
      for (int i = 0; i < per_call; ++i) out.push_back(make_finding("finding " + std::to_string(made++)));
    }
    for (const auto& f : out) context.add_finding(f);
    return out;
  }
  std::function<std::vector<FindingPtr>(ResearchContext&)> script;
  int per_call = 2;
  int made = 0;
  std::vector<std::string> inputs;
  std::vector<Json> analyses;
};

struct FakeElaborator : FindingElaboratorRole {
  std::vector<FindingPtr> elaborate_all(const std::vector<FindingPtr>& findings, ResearchContext&,
                                        double min_confidence, int max_findings) override {
    // The full list and both limits are recorded before the cut, so a test can check what was
    // asked for apart from what was returned. min_confidence is only recorded and filters nothing
    // here.
    calls.push_back({findings, min_confidence, max_findings});
    std::vector<FindingPtr> out;
    for (const auto& f : findings) {
      // The size is tested before each addition, so a limit of 0 returns nothing. A negative limit
      // never equals the size and lets every finding through.
      if (static_cast<int>(out.size()) == max_findings) break;
      // The finding is shared, so the explanation also appears on the copy of the pointer in the
      // caller's list. Turning explain off imitates an elaboration that gave nothing.
      if (explain) f->explanation = "because " + f->statement;
      out.push_back(f);
    }
    return out;
  }
  struct Call {
    std::vector<FindingPtr> findings;
    double min_confidence;
    int max_findings;
  };
  std::vector<Call> calls;
  bool explain = true;
};

// Answers the scripted qualities in order (the last one repeats) and records each in the
// context, deciding "complete" at `threshold` as the real evaluator does.
struct FakeEvaluator : EvaluatorRole {
  Json evaluate(ResearchContext& context) override {
    ++calls;
    // With no script each call scores 0.4.
    double quality = qualities.empty() ? 0.4 : qualities.front();
    // The last quality is never removed, so {0.1, 0.5} answers 0.1, 0.5, 0.5 and so on for as long
    // as it is asked.
    if (qualities.size() > 1) qualities.pop_front();
    context.add_quality_score(quality);
    std::string decision = quality >= threshold ? "complete" : "continue";
    // A forced decision replaces only the verdict. The scripted quality is still recorded in the
    // context and returned, which lets a test make the two disagree.
    if (forced_decision) decision = *forced_decision;
    return Json{{"quality_score", quality}, {"decision", decision}};
  }
  std::deque<double> qualities;
  // install_fakes overwrites this with the swarm's own threshold. A test that installs the
  // evaluator by hand keeps 0.8 unless it sets another value.
  double threshold = 0.8;
  std::optional<std::string> forced_decision;
  int calls = 0;
};

struct FakeChallenger : ChallengerRole {
  // The questions are returned as plain text and no challenge is added to the context, so turning
  // them into challenges is left to the caller.
  std::vector<std::string> challenge(const std::vector<FindingPtr>& findings, ResearchContext&) override {
    given.push_back(findings);
    return questions;
  }
  std::vector<std::string> questions;
  std::vector<std::vector<FindingPtr>> given;
};

struct FakeHypothesisAgent : HypothesisGeneratorRole {
  std::vector<HypothesisPtr> generate(ResearchContext& context) override {
    ++calls;
    std::vector<HypothesisPtr> out;
    // One hypothesis is made for each listed confidence, so {0.9, 0.3, 0.5} gives three in that
    // order, and an empty list gives none.
    for (double confidence : confidences)
      out.push_back(make_hypothesis("hypothesis " + std::to_string(made++), confidence));
    for (const auto& h : out) context.add_hypothesis(h);
    return out;
  }
  std::vector<double> confidences = {0.8};
  int made = 0;
  int calls = 0;
};

struct FakeHypothesisExpander : HypothesisElaboratorRole {
  // The same object comes back, changed in place. With explain off it returns with its explanation
  // untouched, so callers cannot take a non-null result as proof of an elaboration.
  HypothesisPtr elaborate(const HypothesisPtr& hypothesis, ResearchContext&) override {
    elaborated.push_back(hypothesis);
    if (explain) hypothesis->explanation = "in depth";
    return hypothesis;
  }
  std::vector<HypothesisPtr> elaborated;
  bool explain = true;
};

// Adds `per_call` new open challenges per call.
struct FakeChallengeExtractor : ChallengeExtractorRole {
  // The input text is ignored. With the default of zero per call the context gains no challenges,
  // so tests that do not care about them need no setup.
  std::vector<ChallengePtr> extract(const std::string&, ResearchContext& context) override {
    std::vector<ChallengePtr> out;
    for (int i = 0; i < per_call; ++i) out.push_back(make_challenge("challenge " + std::to_string(made++)));
    for (const auto& c : out) context.add_challenge(c);
    return out;
  }
  int per_call = 0;
  int made = 0;
};

// Returns `per_call` new sub-challenges one level below the challenge (not added to the context).
struct FakeSpecifier : ChallengeSpecifierRole {
  std::vector<ChallengePtr> specify(const ChallengePtr& challenge, ResearchContext&) override {
    specified.push_back(challenge);
    std::vector<ChallengePtr> out;
    for (int i = 0; i < per_call; ++i) {
      // The new challenge inherits its parent's priority and sits one depth lower: a parent at
      // depth 1 gives children at depth 2.
      auto sub = make_challenge("sub " + std::to_string(i) + " of " + challenge->statement, challenge->priority,
                                NodeStatus::OPEN, challenge->depth + 1);
      // The parent gets the id of every child made here, including those the caller may later
      // drop. The caller has to bring this list in line with the children it keeps.
      challenge->sub_challenges.push_back(sub->id);
      out.push_back(sub);
    }
    return out;
  }
  int per_call = 0;
  std::vector<ChallengePtr> specified;
};

// Answers by script; by default nothing is resolved.
struct FakeResolver : ResolverRole {
  Json resolve(const ChallengePtr& challenge, const std::vector<FindingPtr>&, ResearchContext&) override {
    attempted.push_back(challenge);
    Json answer = script ? script(challenge) : Json{{"confidence", 0.1}, {"solution", nullptr}};
    // value() is called only on an object, so a script may also answer null or another kind of
    // value. A confidence of exactly 0.7 resolves the challenge, while the default of 0.1 leaves
    // its status alone.
    if (answer.is_object() && answer.value("confidence", 0.0) >= 0.7) challenge->status = NodeStatus::RESOLVED;
    return answer;
  }
  std::function<Json(const ChallengePtr&)> script;
  std::vector<ChallengePtr> attempted;
};

struct FakeSynthesizer : SynthesizerRole {
  // Only challenges with a scripted recommendation get an entry, so the map is empty by default.
  // The script is keyed by id, which means a test has to create the challenge before it can set
  // the recommendation.
  SynthesisMap batch_synthesize(const std::vector<ChallengePtr>& challenges, ResearchContext&, int,
                                bool force) override {
    batches.push_back(challenges);
    forces.push_back(force);
    SynthesisMap out;
    for (const auto& c : challenges) {
      auto it = recommendations.find(c->id);
      if (it == recommendations.end()) continue;
      auto synthesis = std::make_shared<sdk::structures::ChallengeSynthesis>(c->id);
      synthesis->recommendation = it->second;
      out.emplace_back(c->id, synthesis);
    }
    return out;
  }
  std::vector<std::string> get_resolution_candidates(const SynthesisMap& syntheses) override {
    return with("attempt_resolution", syntheses);
  }
  std::vector<std::string> get_decomposition_candidates(const SynthesisMap& syntheses) override {
    return with("decompose", syntheses);
  }
  std::vector<std::string> with(const std::string& recommendation, const SynthesisMap& syntheses) const {
    std::vector<std::string> out;
    for (const auto& [id, s] : syntheses) {
      // A null synthesis is skipped, and ids come out in the order of the given map.
      if (s && s->recommendation == recommendation) out.push_back(id);
    }
    return out;
  }
  std::map<std::string, std::string> recommendations;  // challenge id -> recommendation
  std::vector<std::vector<ChallengePtr>> batches;
  std::vector<bool> forces;
};

// Resolves the targets whose statement is listed in `solvable`; fails every other with the
// agent's attempt count, adding `findings_per_attempt` findings as the real agent does.
struct FakeFocusedResolver : FocusedResolverRole {
  Json resolve_with_focus(const ChallengePtr& challenge, ResearchContext& context,
                          const std::vector<FindingPtr>&) override {
    targets.push_back(challenge);
    // The findings are added before the outcome is decided, so a solved target brings them in as
    // well as a failed one.
    for (int i = 0; i < findings_per_attempt; ++i)
      context.add_finding(make_finding("focus finding " + std::to_string(made++)));
    const bool solve = solve_all || std::find(solvable.begin(), solvable.end(), challenge->statement) != solvable.end();
    if (solve) {
      // Only success changes the status here. After a failure the target is returned as it was,
      // and the swarm decides from the attempt count whether to pause, split or block it.
      challenge->status = NodeStatus::RESOLVED;
      return Json{{"resolved", true},
                  {"challenge_id", challenge->id},
                  {"confidence", 0.9},
                  {"sources", Json::array({"pubmed", "arxiv"})},
                  {"attempts", 1}};
    }
    return Json{{"resolved", false},
                {"challenge_id", challenge->id},
                {"confidence", 0.4},
                {"sources", Json::array()},
                {"attempts", attempts}};
  }
  std::vector<std::string> solvable;
  bool solve_all = false;
  // Eight failed attempts are enough for the swarm to treat a target as exhausted in the focus
  // tests, while three leave it open.
  int attempts = 8;
  int findings_per_attempt = 0;
  int made = 0;
  std::vector<ChallengePtr> targets;
};

struct FakeNodeStore : NodeStore {
  // The log is held apart from the store and shared, so a test can still read it after the
  // orchestrator has destroyed the store it owned.
  struct Log {
    int factories = 0;
    std::vector<std::optional<std::string>> investigation_ids;
    std::vector<ResearchNode> stored;
  };
  explicit FakeNodeStore(std::shared_ptr<Log> log_, bool answer_) : log(std::move(log_)), answer(answer_) {}
  // The node is logged before the answer is given, so a store set to answer false still shows what
  // it was asked to save.
  bool store_node(const ResearchNode& node) override {
    log->stored.push_back(node);
    return answer;
  }
  std::shared_ptr<Log> log;
  bool answer;
};

inline NodeStoreFactory fake_store_factory(std::shared_ptr<FakeNodeStore::Log> log, bool answer = true) {
  // The lambda holds its own share of the log and makes a new store per call. All these stores
  // write to the one log, where factories counts the calls and investigation_ids keeps their ids
  // in order.
  return [log, answer](platform::neo4j::Driver&, const std::optional<std::string>& investigation_id) {
    ++log->factories;
    log->investigation_ids.push_back(investigation_id);
    return std::make_unique<FakeNodeStore>(log, answer);
  };
}

// A driver that is never connected: the fake storage only needs one to exist.
inline platform::neo4j::Driver& idle_driver() {
  // A function-local static is built on the first call and lives until the program ends, so the
  // returned reference stays valid for any orchestrator.
  static platform::neo4j::Driver driver("bolt://127.0.0.1:9", platform::neo4j::basic_auth("neo4j", "unused"));
  return driver;
}

// Raw handles on the fakes installed into a swarm.
struct SwarmFakes {
  // The swarm owns the fakes and these pointers only watch them. They dangle once the swarm is
  // destroyed or a slot is given another agent, so they must be taken afresh after either.
  FakeAnalyzer* analyzer;
  FakeExtractor* extractor;
  FakeElaborator* elaborator;
  FakeEvaluator* evaluator;
  FakeChallenger* challenger;
  FakeHypothesisAgent* hypothesis_agent;
  FakeHypothesisExpander* hypothesis_expander;
  FakeChallengeExtractor* challenge_extractor;
  FakeSpecifier* challenge_specifier;
  FakeResolver* resolution_agent;
  FakeSynthesizer* synthesis_agent;
  FakeFocusedResolver* focused_resolver;
};

template <class Fake, class Role>
Fake* install(std::unique_ptr<Role>& slot) {
  auto fake = std::make_unique<Fake>();
  // The raw pointer has to be read before the move, which leaves the local unique_ptr empty. The
  // assignment also destroys whatever agent was in the slot before.
  Fake* raw = fake.get();
  slot = std::move(fake);
  return raw;
}

inline SwarmFakes install_fakes(SwarmOrchestrator& swarm) {
  SwarmFakes f{};
  f.analyzer = install<FakeAnalyzer>(swarm.analyzer);
  f.extractor = install<FakeExtractor>(swarm.extractor);
  f.elaborator = install<FakeElaborator>(swarm.elaborator);
  f.evaluator = install<FakeEvaluator>(swarm.evaluator);
  // The evaluator decides "complete" by its own threshold, so it is matched to the swarm's
  // configuration to keep both judging a score alike.
  f.evaluator->threshold = swarm.config.quality_threshold;
  f.challenger = install<FakeChallenger>(swarm.challenger);
  f.hypothesis_agent = install<FakeHypothesisAgent>(swarm.hypothesis_agent);
  f.hypothesis_expander = install<FakeHypothesisExpander>(swarm.hypothesis_expander);
  f.challenge_extractor = install<FakeChallengeExtractor>(swarm.challenge_extractor);
  f.challenge_specifier = install<FakeSpecifier>(swarm.challenge_specifier);
  f.resolution_agent = install<FakeResolver>(swarm.resolution_agent);
  f.synthesis_agent = install<FakeSynthesizer>(swarm.synthesis_agent);
  f.focused_resolver = install<FakeFocusedResolver>(swarm.focused_resolver);
  return f;
}

inline std::shared_ptr<sdk::llm::MockLLMBackend> mock_backend() { return std::make_shared<sdk::llm::MockLLMBackend>(); }

}  // namespace velmora::orchestrators::testing
