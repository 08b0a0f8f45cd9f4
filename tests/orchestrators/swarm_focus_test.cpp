// The swarm's focus and decomposition iterations.
#include "velmora/orchestrators/swarm.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace velmora::orchestrators {
namespace {

using namespace testing;
using Trail = std::vector<std::string>;

// Calls _run_iteration directly on a swarm put into focus mode by hand, so each test controls one
// iteration at a time. The recorder comes before the swarm because the swarm's callback points to
// it.
struct FocusTest : ::testing::Test {
  EventRecorder events;
  std::unique_ptr<SwarmOrchestrator> swarm;
  SwarmFakes fakes{};

  // A test may call this repeatedly for fresh cases. Each call drops the old swarm, its context
  // and the recorded events, so challenges have to be added again and the fakes' scripts set
  // again. Challenge pointers a test still holds stay valid but belong to the old context.
  void build(SwarmSettings settings = {}) {
    events.clear();
    swarm = std::make_unique<SwarmOrchestrator>(mock_backend(), std::nullopt, std::move(settings),
                                                OrchestratorOptions{.on_event = events.callback()});
    // The handles must be renewed with the swarm, since the earlier ones pointed to agents that
    // were destroyed with it.
    fakes = install_fakes(*swarm);
    // No run is started in these tests, so the context that a run would provide is set here. Its
    // iteration number, 4, is the one seen in the event messages.
    swarm->context = std::make_shared<ResearchContext>("goal");
    swarm->context->iteration = 4;
    // The lock sends the iteration down the focus path even though a handful of challenges is far
    // below the cap of 1000.
    swarm->focus_mode_locked = true;
    swarm->challenge_cap = 1000;
  }
  void SetUp() override { build(); }
  // Looks the context up on each call, so it follows a rebuild. A reference kept across build
  // would dangle.
  ResearchContext& ctx() { return *swarm->context; }
  ChallengePtr add(const std::string& statement, std::string priority = "medium", NodeStatus status = NodeStatus::OPEN,
                   int depth = 0) {
    auto c = make_challenge(statement, std::move(priority), status, depth);
    ctx().add_challenge(c);
    return c;
  }
  IterationResult iterate() { return swarm->_run_iteration("data"); }
};

TEST_F(FocusTest, TargetFollowsPriorityThenDepthThenBufferOrder) {
  // Limiting the phases to the evaluation keeps hypothesis work out of the iterations, leaving the
  // choice of target as the thing under test.
  build(SwarmSettings{.phases = {"evaluate"}});
  add("low one", "low");
  add("critical one", "critical");
  // An unknown priority ranks with medium. It was added before "medium one", so buffer order puts
  // it first of the two. Among the high ones the shallow challenge wins although it was added
  // later.
  add("odd one", "urgent-ish");
  add("high deep", "high", NodeStatus::OPEN, 2);
  add("high shallow", "high");
  add("medium one", "medium");
  // Each solved target leaves the open set, so six iterations visit all six challenges once and
  // their order is the full ranking.
  fakes.focused_resolver->solve_all = true;
  for (int i = 0; i < 6; ++i) iterate();
  std::vector<std::string> order;
  for (const auto& t : fakes.focused_resolver->targets) order.push_back(t->statement);
  EXPECT_EQ(order, (std::vector<std::string>{"critical one", "high shallow", "high deep", "odd one", "medium one",
                                             "low one"}));
}

TEST_F(FocusTest, SelectedChallengeIsAnnouncedAndAResolutionCounted) {
  auto a = add(std::string(30, 'a'));
  add("second");
  // A resolved challenge is not counted as remaining but does count in the rate: two are open at
  // the selection, and once the first is solved 2 of 3 are resolved.
  add("third", "medium", NodeStatus::RESOLVED);
  fakes.focused_resolver->solvable = {std::string(30, 'a')};
  // A score of 0.3 is too low for hypotheses to be generated, so the evaluation is the only phase
  // in the expected trail.
  fakes.evaluator->qualities = {0.3};
  const IterationResult result = iterate();

  // No recommendation is scripted, so the synthesis starts but announces no completion, and the
  // target is chosen by rank alone.
  EXPECT_EQ(events.trail(), (Trail{"focus_iteration_started", "focus_synthesis_started", "focus_challenge_selected",
                                   "focus_resolution_result", "phase_started:evaluate", "phase_completed:evaluate",
                                   "iteration_completed"}));
  EXPECT_EQ(events.events[0].message, "FOCUS MODE: Iteration 4");
  const RecordedEvent& selected = events.events[2];
  // The dots are added even when the statement is short enough to be shown whole.
  EXPECT_EQ(selected.message, "FOCUSING ON: " + std::string(30, 'a') + "...");
  EXPECT_EQ(selected.json("challenge_id"), a->id);
  EXPECT_EQ(selected.json("remaining_challenges"), 2);
  EXPECT_EQ(selected.json("synthesis_backed"), false);
  EXPECT_TRUE(selected.json("synthesis_recommendation").is_null());
  EXPECT_EQ(events.events[3].message, "Focus resolution complete: RESOLVED");
  // This is the number of sources the fake resolver names, "pubmed" and "arxiv".
  EXPECT_EQ(events.events[3].json("sources_used"), 2);
  EXPECT_EQ(events.events.back().message, "Focus iteration 4 complete");
  EXPECT_EQ(events.events.back().json("resolution_rate"), 2.0 / 3.0);
  EXPECT_EQ(events.events.back().json("focus_mode"), true);
  EXPECT_EQ(result.resolutions->size(), 1u);
  EXPECT_EQ(result.quality, 0.3);
  EXPECT_EQ(result.decision, "continue");
  // The syntheses are present but empty, which tells a focus iteration that found none from one
  // that never tried.
  EXPECT_TRUE(result.syntheses && result.syntheses->empty());
}

TEST_F(FocusTest, SynthesisCandidatesComeFirst) {
  add("high", "high");
  auto low = add("low", "low");
  // The recommendation is what lifts this challenge above the one of high priority, which would
  // win by rank.
  fakes.synthesis_agent->recommendations[low->id] = "attempt_resolution";
  iterate();
  EXPECT_EQ(fakes.focused_resolver->targets.at(0), low);
  EXPECT_EQ(events.only("focus_synthesis_complete").json("resolution_ready"), 1);
  EXPECT_EQ(events.only("focus_challenge_selected").json("synthesis_backed"), true);
  EXPECT_EQ(events.only("focus_challenge_selected").json("synthesis_recommendation"), "attempt_resolution");
  // The swarm asks for syntheses without forcing them.
  EXPECT_FALSE(fakes.synthesis_agent->forces.at(0));
}

TEST_F(FocusTest, ExhaustedTargetIsPausedThenMarkedThenBlocked) {
  struct Case {
    int retry_round;
    int decomposition_depth;
    NodeStatus status;
    std::string event;
  };
  // With three retry rounds, rounds 0 and 1 still have another to come, so the target is paused.
  // Round 2 is the last, and the target is marked for splitting unless it already stands at
  // decomposition depth 3, where it is blocked.
  const std::vector<Case> cases = {
      {0, 0, NodeStatus::PAUSED, "challenge_paused"},
      {1, 0, NodeStatus::PAUSED, "challenge_paused"},
      {2, 0, NodeStatus::NEEDS_DECOMPOSITION, "challenge_needs_decomposition"},
      {2, 3, NodeStatus::BLOCKED, "challenge_blocked"},
  };
  for (const auto& c : cases) {
    build(SwarmSettings{.phases = {"evaluate"}});
    swarm->_retry_round = c.retry_round;
    auto target = add("target");
    // Attempts add up over rounds: the 8 stored here and the 8 reported by the fake make the
    // expected total of 16.
    target->metadata["previous_attempts"] = 8;
    target->metadata["decomposition_depth"] = c.decomposition_depth;
    // A second open challenge keeps the iteration from ending with nothing open, which would emit
    // further events and could leave focus mode.
    add("other");
    iterate();
    EXPECT_EQ(target->status, c.status) << c.retry_round;
    EXPECT_EQ(target->metadata["total_attempts"], 16);
    EXPECT_EQ(target->metadata["findings_at_pause"], 0);
    const RecordedEvent& e = events.only(c.event);
    EXPECT_EQ(e.json("challenge_id"), target->id) << c.event;
    EXPECT_EQ(e.json("total_attempts"), 16);
  }
  EXPECT_EQ(events.only("challenge_blocked").message, "Challenge blocked - max decomposition depth reached (depth: 3)");
  // The last case built the current context, and its target was added first, so it sits at index
  // 0.
  EXPECT_EQ(ctx().challenges_buffer[0]->metadata["blocked_reason"], "Max decomposition depth (3) reached");

  // At round 0 the paused reason and event name the round.
  build(SwarmSettings{.phases = {"evaluate"}});
  auto target = add("target");
  // This target has no earlier attempts, so the message reports the fake's 8 alone.
  iterate();
  EXPECT_EQ(target->metadata["paused_reason"], "Max attempts reached (round 0), will retry with new findings");
  EXPECT_EQ(events.only("challenge_paused").message,
            "Challenge paused after 8 attempts (round 0) - will retry with new findings");
  EXPECT_EQ(events.only("challenge_paused").json("retry_round"), 0);
  // The target was the last open challenge: the paused one waits for a retry.
  EXPECT_EQ(events.only("challenges_pending_retry").message,
            "1 challenges paused, will retry with accumulated findings");

  // Fewer attempts than the limit leave the target open.
  build(SwarmSettings{.phases = {"evaluate"}});
  target = add("target");
  // Three attempts are below the limit, so the target stays open and can be chosen again in a
  // later iteration.
  fakes.focused_resolver->attempts = 3;
  iterate();
  EXPECT_EQ(target->status, NodeStatus::OPEN);
  EXPECT_EQ(events.count("challenge_paused"), 0u);

  // With a single retry round an exhausted target is never paused.
  build(SwarmSettings{.phases = {"evaluate"}, .focus_retry_rounds = 1});
  target = add("target");
  // With one round allowed, round 0 is already the last. Since this was also the only open
  // challenge, the same iteration goes on to leave focus mode and switch to decomposition.
  iterate();
  EXPECT_EQ(target->status, NodeStatus::NEEDS_DECOMPOSITION);
  EXPECT_EQ(target->metadata["decomposition_reason"], "Max retry rounds reached, needs sub-challenges");
  EXPECT_EQ(events.only("challenges_need_decomposition").json("count"), 1);
  EXPECT_TRUE(swarm->_decomposition_mode);
  EXPECT_FALSE(swarm->focus_mode);
}

TEST_F(FocusTest, PausedChallengesAreRetriedWhileNewFindingsComeIn) {
  build(SwarmSettings{.phases = {"evaluate"}});
  auto a = add("a");
  auto b = add("b");
  // One finding per attempt means two new ones per round, and new findings are what justify a
  // retry.
  fakes.focused_resolver->findings_per_attempt = 1;

  // Round 0: both are attempted and paused.
  iterate();
  // Equal priority and depth leave buffer order to decide, so the first iteration takes "a" and
  // this one "b".
  iterate();
  ASSERT_EQ(a->status, NodeStatus::PAUSED);
  ASSERT_EQ(b->status, NodeStatus::PAUSED);

  // Nothing open: a retry round reopens both and attempts the first at once.
  events.clear();
  // Reopening and attempting happen in one iteration: both challenges are reopened, then "a" is
  // tried and exhausted again.
  iterate();
  const RecordedEvent& retry = events.only("focus_retry_round");
  EXPECT_EQ(retry.message, "RETRY ROUND 1/3: Retrying 2 paused challenges with 2 new findings");
  EXPECT_EQ(retry.json("round"), 1);
  EXPECT_EQ(retry.json("paused_count"), 2);
  // Each reopened challenge is announced with its new state.
  const auto reopened = events.of_type("challenge_updated");
  ASSERT_EQ(reopened.size(), 2u);
  EXPECT_EQ(reopened[0].json("challenge_id"), a->id);
  EXPECT_EQ(a->metadata["retry_round"], 1);
  EXPECT_EQ(a->metadata["previous_attempts"], 8);
  // This count is taken when the challenge is reopened, before the new attempt adds a third
  // finding.
  EXPECT_EQ(a->metadata["findings_at_retry"], 2);
  EXPECT_EQ(fakes.focused_resolver->targets.back(), a);
  EXPECT_EQ(a->status, NodeStatus::PAUSED);  // exhausted again in round 1
  // The 8 attempts of round 0 were carried over as previous_attempts and joined by 8 more.
  EXPECT_EQ(a->metadata["total_attempts"], 16);
  // Round 1 ends only after "b" has had its turn too, for it was still open from the reopening.
  iterate();
  EXPECT_EQ(b->status, NodeStatus::PAUSED);

  // The findings of round 1 carry their round, so a second retry round runs.
  for (const auto& f : ctx().findings_buffer) {
    EXPECT_TRUE(f->metadata.contains("created_round"));
  }
  // The stamp is the retry round in which the finding was made. It is how the next retry tells new
  // findings from old ones.
  EXPECT_EQ(ctx().findings_buffer.back()->metadata["created_round"], 1);
  events.clear();
  iterate();
  // The buffer holds more than two findings by now, but only the two made in round 1 count as new.
  EXPECT_EQ(events.only("focus_retry_round").message,
            "RETRY ROUND 2/3: Retrying 2 paused challenges with 2 new findings");
  // Round 2 is the last: an exhausted target now goes to decomposition.
  EXPECT_EQ(a->status, NodeStatus::NEEDS_DECOMPOSITION);
}

TEST_F(FocusTest, PausedChallengesWithoutNewFindingsGoToDecomposition) {
  build(SwarmSettings{.phases = {"evaluate"}});
  // The swarm is placed in round 1, while the finding added below was not made by an attempt in
  // that round. It does not count as new, so a retry has nothing to work with.
  swarm->_retry_round = 1;
  auto a = add("a", "medium", NodeStatus::PAUSED);
  auto b = add("b", "medium", NodeStatus::PAUSED);
  // At depth 3 this challenge may not be split again, so it is blocked while "a" is marked for
  // decomposition.
  b->metadata["decomposition_depth"] = 3;
  ctx().add_finding(make_finding("round zero finding"));
  const IterationResult result = iterate();
  // Each challenge's new status is announced, for the recorder to store.
  EXPECT_EQ(events.trail(), (Trail{"focus_iteration_started", "challenges_need_decomposition",
                                   "challenge_needs_decomposition", "challenge_blocked", "focus_mode_decomposition"}));
  // The count covers all paused challenges, including the one that ends up blocked.
  EXPECT_EQ(events.events[1].message, "No new findings to retry with - marking 2 challenges for decomposition");
  // The single entry is the type, so the event itself carries no count and the number appears only
  // in the message.
  EXPECT_EQ(events.events[1].metadata.size(), 1u);
  EXPECT_EQ(events.events[2].json("challenge_id"), a->id);
  EXPECT_EQ(events.events[2].json("decomposition_reason"), "No new findings after retry rounds");
  EXPECT_EQ(events.events[3].json("challenge_id"), b->id);
  EXPECT_EQ(events.events[3].json("blocked_reason"), "Max decomposition depth (3) reached");
  EXPECT_EQ(events.events[4].message, "Exiting focus mode for decomposition phase");
  EXPECT_EQ(a->status, NodeStatus::NEEDS_DECOMPOSITION);
  EXPECT_EQ(a->metadata["decomposition_reason"], "No new findings after retry rounds");
  EXPECT_EQ(b->status, NodeStatus::BLOCKED);
  EXPECT_EQ(result.decision, "continue");
  // The iteration ends before the evaluation, so no score exists and the quality is 0.0. The
  // evaluator's call count below confirms it.
  EXPECT_EQ(result.quality, 0.0);
  EXPECT_TRUE(swarm->_decomposition_mode);
  EXPECT_EQ(fakes.evaluator->calls, 0);

  // With the retry rounds used up the paused ones are given up whatever came in.
  build(SwarmSettings{.phases = {"evaluate"}});
  // Three of three rounds are used, so the limit alone settles the matter and new findings are not
  // considered.
  swarm->_retry_round = 3;
  a = add("a", "medium", NodeStatus::PAUSED);
  iterate();
  EXPECT_EQ(events.only("max_retries_decomposition").message,
            "Max retry rounds (3) reached - marking challenges for decomposition");
  EXPECT_EQ(a->metadata["decomposition_reason"], "Max retry rounds (3) reached");
}

TEST_F(FocusTest, NothingOpenOrPausedCompletesFocusMode) {
  // Every challenge resolved at the cap: the run is done rather than idling between focus and
  // decomposition until the iteration limit.
  build(SwarmSettings{.phases = {"evaluate", "hypothesize"}});
  add("done", "medium", NodeStatus::RESOLVED);
  // A blocked challenge leaves no work to do but is not resolved, so the rate at the end is 1 of
  // 2, or 0.5.
  add("blocked", "medium", NodeStatus::BLOCKED);
  // The low score shows that completion follows from having no work left and not from the quality.
  fakes.evaluator->qualities = {0.2};
  const IterationResult result = iterate();
  EXPECT_EQ(events.trail(), (Trail{"focus_iteration_started", "phase_started:evaluate", "focus_mode_complete",
                                   "phase_completed:evaluate", "iteration_completed"}));
  EXPECT_EQ(events.events[2].message, "All challenges resolved or blocked - focus mode complete!");
  EXPECT_EQ(result.decision, "complete");
  EXPECT_FALSE(swarm->focus_mode);
  EXPECT_FALSE(swarm->_decomposition_mode);
  EXPECT_TRUE(fakes.focused_resolver->targets.empty());
  EXPECT_EQ(events.events.back().json("resolution_rate"), 0.5);

  // Challenges still marked for decomposition are handed over after the evaluation.
  build(SwarmSettings{.phases = {"evaluate"}});
  // A marked challenge is unfinished work: with nothing open or paused the iteration still answers
  // "continue" and hands over to decomposition.
  add("marked", "medium", NodeStatus::NEEDS_DECOMPOSITION);
  EXPECT_EQ(iterate().decision, "continue");
  EXPECT_EQ(events.only("challenges_need_decomposition").message,
            "1 challenges need decomposition - exiting focus mode");
  EXPECT_TRUE(swarm->_decomposition_mode);
}

TEST_F(FocusTest, QualityAndResolutionRateEndFocusMode) {
  struct Case {
    int resolved;  // of 10 challenges, before the iteration
    double quality;
    std::string decision;
  };
  // Both conditions must hold. Seven resolved become eight, so 0.8 quality at a rate of 0.8
  // completes. A quality of 0.79 falls short at the same rate, and 0.95 does not help when six
  // become seven and the rate is 0.7.
  for (const Case& c : std::vector<Case>{{7, 0.8, "complete"}, {7, 0.79, "continue"}, {6, 0.95, "continue"}}) {
    build(SwarmSettings{.phases = {"evaluate"}});
    for (int i = 0; i < 10; ++i)
      add("c" + std::to_string(i), "medium", i < c.resolved ? NodeStatus::RESOLVED : NodeStatus::OPEN);
    fakes.focused_resolver->solve_all = true;  // one more resolved: rate (resolved + 1) / 10
    fakes.evaluator->qualities = {c.quality};
    EXPECT_EQ(iterate().decision, c.decision) << c.resolved << " " << c.quality;
    // The event is tied to the decision, so neither condition alone announces a reached threshold.
    EXPECT_EQ(events.count("quality_threshold_reached"), c.decision == "complete" ? 1u : 0u);
  }
  build(SwarmSettings{.phases = {"evaluate"}});
  for (int i = 0; i < 10; ++i) add("c" + std::to_string(i), "medium", i < 7 ? NodeStatus::RESOLVED : NodeStatus::OPEN);
  fakes.focused_resolver->solve_all = true;
  fakes.evaluator->qualities = {0.8};
  iterate();
  EXPECT_EQ(events.only("quality_threshold_reached").message,
            "Quality threshold reached (80%) with 80% resolution rate");
  // Completing by quality leaves the focus flag set, unlike the case where no challenges are left,
  // which clears it.
  EXPECT_TRUE(swarm->focus_mode);
}

TEST_F(FocusTest, HypothesesFromFocusFindings) {
  build(SwarmSettings{.phases = {"evaluate", "hypothesize", "elaborate_hypotheses"}});
  add("a");
  add("b");
  // A quality of 0.6 is enough to generate hypotheses, while the second half of the test shows
  // that 0.49 is not.
  fakes.evaluator->qualities = {0.6};
  // All three hypotheses are counted as generated, but the one at 0.3 is not elaborated, so the
  // later counts are 3 and 2. The one at 0.5 is still taken.
  fakes.hypothesis_agent->confidences = {0.9, 0.3, 0.5};
  // The expander returns its hypotheses without an explanation, which the swarm must not announce
  // as elaborated even though the phase still counts them.
  fakes.hypothesis_expander->explain = false;
  iterate();
  EXPECT_EQ(fakes.hypothesis_expander->elaborated.size(), 2u);
  const auto completed = events.of_type("phase_completed");
  EXPECT_EQ(completed[1].json("count"), 3);
  EXPECT_EQ(completed[2].json("count"), 2);
  // An elaboration that gave nothing is not announced as one.
  EXPECT_TRUE(events.of_type("hypothesis_elaborated").empty());
  EXPECT_EQ(events.of_type("phase_started")[2].message, "Elaborating hypotheses from focus findings...");

  build(SwarmSettings{.phases = {"evaluate", "hypothesize", "elaborate_hypotheses"}});
  add("a");
  fakes.evaluator->qualities = {0.49};
  iterate();
  EXPECT_EQ(fakes.hypothesis_agent->calls, 0);
}

TEST_F(FocusTest, DecompositionSplitsMarkedChallenges) {
  // The limit of 2 is set below the three sub-challenges the specifier offers, so the cut can be
  // seen.
  build(SwarmSettings{.max_subchallenges = 2});
  swarm->_decomposition_mode = true;
  swarm->_retry_round = 2;
  // Three challenges are in the buffer at the start, and two kept sub-challenges bring it to 5.
  // Reaching the cap is what sends the swarm back into focus mode.
  swarm->challenge_cap = 5;
  auto first = add(std::string(70, 'f'), "high", NodeStatus::NEEDS_DECOMPOSITION, 1);
  // Decomposition depth is counted apart from the challenge's own depth: here they are 2 and 1,
  // and the children get 3 and 2.
  first->metadata["decomposition_depth"] = 2;
  auto second = add("second", "medium", NodeStatus::NEEDS_DECOMPOSITION);
  add("resolved", "medium", NodeStatus::RESOLVED);
  fakes.challenge_specifier->per_call = 3;
  fakes.evaluator->qualities = {0.9};
  // The evaluator says "complete", yet the iteration must answer "continue", because the new
  // sub-challenges have not been worked on.
  fakes.evaluator->forced_decision = "complete";

  // The second parent yields nothing.
  struct Picky : FakeSpecifier {
    std::vector<ChallengePtr> specify(const ChallengePtr& c, ResearchContext& context) override {
      // An empty answer stands for a challenge that cannot be split, which the swarm then blocks.
      if (c->statement == "second") return {};
      return FakeSpecifier::specify(c, context);
    }
  };
  auto picky = std::make_unique<Picky>();
  picky->per_call = 3;
  // This assignment destroys the fake that was installed before, so fakes.challenge_specifier must
  // not be used after it.
  swarm->challenge_specifier = std::move(picky);

  const IterationResult result = iterate();

  EXPECT_EQ(events.trail(), (Trail{"decomposition_iteration_started", "decomposition_started", "challenge_decomposing",
                                   "challenge_created", "challenge_created", "challenge_decomposed",
                                   "challenge_decomposing", "challenge_blocked", "decomposition_iteration_complete",
                                   "focus_mode_re_entered", "iteration_completed"}));
  EXPECT_EQ(events.events[0].message, "DECOMPOSITION MODE: Iteration 4");
  EXPECT_EQ(events.events[2].message, "Decomposing: " + std::string(60, 'f') + "... (depth: 2)");
  EXPECT_EQ(events.events[3].json("decomposition_depth"), 3);
  EXPECT_EQ(events.events[5].message, "Created 2 sub-challenges for: " + std::string(40, 'f') + "...");
  // The parent as it now stands goes with the announcement, for the recorder to store.
  EXPECT_EQ(events.events[5].metadata.challenge("challenge"), first);
  // The event carries the parent's final list of ids, after the cut to two.
  EXPECT_EQ(events.events[5].json("sub_challenges"), Json(first->sub_challenges));
  EXPECT_EQ(events.events[6].message, "Decomposing: second... (depth: 0)");
  EXPECT_EQ(events.events[8].message, "Decomposition complete: created 2 sub-challenges");
  // Only the two sub-challenges are open: the first parent is partially resolved, the second
  // blocked and the third challenge resolved earlier.
  EXPECT_EQ(events.events[9].message, "Re-entering focus mode with 2 open challenges (including sub-challenges)");
  EXPECT_EQ(events.events.back().json("decomposition_mode"), true);

  EXPECT_EQ(first->status, NodeStatus::PARTIALLY_RESOLVED);
  // The specifier wrote three ids onto the parent, so the swarm has to shorten the list to the
  // children it kept. Otherwise the parent would refer to a challenge that is not in the context.
  ASSERT_EQ(first->sub_challenges.size(), 2u);
  EXPECT_EQ(first->metadata["subchallenges_created"], 2);
  // Indexes 0 to 2 hold the challenges added by the test, so the first sub-challenge is at 3.
  const ChallengePtr sub = ctx().challenges_buffer[3];
  EXPECT_EQ(first->sub_challenges[0], sub->id);
  EXPECT_EQ(sub->metadata["decomposition_depth"], 3);
  EXPECT_EQ(sub->metadata["parent_challenge_id"], first->id);
  EXPECT_EQ(sub->parent_id, first->id);
  EXPECT_EQ(sub->parent_type, "challenge");
  EXPECT_EQ(sub->depth, 2);
  EXPECT_EQ(second->status, NodeStatus::BLOCKED);
  EXPECT_EQ(second->metadata["blocked_reason"], "Could not decompose into sub-challenges");

  EXPECT_FALSE(swarm->_decomposition_mode);
  // The round starts again from 0, which gives the new sub-challenges their full set of retries.
  EXPECT_EQ(swarm->_retry_round, 0);
  EXPECT_TRUE(swarm->focus_mode && swarm->focus_mode_locked);
  EXPECT_EQ(result.quality, 0.9);
  EXPECT_EQ(result.decision, "continue");
  EXPECT_EQ(result.subchallenges_created, 2);
  EXPECT_TRUE(result.decomposition_mode);
}

TEST_F(FocusTest, DecompositionBelowTheCapLeavesTheFocusFlags) {
  build();
  // Without the lock, returning to focus mode depends on the cap. One parent and two children make
  // 3 challenges against a cap of 1000, so both flags stay off after the decomposition.
  swarm->focus_mode_locked = false;
  swarm->_decomposition_mode = true;
  add("marked", "medium", NodeStatus::NEEDS_DECOMPOSITION);
  fakes.challenge_specifier->per_call = 2;
  iterate();
  EXPECT_EQ(events.count("focus_mode_re_entered"), 0u);
  EXPECT_FALSE(swarm->focus_mode || swarm->focus_mode_locked);
}

}  // namespace
}  // namespace velmora::orchestrators
