/*
 * Pins down how the evaluator turns a model reply into a verdict, and what it records on the way.
 * The fixture's helper queues a reply and evaluates one shared context, then the tests compare the
 * prompt, the returned JSON, the context's quality scores and the single event of each run. The
 * scores a model gives are only input: the agent repairs unreadable values, may replace the
 * quality by a mean, and can override the decision by its threshold. A separate estimate works on
 * the context alone, without a model.
 */
#include "velmora/sdk/agents/evaluator.h"

#include <gtest/gtest.h>

#include "agent_fixtures.h"
#include "velmora/sdk/llm/mock.h"

namespace velmora::sdk::agents {
namespace {

using structures::Challenge;
using structures::ChallengeFields;
using structures::Finding;
using structures::FindingFields;
using structures::NodeStatus;
using structures::ResearchContext;
using structures::ResearchNode;
using testing::EventRecorder;
using testing::ScriptedBackend;

struct EvaluatorFixture : testing::AgentFixture<EvaluatorAgent> {
  // Lives as long as one test, so repeated evaluations within a test add their scores to the same
  // list.
  ResearchContext context{"Find delivery routes"};

  // Queues exactly one reply for the one model call that evaluate makes, which keeps replies and
  // calls in step when a test loops.
  Json evaluate_reply(const std::string& reply) {
    backend->reply(reply);
    return agent.evaluate(context);
  }
};

TEST_F(EvaluatorFixture, PromptOfAnEmptyContextUsesTheFixedTexts) {
  context.iteration = 3;
  evaluate_reply("{}");
  // The prompt is compared as a whole, so any change of wording shows up here. No current node is
  // set, which is why the focus reads N/A.
  EXPECT_EQ(backend->last_prompt(),
            "\nEvaluate this research iteration:\n\nFINDINGS:\nNo findings yet\n\n"
            "CHALLENGES:\nNo challenges identified\n\nRESEARCH GOAL: Find delivery routes\n"
            "CURRENT FOCUS: N/A\nITERATION: 3\n\nRate the following (0.0 to 1.0):\n"
            "1. COMPLETENESS: How complete is the research coverage?\n"
            "2. ACCURACY: How reliable are the findings?\n"
            "3. NOVELTY: How novel are the discoveries?\n"
            "4. PROGRESS: How much progress toward the goal?\n\nAlso determine:\n"
            "- Should we continue or is quality sufficient?\n- Are findings ready for storage?\n"
            "- Should we generate hypotheses?\n\nOutput as JSON:\n{\n"
            "    \"completeness\": 0.0-1.0,\n    \"accuracy\": 0.0-1.0,\n"
            "    \"novelty\": 0.0-1.0,\n    \"progress\": 0.0-1.0,\n"
            "    \"quality_score\": 0.0-1.0,\n    \"decision\": \"continue|complete\",\n"
            "    \"ready_for_storage\": true|false,\n    \"generate_hypothesis\": true|false,\n"
            "    \"reasoning\": \"...\"\n}\n");
  EXPECT_EQ(backend->requests[0].system,
            "You are a research quality evaluator. Your role is to assess\n"
            "the completeness, accuracy, novelty, and progress of research findings.\n"
            "Be objective and provide constructive evaluation.");
}

TEST_F(EvaluatorFixture, PromptListsTheOldestTenFindingsAndChallengesCut) {
  // Twelve findings and eleven challenges both exceed the ten that the prompt shows.
  for (int i = 0; i < 12; ++i) {
    context.add_finding(
        std::make_shared<Finding>(FindingFields{.statement = "f" + std::to_string(i), .confidence = 0.8}));
  }
  context.findings_buffer[0]->statement = std::string(150, 's');
  for (int i = 0; i < 11; ++i) {
    context.add_challenge(std::make_shared<Challenge>(ChallengeFields{
        .statement = "c" + std::to_string(i), .status = i == 1 ? NodeStatus::RESOLVED : NodeStatus::OPEN}));
  }
  context.current_node = std::make_shared<ResearchNode>(std::string(300, 'n'));
  evaluate_reply("{}");
  const std::string& p = backend->last_prompt();
  // The 150-character statement is cut to 100, and the confidence of 0.8 is printed as a whole
  // percentage.
  std::string findings = "FINDINGS:\n- [80%] " + std::string(100, 's') + "\n";
  // The last entry gets no newline of its own, because the text searched for below begins with the
  // empty line that follows the list.
  for (int i = 1; i < 10; ++i) findings += "- [80%] f" + std::to_string(i) + (i < 9 ? "\n" : "");
  EXPECT_NE(p.find(findings + "\n\nCHALLENGES:\n- [open] c0\n- [resolved] c1\n"), std::string::npos);
  // Shows that the cut drops the newest entries: f0 to f9 are listed, and f10 is not.
  EXPECT_EQ(p.find("f10"), std::string::npos);
  // The next heading comes right after c9, which leaves no room for an eleventh challenge.
  EXPECT_NE(p.find("- [open] c9\n\nRESEARCH GOAL"), std::string::npos);
  EXPECT_NE(p.find("CURRENT FOCUS: " + std::string(200, 'n') + "\nITERATION: 0\n"), std::string::npos);
}

TEST_F(EvaluatorFixture, DecisionRules) {
  struct Case {
    const char* name;
    double threshold;
    std::string reply;
    double quality;
    std::string decision;
    bool ready;
  };
  // A quality of exactly 0.5, given or defaulted, is replaced by the mean of the four scores: (1.0
  // + 0.75 + 0.5 + 0.75) / 4 = 0.75. For the text scores, "1" is read as 1.0, "high" and the two
  // missing ones become 0.5, so the mean is 2.5 / 4 = 0.625. Reaching the threshold forces
  // "complete" and marks the result ready. Below it the model's own decision stands, but the
  // result is not ready.
  const std::vector<Case> cases = {
      {"threshold forces complete", 0.6, R"({"quality_score": 0.9, "decision": "continue"})", 0.9, "complete", true},
      {"0.5 becomes the mean", 0.9,
       R"({"quality_score": 0.5, "completeness": 1.0, "accuracy": 0.75, "novelty": 0.5, "progress": 0.75})", 0.75,
       "continue", false},
      {"missing quality is the mean", 0.9,
       R"({"completeness": 1.0, "accuracy": 0.75, "novelty": 0.5, "progress": 0.75})", 0.75, "continue", false},
      {"model's complete stands below the threshold", 0.6, R"({"quality_score": 0.3, "decision": "complete"})", 0.3,
       "complete", false},
      {"equal to the threshold counts", 0.7, R"({"quality_score": 0.7})", 0.7, "complete", true},
      {"not clamped", 0.6, R"({"quality_score": 1.7})", 1.7, "complete", true},
      {"unreadable reply", 0.6, "The evaluation failed.", 0.5, "continue", false},
      {"unreadable reply at a low threshold", 0.5, "[Groq API error: 500]", 0.5, "complete", true},
      // unreadable values count as the default instead of ending the run
      {"text scores", 0.9, R"({"quality_score": "0.5", "completeness": "1", "accuracy": "high"})", 0.625, "continue",
       false},
      {"null quality", 0.9, R"({"quality_score": null})", 0.5, "continue", false},
      {"decision that is no text", 0.9, R"({"quality_score": 0.2, "decision": 1})", 0.2, "continue", false},
  };
  for (const auto& c : cases) {
    agent.quality_threshold = c.threshold;
    recorder.events.clear();
    Json e = evaluate_reply(c.reply);
    EXPECT_DOUBLE_EQ(e["quality_score"].get<double>(), c.quality) << c.name;
    EXPECT_EQ(e["decision"], c.decision) << c.name;
    EXPECT_EQ(e["ready_for_storage"], c.ready) << c.name;
    // A reply may leave these keys out, so callers can read them without checking first.
    for (const char* key : {"completeness", "accuracy", "novelty", "progress", "generate_hypothesis", "reasoning"}) {
      EXPECT_TRUE(e.contains(key)) << c.name << " " << key;
    }
    // The context collects one score per case of this loop, so the newest is at the back.
    EXPECT_DOUBLE_EQ(context.quality_scores.back(), c.quality) << c.name;
    ASSERT_EQ(recorder.events.size(), 1u) << c.name;
    EXPECT_EQ(recorder.events[0].type(), "validation");
    EXPECT_EQ(recorder.events[0].metadata.json("quality"), Json(c.quality));
    EXPECT_EQ(recorder.events[0].metadata.json("decision"), Json(c.decision));
  }
}

TEST_F(EvaluatorFixture, ResultKeepsExtraKeysAndAnnouncesTheOutcome) {
  // The fixture's threshold lies at or below 0.9, so the model's "continue" is overruled, while a
  // key the agent does not know passes through unchanged.
  Json e = evaluate_reply("```json\n{\"quality_score\": 0.9, \"decision\": \"continue\", \"notes\": [1]}\n```");
  EXPECT_EQ(e["notes"], Json::array({1}));
  EXPECT_EQ(e["reasoning"], "");
  EXPECT_EQ(e["generate_hypothesis"], false);
  EXPECT_EQ(recorder.events[0].message, "Quality: 90%, Decision: complete");
  EXPECT_EQ(context.quality_scores, std::vector<double>{0.9});

  Json d = evaluate_reply("nothing");
  EXPECT_EQ(d, Json::parse(R"({"completeness": 0.5, "accuracy": 0.5, "novelty": 0.5,
      "progress": 0.5, "quality_score": 0.5, "decision": "continue", "ready_for_storage": false,
      "generate_hypothesis": false, "reasoning": ""})"));
  // The recorder was not cleared after the first evaluation, so this event has index 1.
  EXPECT_EQ(recorder.events[1].message, "Quality: 50%, Decision: continue");
}

TEST_F(EvaluatorFixture, QuickEvaluateNeedsNoModel) {
  // An empty context gives zero and not an undefined average over no entries.
  EXPECT_DOUBLE_EQ(agent.quick_evaluate(context), 0.0);
  context.add_finding(std::make_shared<Finding>(FindingFields{.statement = "a", .confidence = 1.0}));
  context.add_finding(std::make_shared<Finding>(FindingFields{.statement = "b", .confidence = 0.5}));
  for (int i = 0; i < 4; ++i) {
    context.add_challenge(std::make_shared<Challenge>(
        ChallengeFields{.statement = "c", .status = i == 0 ? NodeStatus::RESOLVED : NodeStatus::OPEN}));
  }
  // The confidences average (1.0 + 0.5) / 2 = 0.75 and one challenge of four is resolved, which is
  // 0.25. The expected 0.5 is the midpoint of the two.
  EXPECT_DOUBLE_EQ(agent.quick_evaluate(context), 0.5);
  EXPECT_TRUE(backend->requests.empty());
  // Unlike evaluate, the estimate leaves no trace: it adds no score to the context and emits no
  // event.
  EXPECT_TRUE(context.quality_scores.empty());
  EXPECT_TRUE(recorder.events.empty());
}

TEST_F(EvaluatorFixture, ProcessEvaluatesTheContextAndRefusesWithoutOne) {
  backend->reply(R"({"quality_score": 0.4})");
  // The text argument is accepted but the verdict comes from the context. std::get throws if the
  // output holds another type, so this line checks the type as well.
  Json via_process = std::get<Json>(agent.process("any text", &context));
  EXPECT_DOUBLE_EQ(via_process["quality_score"].get<double>(), 0.4);
  // Without a context there is nothing to evaluate, and the call refuses instead of returning
  // default scores.
  EXPECT_THROW(agent.process("any text"), std::invalid_argument);
}

TEST(EvaluatorWithMockBackend, CannedRepliesRouteAndParse) {
  auto mock = std::make_shared<llm::MockLLMBackend>();
  EventRecorder recorder;
  EvaluatorAgent agent(mock, recorder.callback(), 0.7);
  ResearchContext context("Gene therapy delivery");
  Json e = agent.evaluate(context);
  // The prompt's own words ("findings") make the mock answer with its finding list, which holds
  // no evaluation: every default applies.
  EXPECT_DOUBLE_EQ(e["quality_score"].get<double>(), 0.5);
  // The default quality of 0.5 stays below the threshold of 0.7 given to the constructor.
  EXPECT_EQ(e["decision"], "continue");
  EXPECT_EQ(recorder.events[0].message, "Quality: 50%, Decision: continue");

  mock->add_response("evaluate this research iteration", R"({"completeness": 0.7, "accuracy": 0.85,
      "novelty": 0.6, "progress": 0.75, "quality_score": 0.725, "decision": "continue"})");
  Json taught = agent.evaluate(context);
  EXPECT_DOUBLE_EQ(taught["quality_score"].get<double>(), 0.725);
  // The taught reply says "continue", but 0.725 reaches the threshold of 0.7 and the decision is
  // overruled.
  EXPECT_EQ(taught["decision"], "complete");
}

}  // namespace
}  // namespace velmora::sdk::agents
