/*
 * Pins down how the research state of a challenge is summed up into a synthesis and when a new one
 * is due. Related findings and hypotheses are selected and formatted into a prompt; the reply,
 * with defaults for what it lacks, becomes a synthesis that is returned, stored in the challenge's
 * history and announced. The stored latest synthesis feeds back into the next prompt and serves as
 * the baseline for the trigger rules. Batches apply those rules to several challenges, and the
 * candidate getters then pick ids by recommendation.
 */
#include "velmora/sdk/agents/synthesis.h"

#include <gtest/gtest.h>

#include "agent_fixtures.h"
#include "velmora/sdk/llm/mock.h"

namespace velmora::sdk::agents {
namespace {

using structures::Challenge;
using structures::Finding;
using structures::FindingFields;
using structures::Hypothesis;
using structures::HypothesisFields;
using structures::NodeStatus;
using testing::EventRecorder;
using testing::ScriptedBackend;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Both parent values default to unset, which makes a finding that belongs to nothing. Evidence
// comes last, so a test that needs only evidence passes {} for the two parents.
FindingPtr finding(const std::string& statement, double confidence, std::optional<std::string> parent_id = std::nullopt,
                   std::optional<std::string> parent_type = std::nullopt,
                   std::optional<std::string> evidence = std::nullopt) {
  return std::make_shared<Finding>(FindingFields{.statement = statement,
                                                 .confidence = confidence,
                                                 .evidence = std::move(evidence),
                                                 .parent_id = std::move(parent_id),
                                                 .parent_type = std::move(parent_type)});
}

// A fresh challenge is made for each test, so the history sizes checked below start from zero.
struct SynthesisFixture : testing::AgentFixture<ChallengeSynthesisAgent> {
  ChallengePtr challenge = std::make_shared<Challenge>("How to cross the blood-brain barrier?");

  // n findings attributed to the fixture's challenge.
  std::vector<FindingPtr> own_findings(int n) {
    std::vector<FindingPtr> out;
    // Sets the parent id but no parent type, so these findings can count as related only through
    // the id.
    for (int i = 0; i < n; ++i) out.push_back(finding("f" + std::to_string(i), 0.5, challenge->id));
    return out;
  }
};

// Either condition is enough. "own" names this challenge although its type is "node", while
// "other" belongs to a different challenge but has the type "challenge". A finding under another
// node and one without a parent are left out, and the input order is kept.
TEST_F(SynthesisFixture, RelatedRecordsNameTheChallengeOrBelongToAnyChallenge) {
  auto own = finding("own", 0.5, challenge->id, "node");
  auto other_challenge = finding("other", 0.5, "chl_other", "challenge");
  auto unrelated = finding("unrelated", 0.5, "nod_1", "node");
  auto orphan = finding("orphan", 0.5);
  EXPECT_EQ(agent._get_related_findings(*challenge, {unrelated, own, orphan, other_challenge}),
            (std::vector<FindingPtr>{own, other_challenge}));
  // The id "x" matches nothing, so the hypothesis is selected by its parent type alone.
  auto h =
      std::make_shared<Hypothesis>(HypothesisFields{.statement = "h", .parent_id = "x", .parent_type = "challenge"});
  EXPECT_EQ(agent._get_related_hypotheses(*challenge, {h}).size(), 1u);
}

TEST_F(SynthesisFixture, BlocksMarkConfidenceSourceAndStatus) {
  EXPECT_EQ(agent._format_findings({}), "No findings available for this challenge.");
  // The values sit on the edges: 0.7 is the lowest tested HIGH and 0.4 still counts as MED, while
  // 0.39 is LOW. Empty evidence is treated like none, so c gets no "(Source: )" suffix.
  EXPECT_EQ(agent._format_findings(
                {finding("a", 0.7, {}, {}, "Smith 2020"), finding("b", 0.4), finding("c", 0.39, {}, {}, "")}),
            "1. [HIGH 70%] a (Source: Smith 2020)\n2. [MED 40%] b\n3. [LOW 39%] c");
  auto open = std::make_shared<Hypothesis>(HypothesisFields{.statement = "o", .confidence = 0.5});
  auto validated = std::make_shared<Hypothesis>(
      HypothesisFields{.statement = "v", .confidence = 0.85, .status = NodeStatus::VALIDATED});
  // The status is added for the validated record and left out for the open one.
  EXPECT_EQ(agent._format_hypotheses({open, validated}), "1. [50%] o\n2. [85%] v (validated)");
  EXPECT_EQ(agent._format_hypotheses({}), "No hypotheses generated for this challenge.");
}

TEST_F(SynthesisFixture, PreviousSynthesisTextReadsTheLatestMapping) {
  EXPECT_EQ(agent._format_previous_synthesis(*challenge), "No previous synthesis available.");
  // A mapping that exists but has none of the expected keys still counts as a previous synthesis;
  // each line then shows its own placeholder instead of the single fallback sentence.
  challenge->latest_synthesis = Json{{"unrelated", 1}};
  EXPECT_EQ(agent._format_previous_synthesis(*challenge),
            "Previous recommendation: N/A\nPrevious confidence: 0%\nPrevious facts: 0\n"
            "Previous gaps: 0\nAt iteration: ?");
  challenge->latest_synthesis = Json{{"recommendation", "decompose"},
                                     {"overall_confidence", 0.65},
                                     {"established_facts", Json::array({"a", "b"})},
                                     {"knowledge_gaps", Json::array({"g"})},
                                     {"iteration_number", 4}};
  // The facts and gaps are given as the lengths of their lists, not as their text.
  EXPECT_EQ(agent._format_previous_synthesis(*challenge),
            "Previous recommendation: decompose\nPrevious confidence: 65%\nPrevious facts: 2\n"
            "Previous gaps: 1\nAt iteration: 4");
}

TEST_F(SynthesisFixture, PromptCountsEveryRelatedFindingAndListsFifteen) {
  // An empty JSON object is a valid reply. It yields a synthesis made of defaults, which is
  // recorded like any other.
  backend->reply("{}");
  agent.synthesize(challenge, own_findings(20), {}, nullptr, 3);
  const std::string& prompt = backend->last_prompt();
  // Calling rfind with position 0 can match only at the very start, so comparing with 0 tests for
  // a prefix without scanning the whole prompt.
  EXPECT_EQ(prompt.rfind("\nSynthesize the current research state for this challenge:\n\n"
                         "CHALLENGE: How to cross the blood-brain barrier?\nTYPE: unknown\n"
                         "STATUS: open\nDEPTH: 0 (0=root, higher=sub-challenge)\n\n"
                         "RELATED FINDINGS (20 total):\n1. [MED 50%] f0\n",
                         0),
            0u);
  // The list ends at the fifteenth finding, f14, while the heading above still says 20.
  EXPECT_TRUE(contains(prompt,
                       "15. [MED 50%] f14\n\nRELATED HYPOTHESES (0 total):\n"
                       "No hypotheses generated for this challenge.\n\n"
                       "PREVIOUS SYNTHESIS (if any):\nNo previous synthesis available.\n\n"
                       "RESEARCH ITERATION: 3\n"));
  EXPECT_FALSE(contains(prompt, "f15"));
  EXPECT_TRUE(contains(prompt,
                       "   - \"pause\": Blocked by external factors or insufficient data "
                       "sources\n\nOutput as JSON:\n{\n    \"established_facts\": "));
  EXPECT_TRUE(contains(prompt, "why this recommendation...\"\n}\n"));
  EXPECT_EQ(challenge->synthesis_history.size(), 1u);
  // Records all 20 related findings, not the 15 listed. The trigger rule later subtracts this
  // number, so storing the capped one would make old findings look new.
  EXPECT_EQ((*challenge->latest_synthesis)["findings_analyzed"], 20);
  EXPECT_EQ((*challenge->latest_synthesis)["iteration_number"], 3);
}

TEST_F(SynthesisFixture, ReplyBecomesARecordedAndAnnouncedSynthesis) {
  // The confidence is sent as a string to show that numeric text is accepted. The rationale and
  // the contradictions are left out and must come back as an empty text and a count of 0.
  backend->reply(Json{{"established_facts", Json::array({"fact"})},
                      {"knowledge_gaps", Json::array({"g1", "g2"})},
                      {"overall_confidence", "0.85"},
                      {"recommendation", "attempt_resolution"}}
                     .dump());
  auto synthesis = agent.synthesize(challenge, {}, {}, nullptr, 2);
  EXPECT_DOUBLE_EQ(synthesis->overall_confidence, 0.85);
  EXPECT_EQ(synthesis->recommendation, "attempt_resolution");
  EXPECT_EQ(synthesis->recommendation_rationale, "");
  EXPECT_EQ(synthesis->findings_analyzed, 0);
  // A recommendation to attempt resolution is only advice; the synthesis leaves the challenge's
  // status as it was.
  EXPECT_EQ(challenge->status, NodeStatus::OPEN);
  // The challenge keeps the synthesis as JSON, not as the returned object, so the two are matched
  // by id.
  EXPECT_EQ((*challenge->latest_synthesis)["id"], synthesis->id);
  EXPECT_TRUE(challenge->latest_synthesis->contains("timestamp"));

  const auto& event = recorder.first("challenge_synthesized");
  EXPECT_EQ(event.message, "Synthesis: attempt_resolution (confidence=85%)");
  EXPECT_EQ(event.metadata.synthesis("synthesis"), synthesis);
  EXPECT_EQ(event.metadata.json("challenge_id"), challenge->id);
  EXPECT_EQ(event.metadata.json("recommendation"), "attempt_resolution");
  EXPECT_EQ(event.metadata.json("facts_count"), 1);
  EXPECT_EQ(event.metadata.json("gaps_count"), 2);
  EXPECT_EQ(event.metadata.json("contradictions_count"), 0);
}

TEST_F(SynthesisFixture, ConfidenceIsBoundedAndAnUnreadableOneFallsBackToZero) {
  struct Case {
    Json value;
    double stored;
    const char* shown;
  };
  // 1.4 is cut to the upper bound, while a word and a null both fall back to 0. Each reply also
  // lacks a recommendation, so the default one appears in the message.
  for (const Case& c : {Case{1.4, 1.0, "100%"}, Case{"high", 0.0, "0%"}, Case{nullptr, 0.0, "0%"}}) {
    recorder.events.clear();
    backend->reply(Json{{"overall_confidence", c.value}}.dump());
    auto synthesis = agent.synthesize(challenge, {});
    EXPECT_DOUBLE_EQ(synthesis->overall_confidence, c.stored);
    EXPECT_EQ(synthesis->recommendation, "continue_research");
    EXPECT_EQ(recorder.events.back().message, std::string("Synthesis: continue_research (confidence=") + c.shown + ")");
  }
  // A synthesis with a fallback confidence is still added to the history, one entry per call.
  EXPECT_EQ(challenge->synthesis_history.size(), 3u);
}

TEST_F(SynthesisFixture, RecommendationOfNothingTakesTheDefault) {
  struct Case {
    Json value;
    const char* recommendation;
  };
  // Null counts as missing and takes the default. Other values are not checked against a list of
  // known recommendations: the number 3 simply becomes the text "3".
  for (const Case& c : {Case{nullptr, "continue_research"}, Case{"decompose", "decompose"}, Case{3, "3"}}) {
    backend->reply(Json{{"recommendation", c.value}, {"recommendation_rationale", nullptr}}.dump());
    auto synthesis = agent.synthesize(challenge, {});
    EXPECT_EQ(synthesis->recommendation, c.recommendation) << c.value;
    EXPECT_EQ(synthesis->recommendation_rationale, "") << c.value;
  }
}

TEST_F(SynthesisFixture, TriggerRules) {
  struct Case {
    const char* name;
    std::optional<Json> latest;  // nullopt: never synthesised
    int related;
    int iteration;
    bool due;
  };
  // Without a history, one related finding is enough. Otherwise three new findings or five
  // iterations since the last synthesis are needed: 7 - 4 = 3 is due and 6 - 4 = 2 is not; 7 - 2 =
  // 5 is due and 6 - 2 = 4 is not. The last two rows give negative differences, 2 - 10 and 1 - 9,
  // which must not wrap round into large values and trigger.
  const std::vector<Case> cases = {
      {"never, no finding", std::nullopt, 0, 0, false},
      {"never, one finding", std::nullopt, 1, 0, true},
      {"three new findings", Json{{"iteration_number", 5}, {"findings_analyzed", 4}}, 7, 5, true},
      {"two new findings", Json{{"iteration_number", 5}, {"findings_analyzed", 4}}, 6, 5, false},
      {"five iterations", Json{{"iteration_number", 2}, {"findings_analyzed", 0}}, 0, 7, true},
      {"four iterations", Json{{"iteration_number", 2}, {"findings_analyzed", 0}}, 0, 6, false},
      {"empty baseline", Json::object(), 3, 0, true},
      {"fewer findings", Json{{"iteration_number", 9}, {"findings_analyzed", 10}}, 2, 9, false},
      {"earlier iteration", Json{{"iteration_number", 9}, {"findings_analyzed", 0}}, 0, 1, false},
  };
  for (const auto& c : cases) {
    Challenge subject(challenge->statement);
    // own_findings stamps the id of the fixture's challenge on its findings, so the new object has
    // to take over that id for them to count as related.
    subject.id = challenge->id;
    if (c.latest) {
      // Both the history and the latest entry are filled, as a recorded synthesis would leave
      // them. The case after the loop sets only the history.
      subject.synthesis_history.push_back(*c.latest);
      subject.latest_synthesis = *c.latest;
    }
    EXPECT_EQ(agent.should_synthesize_challenge(subject, own_findings(c.related), c.iteration), c.due) << c.name;
  }
  // A history whose latest entry is missing counts from iteration 0 with no findings.
  Challenge lost(challenge->statement);
  lost.synthesis_history.push_back(Json::object());
  EXPECT_TRUE(agent._should_synthesize(lost, {}, 5));

  // The limits are read at the time of the call, so changing them takes effect at once. Against a
  // baseline of iteration 3, one new finding is now enough, as is 5 - 3 = 2 iterations, while 4 -
  // 3 = 1 is not.
  agent.MIN_FINDINGS_FOR_SYNTHESIS = 1;
  agent.ITERATION_INTERVAL = 2;
  Challenge tuned(challenge->statement);
  tuned.id = challenge->id;
  tuned.synthesis_history.push_back(Json{{"iteration_number", 3}, {"findings_analyzed", 0}});
  tuned.latest_synthesis = tuned.synthesis_history.back();
  EXPECT_TRUE(agent._should_synthesize(tuned, own_findings(1), 3));
  EXPECT_TRUE(agent._should_synthesize(tuned, {}, 5));
  EXPECT_FALSE(agent._should_synthesize(tuned, {}, 4));
}

TEST_F(SynthesisFixture, BatchSynthesisesDueChallengesAndSkipsResolvedOnes) {
  ResearchContext context("goal");
  auto due = challenge;
  auto not_due = std::make_shared<Challenge>("quiet");
  auto resolved = std::make_shared<Challenge>("done");
  // Resolved challenges are passed over before any trigger rule matters, which the forced run
  // below confirms.
  resolved->status = NodeStatus::RESOLVED;
  // Findings that belong to a challenge count for every challenge, so use a node parent here.
  context.add_finding(finding("f", 0.5, due->id, "node"));
  backend->reply(Json{{"recommendation", "attempt_resolution"}}.dump());

  // The first challenge is due because it has one finding and no synthesis yet; the quiet one has
  // no finding.
  auto result = agent.batch_synthesize({due, not_due, resolved}, &context, 1);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0].first, due->id);
  EXPECT_EQ(recorder.events.back().message, "Batch synthesis: 1/3 challenges synthesized");
  EXPECT_EQ(recorder.events.back().metadata.json("synthesized_count"), 1);
  // The total counts everything passed in, including the resolved challenge.
  EXPECT_EQ(recorder.events.back().metadata.json("total_challenges"), 3);
  EXPECT_EQ(agent.get_resolution_candidates(result), std::vector<std::string>{due->id});
  EXPECT_TRUE(agent.get_decomposition_candidates(result).empty());

  // Replies are used in the order of the challenges, so the first is told to decompose and the
  // quiet one to pause. Pause appears in neither candidate list.
  backend->reply(Json{{"recommendation", "decompose"}}.dump());
  backend->reply(Json{{"recommendation", "pause"}}.dump());
  // The last argument forces synthesis past the trigger rules, which brings in the quiet challenge
  // but still not the resolved one.
  auto forced = agent.batch_synthesize({due, not_due, resolved}, &context, 1, true);
  ASSERT_EQ(forced.size(), 2u);
  EXPECT_EQ(agent.get_decomposition_candidates(forced), std::vector<std::string>{due->id});
  EXPECT_TRUE(agent.get_resolution_candidates(forced).empty());
  EXPECT_TRUE(resolved->synthesis_history.empty());

  recorder.events.clear();
  EXPECT_TRUE(agent.batch_synthesize({}, &context).empty());
  // An empty batch still sends its summary, so a listener waiting for the end of a batch gets one.
  EXPECT_EQ(recorder.messages(), std::vector<std::string>{"Batch synthesis: 0/0 challenges synthesized"});
}

// The result behaves like a map that remembers insertion order: the repeated challenge is
// synthesised twice, but the second result replaces the first at position 0, ahead of "other".
TEST_F(SynthesisFixture, ADuplicateIdKeepsItsPlaceWithTheLaterSynthesis) {
  ResearchContext context("goal");
  backend->reply("{}");
  backend->reply("{}");
  auto other = std::make_shared<Challenge>("other");
  auto result = agent.batch_synthesize({challenge, other, challenge}, &context, 0, true);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0].first, challenge->id);
  // The latest synthesis on the challenge is the second one, so equal ids show that the later
  // result was kept. The history holds both.
  EXPECT_EQ(result[0].second->id, challenge->latest_synthesis->at("id"));
  EXPECT_EQ(challenge->synthesis_history.size(), 2u);
}

TEST(SynthesisWithMock, CannedReplyRoutesAndParses) {
  auto mock = std::make_shared<llm::MockLLMBackend>();
  // Built without an event callback, which the agent has to tolerate while it synthesises.
  ChallengeSynthesisAgent agent(mock);
  // A plain question is enough for process, with no challenge record or findings supplied. The
  // values checked below equal the defaults seen for an empty reply.
  auto synthesis = std::get<ChallengeSynthesisPtr>(agent.process("How to dose AAV9?"));
  EXPECT_EQ(synthesis->recommendation, "continue_research");
  EXPECT_DOUBLE_EQ(synthesis->overall_confidence, 0.0);
  EXPECT_EQ(synthesis->findings_analyzed, 0);
}

}  // namespace
}  // namespace velmora::sdk::agents
