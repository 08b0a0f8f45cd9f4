/*
 * Checks an agent that asks a language model for critical questions about research findings or
 * plain text and filters the JSON list it gets back. The tests script the replies, then look at
 * the prompt, the questions that were kept and the events. The two ways in differ: the one for
 * findings drops short questions and announces a count, the one for text does neither. process
 * chooses between them by whether the context holds findings.
 */
#include "velmora/sdk/agents/challenger.h"

#include <gtest/gtest.h>

#include "agent_fixtures.h"
#include "velmora/sdk/llm/mock.h"

namespace velmora::sdk::agents {
namespace {

using structures::Finding;
using structures::FindingFields;
using structures::ResearchContext;
using structures::ResearchNode;
using testing::EventRecorder;
using testing::ScriptedBackend;

FindingPtr finding(const std::string& statement, double confidence) {
  return std::make_shared<Finding>(FindingFields{.statement = statement, .confidence = confidence});
}

struct ChallengerFixture : testing::AgentFixture<ChallengerAgent> {
  ResearchContext context{"Cure aging"};
};

TEST_F(ChallengerFixture, PromptListsFiveFindingsAndTheContext) {
  // 0.125 is exact in binary, so 12.5 percent is a true tie, and the expected "12%" shows that it
  // goes down and not up to 13. With the loop there are seven findings, of which five are listed,
  // so "more3" and "more4" must be absent.
  std::vector<FindingPtr> findings = {finding("first", 0.85), finding("second", 0.125)};
  for (int i = 0; i < 5; ++i) findings.push_back(finding("more" + std::to_string(i), 0.5));
  context.current_node = std::make_shared<ResearchNode>(std::string(300, 'n'));
  backend->reply("[]");
  agent.challenge(findings, &context);
  EXPECT_EQ(backend->last_prompt(),
            "\nGenerate critical questions to challenge these research findings:\n\n"
            "FINDINGS:\n- [85%] first\n- [12%] second\n- [50%] more0\n- [50%] more1\n- [50%] more2\n\n"
            "RESEARCH CONTEXT:\nGoal: Cure aging\nCurrent focus: " +
                std::string(200, 'n') +
                "\n\n"
                "Generate 5 challenging questions that:\n1. Test the VALIDITY of the claims\n"
                "2. Identify potential EDGE CASES\n3. Expose hidden ASSUMPTIONS\n"
                "4. Suggest ALTERNATIVE explanations\n5. Point to needed EVIDENCE\n\n"
                "Each question should be:\n- Specific and actionable\n- Intellectually rigorous\n"
                "- Constructive (aimed at improving research)\n\n"
                "Output as JSON array of question strings:\n[\"Question 1?\", \"Question 2?\", ...]\n");
  EXPECT_EQ(backend->requests[0].system,
            "You are a critical research reviewer. Your role is to generate\n"
            "insightful questions that challenge findings, expose weaknesses, and push\n"
            "research toward greater rigor. Be constructively critical.");

  // Without a current node the focus line disappears altogether, and an empty findings list leaves
  // its section blank.
  context.current_node = nullptr;
  backend->reply("[]");
  agent.challenge({}, &context);
  EXPECT_NE(backend->last_prompt().find("FINDINGS:\n\n\nRESEARCH CONTEXT:\nGoal: Cure aging\n\n"), std::string::npos);
}

TEST_F(ChallengerFixture, FiltersDifferByOperation) {
  // The lengths bracket the rule: "ten chars?" has 10 characters and is dropped by challenge,
  // "eleven chr?" has 11 and is kept. Both operations skip non-strings and text without a question
  // mark, and neither trims the leading blank.
  const std::string reply =
      R"(["Why?", "   ", "What controls rule out bias?", 5, "ten chars?", "eleven chr?",
          " Leading blank kept?", "No question mark here", {"q": "Obj?"}])";
  backend->reply(reply);
  EXPECT_EQ(agent.challenge({finding("f", 0.5)}),
            (std::vector<std::string>{"What controls rule out bias?", "eleven chr?", " Leading blank kept?"}));
  EXPECT_EQ(recorder.events.size(), 1u);
  backend->reply(reply);
  EXPECT_EQ(agent.challenge_text("text"),
            (std::vector<std::string>{"Why?", "What controls rule out bias?", "ten chars?", "eleven chr?",
                                      " Leading blank kept?"}));
  EXPECT_EQ(recorder.events.size(), 1u);  // challenge_text sends nothing
}

TEST_F(ChallengerFixture, KeepsTheFirstFiveAndAnnouncesTheCountWithoutAType) {
  Json eight = Json::array();
  for (int i = 0; i < 8; ++i) eight.push_back("Is claim number " + std::to_string(i) + " valid?");
  backend->reply(eight.dump());
  auto questions = agent.challenge({finding("f", 0.5)});
  ASSERT_EQ(questions.size(), 5u);
  EXPECT_EQ(questions[4], "Is claim number 4 valid?");
  const auto& e = recorder.events[0];
  EXPECT_EQ(e.message, "Generated 5 challenging questions");
  // No type is put in the metadata, and type() then falls back to "info".
  EXPECT_FALSE(e.metadata.contains("type"));
  EXPECT_EQ(e.type(), "info");
  EXPECT_EQ(e.metadata.json("questions_count"), Json(5));

  backend->reply(eight.dump());
  EXPECT_EQ(agent.challenge_text("t").size(), 5u);
}

TEST_F(ChallengerFixture, AReplyWithoutAnArrayGivesNoQuestions) {
  backend->reply("I think these findings are fine.");
  EXPECT_TRUE(agent.challenge({finding("f", 0.5)}).empty());
  EXPECT_EQ(recorder.events[0].message, "Generated 0 challenging questions");
  EXPECT_EQ(recorder.events[0].metadata.json("questions_count"), Json(0));
  // Starts with a bracket like an array but is not valid JSON, so it must count as no questions
  // and not raise an error.
  backend->reply("[Groq API error: 429]");
  EXPECT_TRUE(agent.challenge_text("t").empty());
}

TEST_F(ChallengerFixture, ProcessUsesTheBufferElseTheCutText) {
  backend->reply("[]");
  // 2000 characters are cut to 1500, and without a context the context section stays empty.
  agent.process(std::string(2000, 't'));
  EXPECT_NE(backend->last_prompt().find("FINDINGS:\n" + std::string(1500, 't') + "\n\nRESEARCH CONTEXT:\n\n\n"),
            std::string::npos);
  backend->reply("[]");
  agent.process("text", &context);  // empty buffer: still the text, with the goal
  EXPECT_NE(backend->last_prompt().find("FINDINGS:\ntext\n\nRESEARCH CONTEXT:\nGoal: Cure aging\n\n"),
            std::string::npos);
  // Both calls took the text path, which sends no event; the findings path would have announced a
  // count.
  EXPECT_TRUE(recorder.events.empty());

  // One buffered finding is enough to switch process to the findings path, and the input text is
  // then left out of the prompt.
  context.add_finding(finding("buffered", 0.7));
  backend->reply(R"(["Is the buffered claim replicated?"])");
  auto out = std::get<std::vector<std::string>>(agent.process("ignored", &context));
  EXPECT_EQ(out.size(), 1u);
  EXPECT_NE(backend->last_prompt().find("- [70%] buffered"), std::string::npos);
  EXPECT_EQ(backend->last_prompt().find("ignored"), std::string::npos);
  // The questions are only returned; process does not store them in the context as challenges.
  EXPECT_EQ(context.challenges_buffer.size(), 0u);
}

TEST(ChallengerWithMockBackend, CannedRepliesRouteAndParse) {
  auto mock = std::make_shared<llm::MockLLMBackend>();
  EventRecorder recorder;
  ChallengerAgent agent(mock, recorder.callback());
  // The prompt speaks of findings, so the mock answers with its finding list: no texts, so no
  // questions.
  EXPECT_TRUE(agent.challenge({finding("AAV9 reaches neurons", 0.85)}).empty());
  EXPECT_EQ(recorder.events[0].message, "Generated 0 challenging questions");
  // The added reply wins over the canned list, and its lower-case key matches the capitalised
  // "Generate" in the prompt. "short?" has 6 characters and is dropped.
  mock->add_response("generate critical questions", R"(["Does AAV9 tropism hold in primates?", "short?"])");
  EXPECT_EQ(agent.challenge({finding("AAV9 reaches neurons", 0.85)}),
            std::vector<std::string>{"Does AAV9 tropism hold in primates?"});
}

}  // namespace
}  // namespace velmora::sdk::agents
