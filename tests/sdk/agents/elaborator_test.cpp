/*
 * Checks the finding elaborator from the outside, through the prompt it sends, the record it
 * changes and the events it emits. A test scripts a reply where the answer matters, calls the
 * agent, then reads the backend's last prompt, the shared finding it passed in and the recorded
 * events. Events pile up within a test, so a test that indexes them after several runs clears the
 * recorder in between. The last test swaps the scripted backend for the mock, to show how canned
 * replies are routed.
 */
#include "velmora/sdk/agents/elaborator.h"

#include <gtest/gtest.h>

#include "agent_fixtures.h"
#include "velmora/sdk/llm/mock.h"

namespace velmora::sdk::agents {
namespace {

using structures::Finding;
using structures::FindingFields;
using structures::ResearchContext;
using testing::EventRecorder;
using testing::ScriptedBackend;

// Each value is a short mark of its own, so an assertion shows which key ended up where: "R" must
// reach the reasoning field, while "CR" must reach the metadata.
const char* const FULL_REPLY = R"({"explanation": "E", "significance": "S",
    "methodology_notes": "M", "connections": "C", "reasoning": "R",
    "confidence_rationale": "CR", "limitations": ["L1"], "follow_up_questions": ["Q1"]})";

// Returns a shared record because the agent writes its results into it and the tests look at it
// afterwards. The default confidence of 0.8 is high enough to pass the default limit of
// elaborate_all, which the error test depends on.
FindingPtr finding(const std::string& statement, double confidence = 0.8) {
  return std::make_shared<Finding>(FindingFields{.statement = statement, .confidence = confidence});
}

// The line of the filled prompt that follows `label`.
std::string line_after(const std::string& prompt, const std::string& label) {
  std::size_t start = prompt.find(label);
  // A visible marker keeps an absent label apart from a label that is followed by an empty line.
  if (start == std::string::npos) return "<missing>";
  start += label.size();
  // The label may itself end in a newline, in which case this is the whole next line. If no
  // newline follows, the count becomes huge and substr stops at the end of the prompt.
  return prompt.substr(start, prompt.find('\n', start) - start);
}

struct ElaboratorFixture : testing::AgentFixture<FindingElaboratorAgent> {};

// The fixed opening and closing parts are compared exactly, while the task text between them is
// left open, so rewording that middle part does not fail here.
TEST_F(ElaboratorFixture, PromptShowsTheRecordWithFallbacks) {
  auto bare = finding("AAV9 crosses the barrier", 0.85);
  // An empty metadata object holds no source quote, and source_context is not set either, so the
  // quote section has to show its fallback text.
  bare->metadata = Json::object();
  agent.elaborate(bare);
  const std::string& p = backend->last_prompt();
  EXPECT_TRUE(
      p.starts_with("\nYou are a senior scientific researcher creating an in-depth "
                    "explanation of a research finding.\n\nRESEARCH CONTEXT:\n"
                    "General scientific research\n\nFINDING TO ELABORATE:\n"
                    "Statement: AAV9 crosses the barrier\nCategory: finding\n"
                    "Confidence: 0.85\nEvidence: Not specified\nSource: Not specified\n"
                    "Tags: None\n\nORIGINAL SOURCE QUOTE (if available):\nNot available\n\n"
                    "YOUR TASK:\n"));
  // The keys listed in this part are the ones the agent reads back from a reply, so the prompt and
  // the parsing have to change together.
  EXPECT_TRUE(
      p.ends_with("5. REASONING CHAIN\nStep-by-step reasoning showing:\n"
                  "- How the finding was derived from the evidence\n- Key logical steps\n"
                  "- Assumptions made\n- Alternative interpretations considered\n\n"
                  "Output as JSON:\n{\n    \"explanation\": \"Full scientific explanation "
                  "(multiple paragraphs, as detailed as needed)...\",\n"
                  "    \"significance\": \"Why this matters, clinical/research "
                  "implications...\",\n"
                  "    \"methodology_notes\": \"Study type, strengths, limitations...\",\n"
                  "    \"connections\": \"Related findings, mechanisms, prior work...\",\n"
                  "    \"reasoning\": \"1. Evidence states X. 2. This indicates Y "
                  "because... 3. Therefore Z...\",\n"
                  "    \"confidence_rationale\": \"Why the confidence level is "
                  "appropriate...\",\n"
                  "    \"limitations\": [\"Limitation 1\", \"Limitation 2\"],\n"
                  "    \"follow_up_questions\": [\"Question 1\", \"Question 2\"]\n}\n"));
  EXPECT_EQ(backend->requests[0].system,
            "You are an expert scientific researcher and communicator.\n"
            "Your role is to create comprehensive, accurate, and insightful explanations of "
            "research findings.\n"
            "You write at a PhD level with technical precision but clear structure.\n"
            "You always consider limitations, alternative interpretations, and implications.\n"
            "You connect findings to broader scientific context.");
}

TEST_F(ElaboratorFixture, QuestionAndSourceQuoteFallBackInOrder) {
  ResearchContext with_goal("Goal text");
  ResearchContext without_goal("");
  struct Case {
    const ResearchContext* context;
    std::optional<std::string> question;
    std::string expected;
  };
  // The order is the given question, then the goal of the context, then the fixed text. An empty
  // string counts as absent at both steps: the question "" yields "Goal text", and a context with
  // an empty goal yields the general phrase.
  const std::vector<Case> cases = {
      {nullptr, std::nullopt, "General scientific research"},
      {&with_goal, std::nullopt, "Goal text"},
      {&with_goal, "Given question", "Given question"},
      {&with_goal, "", "Goal text"},
      {&without_goal, std::nullopt, "General scientific research"},
  };
  for (const auto& c : cases) {
    agent.elaborate(finding("s"), c.context, c.question);
    EXPECT_EQ(line_after(backend->last_prompt(), "RESEARCH CONTEXT:\n"), c.expected);
  }

  auto f = finding("s");
  // With no source_context on the record, the quote is taken from the metadata.
  f->metadata = {{"source_quote", "from metadata"}};
  f->evidence = "ev";
  f->source = "src";
  f->tags = {"a", "b"};
  agent.elaborate(f);
  const std::string& p = backend->last_prompt();
  EXPECT_EQ(line_after(p, "ORIGINAL SOURCE QUOTE (if available):\n"), "from metadata");
  EXPECT_EQ(line_after(p, "Evidence: "), "ev");
  EXPECT_EQ(line_after(p, "Source: "), "src");
  EXPECT_EQ(line_after(p, "Tags: "), "a, b");
  // The metadata quote is still present here, so this shows that the record's own field wins over
  // it.
  f->source_context = "from the record";
  agent.elaborate(f);
  EXPECT_EQ(line_after(backend->last_prompt(), "ORIGINAL SOURCE QUOTE (if available):\n"), "from the record");
}

TEST_F(ElaboratorFixture, ParsedReplyIsWrittenIntoTheSameRecord) {
  // Event messages keep the first 60 characters of the statement and add three dots, which here
  // cuts inside the word "messages". The dots are added to short statements too, as the failure
  // test below shows with "short...".
  auto f = finding("A statement that is long enough to be cut in the event messages, surely");
  f->metadata = {{"source_quote", "q"}, {"needs_elaboration", true}};
  // The JSON sits inside a sentence and a code fence, so the agent has to find it within the reply
  // instead of parsing the reply as a whole.
  backend->reply(std::string("Here is the result:\n```json\n") + FULL_REPLY + "\n```");
  FindingPtr out = agent.elaborate(f);
  EXPECT_EQ(out.get(), f.get());
  // The three extra sections are folded into the explanation under bold headings, in a fixed
  // order. Two empty lines separate the parts.
  EXPECT_EQ(f->explanation,
            "E\n\n\n**Significance & Implications:**\nS\n\n\n**Methodology:**\nM\n\n\n"
            "**Connections:**\nC");
  EXPECT_EQ(f->reasoning, "R");
  // The new keys are merged in: the source quote that was there before survives, and
  // needs_elaboration turns from true to false.
  EXPECT_EQ(f->metadata, Json::parse(R"({"source_quote": "q", "needs_elaboration": false,
      "elaboration_complete": true, "confidence_rationale": "CR", "limitations": ["L1"],
      "follow_up_questions": ["Q1"]})"));
  // Stops the test here if the count is off, because the lines below index into the vector.
  ASSERT_EQ(recorder.events.size(), 2u);
  EXPECT_EQ(recorder.events[0].message, "Elaborating: A statement that is long enough to be cut in the event messa...");
  EXPECT_EQ(recorder.events[0].metadata.json("finding_id"), Json(f->id));
  EXPECT_EQ(recorder.events[1].type(), "elaboration_complete");
  EXPECT_EQ(recorder.events[1].message, "Elaborated: A statement that is long enough to be cut in the event messa...");
  EXPECT_EQ(recorder.events[1].metadata.json("explanation_length"), Json(static_cast<int>(f->explanation->size())));
  EXPECT_EQ(recorder.events[1].metadata.json("has_reasoning"), Json(true));
}

TEST_F(ElaboratorFixture, PartialRepliesRebuildOrClearTheFields) {
  struct Case {
    const char* reply;
    std::optional<std::string> explanation;
    std::optional<std::string> reasoning;
  };
  // A section keeps its leading newlines even when no explanation comes before it, as in the first
  // case. In the second case an empty explanation without any sections gives no value at all, not
  // an empty string.
  const std::vector<Case> cases = {
      {R"({"significance": "S"})", "\n\n**Significance & Implications:**\nS", std::nullopt},
      {R"({"reasoning": "R", "explanation": ""})", std::nullopt, "R"},
      {R"({"explanation": "E", "connections": "C"})", "E\n\n\n**Connections:**\nC", std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = finding("s");
    // Old values are planted so that a field the reply does not supply is seen to be cleared, not
    // left over from an earlier run.
    f->explanation = "earlier";
    f->reasoning = "earlier";
    f->metadata = Json::object();
    recorder.events.clear();
    backend->reply(c.reply);
    agent.elaborate(f);
    EXPECT_EQ(f->explanation, c.explanation) << c.reply;
    EXPECT_EQ(f->reasoning, c.reasoning) << c.reply;
    // Keys missing from the reply are still written, as null or an empty list, so readers of the
    // metadata find the same set of keys after any successful run.
    EXPECT_EQ(f->metadata, Json::parse(R"({"elaboration_complete": true,
        "confidence_rationale": null, "limitations": [], "follow_up_questions": [],
        "needs_elaboration": false})"))
        << c.reply;
    // The length is that of the assembled text, not of the reply's explanation value. The first
    // case gives 36: two newlines, a 32-character heading, one newline and "S". A cleared
    // explanation reports 0.
    EXPECT_EQ(recorder.events[1].metadata.json("explanation_length"),
              Json(static_cast<int>(c.explanation ? c.explanation->size() : 0)));
    EXPECT_EQ(recorder.events[1].metadata.json("has_reasoning"), Json(c.reasoning.has_value()));
  }
}

TEST_F(ElaboratorFixture, UnparseableReplyLeavesTheRecordUntouched) {
  // None of these counts as an elaboration: plain prose, an empty object, a list of several
  // objects, and an error text whose brackets only look like a list.
  for (const char* reply : {"no JSON at all", "{}", "[{\"a\": 1}, {\"b\": 2}]", "[Groq API error: x]"}) {
    auto f = finding("short");
    f->metadata = {{"needs_elaboration", true}};
    f->explanation = "kept";
    // Copies the record itself, not the pointer. A copied pointer would compare the finding with
    // itself and the check below could not fail.
    structures::Finding before = *f;
    recorder.events.clear();
    backend->reply(reply);
    agent.elaborate(f);
    EXPECT_EQ(*f, before) << reply;
    EXPECT_EQ(recorder.types(), (std::vector<std::string>{"elaboration_started", "elaboration_failed"})) << reply;
    EXPECT_EQ(recorder.events[1].message, "Elaboration failed for: short...");
  }
}

TEST_F(ElaboratorFixture, BatchSelectsCapsAndReportsInOrder) {
  auto low = finding("low", 0.4);
  auto mid = finding("mid", 0.5);
  auto high = finding("high", 0.9);
  // Replies are used up in call order, so "mid" gets the full reply and "high" the unreadable one.
  // "low" is filtered out before any call and takes none.
  backend->reply(FULL_REPLY);
  backend->reply("unparseable");
  // "mid" sits exactly on the limit of 0.5 and is kept. The finding whose reply fails is returned
  // as well, so the result lists what was attempted, not what succeeded.
  auto result = agent.elaborate_all({low, mid, high}, nullptr, 0.5);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0].get(), mid.get());
  EXPECT_EQ(result[1].get(), high.get());
  // finding_updated follows a failed elaboration too. A listener has to read has_explanation to
  // tell the two outcomes apart.
  EXPECT_EQ(recorder.types(),
            (std::vector<std::string>{"elaboration_batch_started", "progress", "elaboration_started",
                                      "elaboration_complete", "finding_updated", "progress", "elaboration_started",
                                      "elaboration_failed", "finding_updated", "elaboration_batch_complete"}));
  EXPECT_EQ(recorder.events[0].message, "Elaborating 2 findings...");
  EXPECT_EQ(recorder.events[0].metadata.json("skipped"), Json(1));
  EXPECT_EQ(recorder.events[5].message, "Elaborating finding 2/2");
  EXPECT_EQ(recorder.events[5].metadata.json("current"), Json(2));
  EXPECT_EQ(recorder.events[4].message, "Finding elaborated: mid");
  EXPECT_EQ(recorder.events[4].metadata.finding("finding").get(), mid.get());
  EXPECT_EQ(recorder.events[4].metadata.json("has_explanation"), Json(true));
  EXPECT_EQ(recorder.events[8].metadata.json("has_explanation"), Json(false));
  EXPECT_EQ(recorder.events[9].message, "Elaboration complete: 2 findings");
  EXPECT_EQ(recorder.events[9].metadata.json("elaborated_count"), Json(2));

  recorder.events.clear();
  // The cap of 1 keeps the first match in input order, not the most confident one: "mid" at 0.5
  // stays and "high" at 0.9 goes. Skipped is 2, one below the limit and one past the cap.
  auto capped = agent.elaborate_all({low, mid, high}, nullptr, 0.5, 1);
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_EQ(capped[0].get(), mid.get());
  EXPECT_EQ(recorder.events[0].metadata.json("skipped"), Json(2));
  // A cap of 0 means no cap, so both findings that reach the limit come back.
  EXPECT_EQ(agent.elaborate_all({low, mid, high}, nullptr, 0.5, 0).size(), 2u);
}

TEST_F(ElaboratorFixture, EmptyBatchAndErrorsMidBatch) {
  EXPECT_TRUE(agent.elaborate_all({}).empty());
  // The opening and closing events are sent even when there is nothing to do, so a listener that
  // waits for the end of a batch gets it.
  EXPECT_EQ(recorder.messages(),
            (std::vector<std::string>{"Elaborating 0 findings...", "Elaboration complete: 0 findings"}));
  EXPECT_EQ(recorder.events[0].metadata.json("total"), Json(0));
  EXPECT_TRUE(backend->requests.empty());

  recorder.events.clear();
  backend->fail_with("timeout");
  // A backend error leaves the batch at the first finding. The second one is never started and no
  // closing event is sent, so listeners cannot rely on one after an exception.
  EXPECT_THROW(agent.elaborate_all({finding("a"), finding("b")}), std::runtime_error);
  EXPECT_EQ(recorder.types(),
            (std::vector<std::string>{"elaboration_batch_started", "progress", "elaboration_started"}));
}

TEST_F(ElaboratorFixture, ProcessElaboratesEveryFindingAndRefusesText) {
  // Confidence 0.0 proves that process sets a limit no finding in the valid range falls below,
  // unlike a call to elaborate_all with a higher limit.
  auto zero = finding("zero", 0.0);
  EXPECT_EQ(agent.process(std::vector<FindingPtr>{zero}).size(), 1u);
  EXPECT_EQ(backend->requests.size(), 1u);
  EXPECT_THROW(agent.process(std::string("text")), std::invalid_argument);
}

TEST(ElaboratorWithMockBackend, CannedRepliesRouteAndParse) {
  auto mock = std::make_shared<llm::MockLLMBackend>();
  EventRecorder recorder;
  FindingElaboratorAgent agent(mock, recorder.callback());
  auto f = finding("AAV9 demonstrates superior neural tropism", 0.85);
  // The prompt speaks of findings, so the mock answers with its finding list: several objects
  // are no elaboration, and the record stays as it was.
  agent.elaborate_all({f});
  // Index 3 comes after the batch start, the progress event and the start of this elaboration.
  EXPECT_EQ(recorder.types()[3], "elaboration_failed");
  EXPECT_EQ(f->explanation, std::nullopt);

  // The key is in lower case while the prompt has "FINDING TO ELABORATE", so the match ignores
  // case. An added response also takes precedence over the built-in finding list.
  mock->add_response("finding to elaborate", FULL_REPLY);
  agent.elaborate(f);
  EXPECT_EQ(f->reasoning, "R");
  EXPECT_EQ(f->metadata["elaboration_complete"], true);
}

}  // namespace
}  // namespace velmora::sdk::agents
