// The swarm's construction, run loop, stop test and normal iteration.
#include "velmora/orchestrators/swarm.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace velmora::orchestrators {
namespace {

using namespace testing;
using Trail = std::vector<std::string>;

// Each test gets its own swarm on a mock backend, with the agents replaced by fakes and the
// emitted events kept in a recorder. The recorder is declared before the swarm, so it is destroyed
// after it, and the callback the swarm holds stays valid for the swarm's whole life.
struct SwarmTest : ::testing::Test {
  EventRecorder events;
  std::unique_ptr<SwarmOrchestrator> swarm;
  SwarmFakes fakes{};

  // Replaces the swarm and its fakes together, so a test that needs other settings calls this
  // first and then scripts the fakes and makes its context. Anything set through the earlier swarm
  // or `fakes` no longer applies.
  void build(SwarmSettings settings = {}, OrchestratorConfig config = {}) {
    events.clear();
    swarm = std::make_unique<SwarmOrchestrator>(mock_backend(), config, std::move(settings),
                                                OrchestratorOptions{.on_event = events.callback()});
    // Has to follow the construction above, because the fakes are placed inside the swarm object
    // that now exists.
    fakes = install_fakes(*swarm);
  }
  void SetUp() override { build(); }

  // Tests that call `_run_iteration` directly skip the setup that `run` would do, so this supplies
  // the context and the iteration number that the events report. The reference is good only while
  // the swarm keeps this context; after another `build` it must be fetched again.
  ResearchContext& fresh_context() {
    swarm->context = std::make_shared<ResearchContext>("goal");
    swarm->context->iteration = 1;
    return *swarm->context;
  }
};

TEST_F(SwarmTest, ConstructionKeepsSettingsFlagsAndDefaults) {
  EXPECT_EQ(swarm->phases, default_swarm_phases());
  EXPECT_EQ(swarm->phases.size(), 13u);
  EXPECT_EQ(swarm->challenge_cap, 20);
  EXPECT_EQ(swarm->focus_resolution_attempts, 8);
  EXPECT_EQ(swarm->_max_retry_rounds, 3);
  EXPECT_FALSE(swarm->focus_mode || swarm->focus_mode_locked || swarm->_decomposition_mode);
  EXPECT_EQ(swarm->_retry_round, 0);
  // The scorer keeps its own threshold, which has to match the one in the config.
  EXPECT_EQ(swarm->quality_scorer.threshold, swarm->config.quality_threshold);

  // With no config given, the limits come from the options. The 0.7 must reach both the config and
  // the scorer, and the retry setting must reach `_max_retry_rounds`.
  SwarmOrchestrator custom(mock_backend(), std::nullopt,
                           SwarmSettings{.phases = {"evaluate"}, .challenge_cap = 7, .focus_retry_rounds = 1},
                           OrchestratorOptions{.max_iterations = 4, .quality_threshold = 0.7});
  EXPECT_EQ(custom.phases, std::vector<std::string>{"evaluate"});
  EXPECT_EQ(custom.challenge_cap, 7);
  EXPECT_EQ(custom._max_retry_rounds, 1);
  EXPECT_EQ(custom.config.max_iterations, 4);
  EXPECT_EQ(custom.config.quality_threshold, 0.7);
  EXPECT_EQ(custom.quality_scorer.threshold, 0.7);
}

// Runs the default phase list with just enough scripted output for the phases to emit their inner
// events, then checks the whole trail. The later checks index into that trail, so adding or moving
// one event shifts every index after it.
TEST_F(SwarmTest, NormalIterationRunsEveryPhaseInOrder) {
  auto store_log = std::make_shared<FakeNodeStore::Log>();
  // The driver and the factory are set together so that the store phase runs against the log
  // below, which the last check of this test reads.
  swarm->driver = &idle_driver();
  swarm->node_store_factory = fake_store_factory(store_log);
  fresh_context().current_node = std::make_shared<ResearchNode>("root");
  // Two extracted challenges and one critical question make the three buffered challenges checked
  // at the end.
  fakes.challenge_extractor->per_call = 2;
  fakes.challenger->questions = {"Why does it hold?"};
  fakes.evaluator->qualities = {0.6};

  const IterationResult result = swarm->_run_iteration("data");

  EXPECT_EQ(events.trail(), (Trail{"phase_started:analyze",
                                   "phase_completed:analyze",
                                   "phase_started:extract_findings",
                                   "phase_completed:extract_findings",
                                   "phase_started:elaborate_findings",
                                   "finding_elaborated",
                                   "finding_elaborated",
                                   "phase_completed:elaborate_findings",
                                   "phase_started:extract_challenges",
                                   "phase_completed:extract_challenges",
                                   "phase_started:synthesize_challenges",
                                   "phase_completed:synthesize_challenges",
                                   "phase_started:attempt_resolution",
                                   "phase_completed:attempt_resolution",
                                   "phase_started:specify_challenges",
                                   "phase_completed:specify_challenges",
                                   "phase_started:compare_goals",
                                   "phase_completed:compare_goals",
                                   "phase_started:generate_challenges",
                                   "challenge_created",
                                   "phase_completed:generate_challenges",
                                   "phase_started:evaluate",
                                   "phase_completed:evaluate",
                                   "phase_started:store",
                                   "progress",
                                   "phase_completed:store",
                                   "phase_started:hypothesize",
                                   "phase_completed:hypothesize",
                                   "phase_started:elaborate_hypotheses",
                                   "hypothesis_elaboration_started",
                                   "hypothesis_elaborating",
                                   "hypothesis_elaborated",
                                   "phase_completed:elaborate_hypotheses",
                                   "iteration_completed"}));
  EXPECT_EQ(events.events[0].message, "Phase 1: Analyzing...");
  EXPECT_EQ(events.events[0].metadata.size(), 3u);
  EXPECT_EQ(events.events[0].json("iteration"), 1);
  // Index 3 is the completion of `extract_findings`: it follows the analyze pair (0 and 1) and its
  // own start (2).
  EXPECT_EQ(events.events[3].json("count"), 2);
  EXPECT_EQ(events.events[5].message, "Elaborated: finding 0...");
  EXPECT_EQ(events.events[5].json("explanation_length"), 17);
  // Two challenges were extracted just before, yet the totals are all zero, because no
  // recommendation was scripted for the synthesis fake.
  EXPECT_EQ(events.events[11].message,
            "Synthesis complete: 0 challenges analyzed, 0 ready for resolution, 0 need decomposition");
  EXPECT_EQ(events.events[19].message, "Critical question: Why does it hold?");
  // A challenge made from a critical question is marked `derived`, and the event carries the
  // challenge itself, not just its text.
  EXPECT_EQ(events.events[19].metadata.challenge("challenge")->challenge_type, "derived");
  EXPECT_EQ(events.events[22].json("quality"), 0.6);
  EXPECT_EQ(events.events[24].message, "Stored iteration data to Neo4j");
  EXPECT_EQ(events.events[30].message, "Elaborating hypothesis 1/1: hypothesis 0...");
  EXPECT_EQ(events.events.back().message, "Iteration 1 complete");
  EXPECT_EQ(events.events.back().json("decision"), "continue");

  EXPECT_EQ(fakes.analyzer->inputs, std::vector<std::string>{"data"});
  // The extractor receives what the analyzer returned, not the raw data.
  EXPECT_EQ(fakes.extractor->analyses.at(0)["assertions"][0], "a claim");
  EXPECT_EQ(result.findings.size(), 2u);
  // The result lists the two extracted challenges only. The one made from the critical question
  // goes to the context's buffer, which is why that holds three.
  EXPECT_EQ(result.challenges.size(), 2u);
  EXPECT_EQ(result.quality, 0.6);
  EXPECT_EQ(result.hypotheses->size(), 1u);
  // The phase ran and resolved nothing, so the field is set but empty. A phase that is not in the
  // list leaves its field unset instead.
  EXPECT_EQ(result.resolutions->size(), 0u);
  EXPECT_EQ(swarm->context->challenges_buffer.size(), 3u);
  EXPECT_EQ(store_log->stored.size(), 1u);
}

// With a single phase configured, the trail holds nothing from the others, and
// `iteration_completed` still closes it.
TEST_F(SwarmTest, EvaluationAloneSendsItsTwoPhaseEvents) {
  build(SwarmSettings{.phases = {"evaluate"}});
  fresh_context();
  fakes.evaluator->qualities = {0.9};
  const IterationResult result = swarm->_run_iteration("data");
  EXPECT_EQ(events.trail(), (Trail{"phase_started:evaluate", "phase_completed:evaluate", "iteration_completed"}));
  EXPECT_EQ(result.quality, 0.9);
  // A quality of 0.9 ends the work, while the 0.6 of the full iteration gave `continue`.
  EXPECT_EQ(result.decision, "complete");
  EXPECT_TRUE(result.findings.empty());
  EXPECT_FALSE(result.focus_mode || result.decomposition_mode);
  // Unset optionals let a caller tell a phase that did not run from one that ran and found
  // nothing.
  EXPECT_FALSE(result.analysis || result.hypotheses);
}

TEST_F(SwarmTest, FindingElaborationTakesEveryConfidentFinding) {
  build(SwarmSettings{.phases = {"extract_findings", "elaborate_findings"}});
  fresh_context();
  fakes.extractor->script = [](ResearchContext&) {
    std::vector<FindingPtr> out;
    // `f0` sits exactly on the 0.5 limit and must be kept; the `weak` finding at 0.49 falls just
    // under it. Of 13 findings, 12 are therefore passed on.
    for (int i = 0; i < 12; ++i) out.push_back(make_finding("f" + std::to_string(i), i == 0 ? 0.5 : 0.9));
    out.push_back(make_finding("weak", 0.49));
    return out;
  };
  fakes.elaborator->explain = false;
  IterationResult result = swarm->_run_iteration("data");
  ASSERT_EQ(fakes.elaborator->calls.size(), 1u);
  EXPECT_EQ(fakes.elaborator->calls[0].findings.size(), 12u);
  EXPECT_EQ(fakes.elaborator->calls[0].min_confidence, 0.5);
  // The phase hands over all 12 findings and leaves the limit of 10 to the elaborator, so the cut
  // is not made before the call.
  EXPECT_EQ(fakes.elaborator->calls[0].max_findings, 10);
  EXPECT_EQ(events.only("phase_completed").json("count"), 13);
  // The first completion counts the 13 extracted findings, the second the 12 confident ones. The
  // latter is the number handed over, not the 10 that come back in the result.
  EXPECT_EQ(events.of_type("phase_completed")[1].json("count"), 12);
  EXPECT_EQ(events.count("finding_elaborated"), 0u);  // no explanation came back
  EXPECT_EQ(result.elaborated_findings->size(), 10u);

  // The second pass reuses the same context. The confident findings of the first pass must not be
  // elaborated again, so with only a 0.2 finding the count is 0, the elaborator is not called and
  // the field stays unset.
  events.clear();
  fakes.extractor->script = [](ResearchContext&) { return std::vector<FindingPtr>{make_finding("weak", 0.2)}; };
  result = swarm->_run_iteration("data");
  EXPECT_EQ(events.of_type("phase_completed")[1].json("count"), 0);
  EXPECT_FALSE(result.elaborated_findings);
  EXPECT_EQ(fakes.elaborator->calls.size(), 1u);
}

// Four challenges cover the cases: A has no synthesis, B gets one during this iteration, C brings
// one from earlier, and D is already resolved and must be left out.
TEST_F(SwarmTest, ResolutionAttemptsBackedChallengesFirstAndSurvivesErrors) {
  build(SwarmSettings{.phases = {"synthesize_challenges", "attempt_resolution"}});
  ResearchContext& ctx = fresh_context();
  auto a = make_challenge("A");
  auto b = make_challenge("B");
  auto c = make_challenge("C");
  auto d = make_challenge("D", "medium", NodeStatus::RESOLVED);
  Json synthesis{{"recommendation", "attempt_resolution"}};
  // C is backed before the iteration starts, so its place at the front does not depend on what the
  // synthesis phase returns.
  c->add_synthesis(synthesis);
  for (const auto& x : {a, b, c, d}) ctx.add_challenge(x);
  fakes.synthesis_agent->recommendations[b->id] = "attempt_resolution";
  const std::string long_error(250, 'x');
  // 0.7 is accepted and 0.69 is not, which pins the confidence limit from both sides. C throws on
  // the first attempt, so B and A are reached only if the loop goes on after an error.
  fakes.resolution_agent->script = [&](const ChallengePtr& ch) -> Json {
    if (ch == a) return Json{{"confidence", 0.7}, {"solution", "it is so"}};
    if (ch == b) return Json{{"confidence", 0.69}, {"solution", "almost"}};
    throw std::runtime_error(long_error);
  };

  const IterationResult result = swarm->_run_iteration("data");

  // C and B, both backed, go before A, though A was added first. D is never attempted.
  EXPECT_EQ(fakes.resolution_agent->attempted, (std::vector<ChallengePtr>{c, b, a}));
  // The first backed event and the error belong to C, the second backed event to B. A is attempted
  // without a backed event, and B's low confidence raises no event of its own.
  EXPECT_EQ(events.trail(),
            (Trail{"phase_started:synthesize_challenges", "phase_completed:synthesize_challenges",
                   "phase_started:attempt_resolution", "resolution_synthesis_backed", "resolution_error",
                   "resolution_synthesis_backed", "phase_completed:attempt_resolution", "iteration_completed"}));
  // Only B is newly synthesized here. C's earlier synthesis still puts it in the resolution queue
  // but adds to neither count.
  EXPECT_EQ(events.events[1].json("synthesized_count"), 1);
  EXPECT_EQ(events.events[1].json("resolution_candidates"), 1);
  EXPECT_EQ(events.events[3].message, "Synthesis-backed resolution: C...");
  // The 250-character error is cut twice: to 100 characters in the message and to 200 in the
  // metadata.
  EXPECT_EQ(events.events[4].message, "Resolution error: " + std::string(100, 'x'));
  EXPECT_EQ(events.events[4].json("error"), std::string(200, 'x'));
  EXPECT_EQ(events.events[4].json("challenge_id"), c->id);
  EXPECT_EQ(events.events[6].json("count"), 1);
  ASSERT_EQ(result.resolutions->size(), 1u);
  EXPECT_EQ(result.resolutions->at(0),
            (Json{{"challenge", "A"}, {"solution", "it is so"}, {"confidence", 0.7}, {"synthesis_backed", false}}));
}

// With nothing open the agent is not called at all, yet the phase still sends its completion
// event. The syntheses are then set and empty, while the candidates stay unset.
TEST_F(SwarmTest, SynthesisWithoutOpenChallengesLeavesNoCandidates) {
  build(SwarmSettings{.phases = {"synthesize_challenges"}});
  fresh_context();
  const IterationResult result = swarm->_run_iteration("data");
  EXPECT_EQ(events.events[1].message, "Phase 3b complete (no open challenges)");
  EXPECT_EQ(events.events[1].metadata.size(), 3u);
  EXPECT_TRUE(result.syntheses && result.syntheses->empty());
  EXPECT_FALSE(result.synthesis_resolution_candidates);
  EXPECT_TRUE(fakes.synthesis_agent->batches.empty());
}

TEST_F(SwarmTest, SpecificationStopsAtTheCapAndLocksFocusMode) {
  build(SwarmSettings{.phases = {"specify_challenges", "evaluate"}, .challenge_cap = 5});
  ResearchContext& ctx = fresh_context();
  auto resolved = make_challenge("done", "medium", NodeStatus::RESOLVED);
  auto specified = make_challenge("already split");
  // Having sub-challenges already is what makes the phase pass over this one; the id need not
  // match a buffered challenge.
  specified->sub_challenges = {"chl_x"};
  auto first = make_challenge("first");
  auto second = make_challenge("second");
  for (const auto& x : {resolved, specified, first, second}) ctx.add_challenge(x);
  // Four challenges are buffered and the cap is 5, so only one of the two sub-challenges made for
  // `first` fits.
  fakes.challenge_specifier->per_call = 2;
  fakes.evaluator->qualities = {0.734};
  // The evaluator says `complete`, so the `continue` in the result can come only from the locked
  // focus mode overriding it.
  fakes.evaluator->forced_decision = "complete";

  const IterationResult result = swarm->_run_iteration("data");

  // "first" fills the buffer to 5 (one of its two sub-challenges is dropped); "second" meets the cap.
  EXPECT_EQ(fakes.challenge_specifier->specified, std::vector<ChallengePtr>{first});
  // Resolved and already split challenges count towards the cap as well: 4 + 1 = 5.
  EXPECT_EQ(ctx.challenges_buffer.size(), 5u);
  EXPECT_TRUE(swarm->focus_mode_locked);
  // Reaching the cap sets only the lock. The mode flag stays off, and the remaining phases of this
  // iteration still run.
  EXPECT_FALSE(swarm->focus_mode);
  EXPECT_EQ(events.trail(),
            (Trail{"phase_started:specify_challenges", "challenge_cap_reached", "phase_completed:specify_challenges",
                   "phase_started:evaluate", "focus_mode_forced", "phase_completed:evaluate", "iteration_completed"}));
  EXPECT_EQ(events.events[1].message, "Challenge cap reached (5) - stopping sub-challenge creation");
  EXPECT_EQ(events.events[1].json("count"), 5);
  EXPECT_EQ(events.events[2].json("count"), 1);
  // The message shows the quality as a whole percentage, 0.734 as 73%, while the completion event
  // keeps the exact value.
  EXPECT_EQ(events.events[4].message, "Forcing focus iteration despite 73% quality - need to resolve challenges");
  EXPECT_EQ(events.events[5].json("quality"), 0.734);
  EXPECT_EQ(result.decision, "continue");
  EXPECT_EQ(events.events.back().json("decision"), "continue");
}

TEST_F(SwarmTest, SpecificationSkipsAtTheCapWithoutLocking) {
  // Phase 3 may carry the count past the cap; phase 5 then only reports it.
  build(SwarmSettings{.phases = {"extract_challenges", "specify_challenges", "generate_challenges"},
                      .challenge_cap = 20});
  ResearchContext& ctx = fresh_context();
  // Starting at 18, the extraction phase adds 5 and ends at 23, over the cap of 20, because that
  // phase does not stop at it.
  for (int i = 0; i < 18; ++i) ctx.add_challenge(make_challenge("c" + std::to_string(i)));
  // A finding must be present, or the question phase would have nothing to ask about and the skip
  // would not show that the cap caused it.
  ctx.add_finding(make_finding("f"));
  fakes.challenge_extractor->per_call = 5;
  swarm->_run_iteration("data");
  EXPECT_TRUE(fakes.challenge_specifier->specified.empty());
  EXPECT_TRUE(fakes.challenger->given.empty());
  // Arriving at the phase already over the cap does not lock focus mode; the lock set during
  // specification comes from reaching the cap while sub-challenges are being added.
  EXPECT_FALSE(swarm->focus_mode_locked);
  const auto infos = events.of_type("info");
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].message, "Skipping sub-challenge creation - already at cap (23/20)");
  EXPECT_EQ(infos[1].message, "Skipping critical questions - at challenge cap (20)");

  // The next iteration enters focus mode and runs the focus iteration instead of the phases.
  events.clear();
  // The cap is checked when an iteration starts, so the 23 challenges left by the previous call
  // switch this one over.
  swarm->_run_iteration("data");
  EXPECT_EQ(events.events.at(0).type(), "focus_mode_entered");
  EXPECT_EQ(events.events[0].message, "ENTERING FOCUS MODE: 23 challenges (cap: 20)");
  EXPECT_EQ(events.events[0].json("open_challenges"), 23);
  EXPECT_EQ(events.events[1].type(), "focus_iteration_started");
}

TEST_F(SwarmTest, CriticalQuestionsUseTheOldestFindingsAndStopAtTheCap) {
  build(SwarmSettings{.phases = {"generate_challenges"}, .challenge_cap = 3});
  ResearchContext& ctx = fresh_context();
  // Seven findings against a limit of five: `f0` to `f4` are passed on, and `f5` and `f6` are left
  // out.
  for (int i = 0; i < 7; ++i) ctx.add_finding(make_finding("f" + std::to_string(i)));
  ctx.add_challenge(make_challenge("existing"));
  const std::string long_question = std::string(90, 'q') + "?";
  // One challenge exists and the cap is 3, so the first two questions are added and `Third?` is
  // dropped. The first is 91 characters long, to show the message being cut at 80.
  fakes.challenger->questions = {long_question, "Second?", "Third?"};
  swarm->_run_iteration("data");
  ASSERT_EQ(fakes.challenger->given.size(), 1u);
  EXPECT_EQ(fakes.challenger->given[0].size(), 5u);
  EXPECT_EQ(fakes.challenger->given[0].front()->statement, "f0");
  EXPECT_EQ(ctx.challenges_buffer.size(), 3u);
  const auto created = events.of_type("challenge_created");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].message, "Critical question: " + std::string(80, 'q'));
  // Index 1 is the first generated challenge, as `existing` holds index 0.
  EXPECT_EQ(ctx.challenges_buffer[1]->parent_context, "Generated from findings");
  // Unlike specification, this phase reaches the cap without locking focus mode.
  EXPECT_FALSE(swarm->focus_mode_locked);

  // No findings: nothing is asked.
  build(SwarmSettings{.phases = {"generate_challenges"}});
  // The rebuilt swarm needs a context of its own, and this one has no findings.
  fresh_context();
  swarm->_run_iteration("data");
  EXPECT_TRUE(fakes.challenger->given.empty());
}

// The two qualities lie on either side of the limit: 0.49 skips storage and hypotheses, and
// exactly 0.5 runs both.
TEST_F(SwarmTest, LowQualitySkipsStorageAndHypotheses) {
  for (double quality : {0.49, 0.5}) {
    // Rebuilding in every pass gives fresh call counts, so the expected 0 or 1 is for that pass
    // alone.
    build();
    auto log = std::make_shared<FakeNodeStore::Log>();
    swarm->driver = &idle_driver();
    swarm->node_store_factory = fake_store_factory(log);
    fresh_context();
    fakes.evaluator->qualities = {quality};
    // Of the three hypotheses, 0.9 and 0.5 are elaborated and 0.3 is not, so the confidence limit
    // includes 0.5.
    fakes.hypothesis_agent->confidences = {0.9, 0.3, 0.5};
    events.clear();
    swarm->_run_iteration("data");
    const bool runs = quality >= 0.5;
    EXPECT_EQ(log->factories, runs ? 1 : 0) << quality;
    EXPECT_EQ(fakes.hypothesis_agent->calls, runs ? 1 : 0) << quality;
    EXPECT_EQ(fakes.hypothesis_expander->elaborated.size(), runs ? 2u : 0u) << quality;
    if (runs) {
      EXPECT_EQ(events.only("hypothesis_elaboration_started").message, "Elaborating 2 high-confidence hypotheses");
    }
  }
}

TEST_F(SwarmTest, ModeFlagsChooseTheIteration) {
  ResearchContext& ctx = fresh_context();
  // The lock alone is enough to choose the focus iteration. The entering event is not sent, since
  // the swarm is not switching at this point.
  swarm->focus_mode_locked = true;
  EXPECT_TRUE(swarm->_run_iteration("data").focus_mode);
  EXPECT_EQ(events.count("focus_mode_entered"), 0u);
  EXPECT_EQ(events.events[0].type(), "focus_iteration_started");

  events.clear();
  swarm->focus_mode = true;
  // When both flags are set, decomposition goes first: no focus event appears in the trail, though
  // the result reports both modes.
  swarm->_decomposition_mode = true;
  const IterationResult result = swarm->_run_iteration("data");
  EXPECT_EQ(events.trail(), (Trail{"decomposition_iteration_started", "decomposition_complete"}));
  EXPECT_TRUE(result.focus_mode && result.decomposition_mode);
  EXPECT_EQ(result.quality, 0.0);

  // A buffer at the cap enters focus mode even when every challenge is resolved.
  build(SwarmSettings{.challenge_cap = 2});
  ResearchContext& other = fresh_context();
  other.add_challenge(make_challenge("a", "medium", NodeStatus::RESOLVED));
  other.add_challenge(make_challenge("b", "medium", NodeStatus::RESOLVED));
  events.clear();
  swarm->_run_iteration("data");
  EXPECT_EQ(events.events[0].type(), "focus_mode_entered");
  // The cap compares the size of the buffer, here 2, and not the number of open challenges, here
  // 0.
  EXPECT_EQ(events.events[0].json("open_challenges"), 0);
  EXPECT_EQ(events.events[0].json("challenge_count"), 2);
  EXPECT_TRUE(swarm->focus_mode_locked);
  (void)ctx;
}

// Follows the data from one iteration to the next through the analyzer's inputs. With three
// iterations of four new challenges each, the result ends up with 12.
TEST_F(SwarmTest, RunCarriesUnresolvedChallengesIntoTheNextData) {
  build(SwarmSettings{.phases = {"analyze", "extract_challenges", "evaluate"}},
        OrchestratorConfig{.max_iterations = 3});
  fakes.challenge_extractor->per_call = 4;
  const OrchestratorResult result = swarm->run(std::string(150, 'g'), std::string("first data"));
  ASSERT_EQ(fakes.analyzer->inputs.size(), 3u);
  EXPECT_EQ(fakes.analyzer->inputs[0], "first data");
  // The first iteration leaves four unresolved challenges, and all of them are appended to the
  // data it was given.
  EXPECT_EQ(fakes.analyzer->inputs[1],
            "first data\n\nUnresolved challenges:\n- challenge 0\n- challenge 1\n- challenge 2\n- challenge 3");
  // Each addition goes after the previous text, so the earlier list is repeated. Eight challenges
  // are unresolved by now, but only the first five are listed.
  EXPECT_EQ(fakes.analyzer->inputs[2], fakes.analyzer->inputs[1] +
                                           "\n\nUnresolved challenges:\n- challenge 0\n- challenge 1\n- challenge 2"
                                           "\n- challenge 3\n- challenge 4");
  const auto messages = events.messages();
  // The goal is cut to 100 characters in the message only; the root node keeps all 150.
  EXPECT_EQ(messages.front(), "Starting swarm orchestration: " + std::string(100, 'g') + "...");
  EXPECT_EQ(messages[1], "🧠 Velmorating...");
  EXPECT_EQ(messages.back(), "✓ Velmorating complete: 40% quality, 0 findings");
  const auto started = events.of_type("iteration_started");
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[2].message, "=== Swarm Iteration 3 ===");
  EXPECT_EQ(started[2].json("max_iterations"), 3);
  EXPECT_EQ(result.iterations, 3);
  // The run used up its iterations without reaching the quality threshold, which counts as no
  // success.
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.challenges.size(), 12u);
  EXPECT_EQ(result.metadata["phases_run"], Json({"analyze", "extract_challenges", "evaluate"}));
  EXPECT_EQ(result.tree, swarm->tree);
  EXPECT_EQ(result.tree->get_root()->content, std::string(150, 'g'));
  EXPECT_EQ(swarm->context->current_node, result.tree->get_root());
}

TEST_F(SwarmTest, GivenContextAtTheLimitRunsNoIteration) {
  build(SwarmSettings{}, OrchestratorConfig{.max_iterations = 2});
  auto context = std::make_shared<ResearchContext>("goal");
  // The context already stands at the maximum of 2, so the loop ends before its first pass, but
  // the opening and closing messages are still sent.
  context->iteration = 2;
  context->add_finding(make_finding("kept"));
  const OrchestratorResult result = swarm->run("short goal", std::nullopt, context);
  EXPECT_EQ(events.messages(),
            (std::vector<std::string>{"Starting swarm orchestration: short goal...", "🧠 Velmorating...",
                                      "✓ Velmorating complete: 0% quality, 1 findings"}));
  // Counts the iterations this call ran, not the number stored in the context.
  EXPECT_EQ(result.iterations, 0);
  EXPECT_EQ(result.findings.size(), 1u);
  // The caller's context is used as it is and not copied, so both sides see later changes to it.
  EXPECT_EQ(swarm->context, context);
  context->add_finding(make_finding("later"));
  EXPECT_EQ(result.findings.size(), 1u);  // the result holds a copy
}

TEST_F(SwarmTest, LockedFocusHoldsTheRunOpenOnlyWhileAChallengeIsOpen) {
  ResearchContext& ctx = fresh_context();
  // The score is above the threshold, so the run would stop; the checks below show what can still
  // hold it open.
  ctx.add_quality_score(0.95);
  EXPECT_FALSE(swarm->_should_continue());  // threshold, not yet locked, challenges or not
  ctx.add_challenge(make_challenge("open"));
  EXPECT_FALSE(swarm->_should_continue());
  swarm->focus_mode_locked = true;
  EXPECT_TRUE(swarm->_should_continue());
  // An unresolved challenge is not enough. In each of these states it no longer holds the run
  // open; only `OPEN` does.
  for (NodeStatus status : {NodeStatus::PAUSED, NodeStatus::BLOCKED, NodeStatus::NEEDS_DECOMPOSITION,
                            NodeStatus::PARTIALLY_RESOLVED, NodeStatus::IN_PROGRESS}) {
    ctx.challenges_buffer[0]->status = status;
    EXPECT_FALSE(swarm->_should_continue()) << sdk::structures::value(status);
  }
  // With the challenge open again and the lock still set, the iteration limit is the only reason
  // left to stop, so it must outrank the lock.
  ctx.challenges_buffer[0]->status = NodeStatus::OPEN;
  ctx.iteration = swarm->config.max_iterations;
  EXPECT_FALSE(swarm->_should_continue());
  // Without a context there is nothing to continue, and the answer must be false rather than a
  // null access.
  swarm->context.reset();
  EXPECT_FALSE(swarm->_should_continue());
}

}  // namespace
}  // namespace velmora::orchestrators
