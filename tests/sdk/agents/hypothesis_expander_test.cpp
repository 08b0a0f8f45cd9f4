/*
 * Pins down how the expander agent turns one hypothesis record into a model prompt and writes the
 * parsed reply back into that same record. Where the reply matters, a test queues it on the
 * scripted backend before the call, then reads the stored prompt, the record and the recorder's
 * event list. The record travels as a shared pointer, so changes are checked through the pointer
 * the test already holds. The last test swaps the scripted backend for the library's mock to check
 * that the real prompt reaches a usable answer.
 */
#include "velmora/sdk/agents/hypothesis_expander.h"

#include <gtest/gtest.h>

#include "agent_fixtures.h"
#include "velmora/sdk/llm/mock.h"

namespace velmora::sdk::agents {
namespace {

using structures::Hypothesis;
using structures::HypothesisFields;
using structures::ResearchContext;
using testing::EventRecorder;
using testing::ScriptedBackend;

// Gives each field its own short value, so that a value landing in the wrong place shows up in the
// assertions on the explanation and the metadata.
const char* const FULL_REPLY = R"({"explanation": "E", "theoretical_framework": "T",
    "experimental_design": "D", "predictions": {"if_true": "yes", "if_false": "no",
    "discriminating_tests": "dt"}, "limitations": ["L"], "alternative_hypotheses": ["A"],
    "reasoning": "ER", "confidence_rationale": "CR", "follow_up_questions": ["Q"],
    "key_experiments": ["K"], "risk_factors": ["R"]})";

HypothesisPtr hypothesis(const std::string& statement, double confidence = 0.8) {
  return std::make_shared<Hypothesis>(HypothesisFields{.statement = statement, .confidence = confidence});
}

// Returns everything between the label and the next blank line, which can be several lines, as
// with "- first\n- second". Without a later blank line, find gives npos and substr clamps the huge
// count to the end of the prompt. A label that is absent yields "<missing>", which makes the
// comparison fail with a readable value instead of throwing.
std::string line_after(const std::string& prompt, const std::string& label) {
  std::size_t start = prompt.find(label);
  if (start == std::string::npos) return "<missing>";
  start += label.size();
  return prompt.substr(start, prompt.find("\n\n", start) - start);
}

struct ExpanderFixture : testing::AgentFixture<HypothesisExpanderAgent> {};

TEST_F(ExpanderFixture, PromptShowsTheRecordWithFallbacks) {
  auto bare = hypothesis("Gene X extends lifespan", 0.75);
  // With no key_assumptions entry and no context passed, the optional parts of the prompt must
  // take their fallback sentences.
  bare->metadata = Json::object();
  agent.elaborate(bare);
  const std::string& p = backend->last_prompt();
  // One long prefix fixes the order of the sections and the blank lines between them as well as
  // the wording. line_after depends on those blank lines to find where a section ends.
  EXPECT_TRUE(
      p.starts_with("\nYou are a senior scientific researcher creating an in-depth elaboration of a research "
                    "hypothesis.\n\nRESEARCH CONTEXT:\nGeneral scientific research\n\nHYPOTHESIS TO ELABORATE:\n"
                    "Statement: Gene X extends lifespan\nCategory: unspecified\nConfidence: 0.75\n"
                    "Initial Rationale: Not specified\nProposed Test: Not specified\nTags: None\n\n"
                    "ORIGINAL REASONING (from extraction - use as foundation):\nNot available from extraction\n\n"
                    "SUPPORTING EVIDENCE:\nNot specified\n\nSOURCE CONTEXT:\nNot available\n\n"
                    "KEY ASSUMPTIONS:\nNot specified\n\nYOUR TASK:\n"));
  EXPECT_NE(p.find("REQUIRED SECTIONS:\n\n1. SCIENTIFIC EXPLANATION\n"), std::string::npos);
  EXPECT_NE(p.find("- Timeline and resource requirements\n\n4. PREDICTIONS & OUTCOMES\n"), std::string::npos);
  EXPECT_NE(p.find("- Why alternative interpretations were rejected\n\nOutput as JSON:\n{\n"
                   "    \"explanation\": "),
            std::string::npos);
  EXPECT_NE(p.find("    \"predictions\": {\n        \"if_true\": \"Expected outcomes if hypothesis "
                   "is correct...\",\n"),
            std::string::npos);
  EXPECT_TRUE(p.ends_with("    \"risk_factors\": [\"Risk 1\", \"Risk 2\"]\n}\n"));
  // The JSON sample must reach the model with single braces; a doubled one would be a leftover of
  // template escaping.
  EXPECT_EQ(p.find("{{"), std::string::npos);
  EXPECT_TRUE(
      backend->requests[0].system->starts_with("You are an expert scientific researcher and hypothesis developer.\n"));
}

TEST_F(ExpanderFixture, PromptFieldsComeFromTheRecord) {
  ResearchContext context("Goal");
  auto h = hypothesis("s");
  h->category = "mechanistic";
  h->rationale = "because";
  h->test = "assay";
  h->tags = {"a", "b"};
  h->reasoning = "1. 2.";
  h->evidence_text = "ev";
  h->source_context = "ctx";
  // The inner braces hold two plain strings and become a JSON array, which the prompt prints as
  // one "- " line per entry.
  h->metadata = {{"key_assumptions", {"first", "second"}}};
  agent.elaborate(h, &context);
  const std::string& p = backend->last_prompt();
  EXPECT_EQ(line_after(p, "RESEARCH CONTEXT:\n"), "Goal");
  EXPECT_NE(p.find("Category: mechanistic\nConfidence: 0.8\nInitial Rationale: because\n"
                   "Proposed Test: assay\nTags: a, b\n"),
            std::string::npos);
  EXPECT_EQ(line_after(p, "(from extraction - use as foundation):\n"), "1. 2.");
  EXPECT_EQ(line_after(p, "SUPPORTING EVIDENCE:\n"), "ev");
  EXPECT_EQ(line_after(p, "SOURCE CONTEXT:\n"), "ctx");
  EXPECT_EQ(line_after(p, "KEY ASSUMPTIONS:\n"), "- first\n- second");

  // Three sources compete for the context section: a non-empty third argument wins over the goal
  // of the context, and without either the prompt says "General scientific research".
  agent.elaborate(h, &context, "Own question");
  EXPECT_EQ(line_after(backend->last_prompt(), "RESEARCH CONTEXT:\n"), "Own question");
  // An empty list has to read like a missing one, and the empty question in the next call has to
  // fall back to the goal instead of blanking the section.
  h->metadata = {{"key_assumptions", Json::array()}};
  agent.elaborate(h, &context, "");
  EXPECT_EQ(line_after(backend->last_prompt(), "RESEARCH CONTEXT:\n"), "Goal");
  EXPECT_EQ(line_after(backend->last_prompt(), "KEY ASSUMPTIONS:\n"), "Not specified");
}

TEST_F(ExpanderFixture, ParsedReplyIsWrittenIntoTheSameRecord) {
  auto h = hypothesis("s");
  h->reasoning = "OR";
  // Seeds one key that the elaboration must flip and one it must leave alone, so the metadata
  // check can tell a merge from a replacement.
  h->metadata = {{"needs_elaboration", true}, {"key_assumptions", {"k"}}};
  backend->reply(FULL_REPLY);
  HypothesisPtr out = agent.elaborate(h);
  EXPECT_EQ(out.get(), h.get());
  // Three newlines separate the sections: one between the parts and two that belong to each
  // heading. The two leading ones remain when a heading comes first, as the partial replies below
  // show.
  EXPECT_EQ(h->explanation,
            "E\n\n\n**Theoretical Framework:**\nT\n\n\n**Experimental Design:**\nD\n\n\n"
            "**Predictions:**\nIf TRUE: yes\nIf FALSE: no\nDiscriminating tests: dt");
  EXPECT_EQ(h->reasoning, "Original: OR\n\nElaborated: ER");
  // The record had no test of its own, so the experimental design fills it.
  EXPECT_EQ(h->test, "D");
  EXPECT_EQ(h->metadata, Json::parse(R"({"needs_elaboration": false, "key_assumptions": ["k"],
      "elaboration_complete": true, "confidence_rationale": "CR", "limitations": ["L"],
      "alternative_hypotheses": ["A"], "follow_up_questions": ["Q"], "key_experiments": ["K"],
      "risk_factors": ["R"], "predictions": {"if_true": "yes", "if_false": "no",
      "discriminating_tests": "dt"}})"));
  EXPECT_EQ(recorder.types(),
            (std::vector<std::string>{"hypothesis_elaboration_started", "hypothesis_elaboration_complete"}));
  EXPECT_EQ(recorder.events[0].message, "Elaborating hypothesis: s...");
  EXPECT_EQ(recorder.events[1].message, "Elaborated hypothesis: s...");
  EXPECT_EQ(recorder.events[1].metadata.json("hypothesis_id"), Json(h->id));
  // The reported length is that of the assembled explanation with its headings, not of the reply's
  // "explanation" field, which is just "E".
  EXPECT_EQ(recorder.events[1].metadata.json("explanation_length"), Json(static_cast<int>(h->explanation->size())));
  EXPECT_EQ(recorder.events[1].metadata.json("has_reasoning"), Json(true));
}

// Each row starts from a record with an explanation and reasoning already set, and shows which old
// values a sparse reply replaces and which it keeps.
TEST_F(ExpanderFixture, PartialRepliesFollowTheFieldRules) {
  struct Case {
    const char* reply;
    std::optional<std::string> test_before;
    std::optional<std::string> explanation;
    std::optional<std::string> reasoning;
    std::optional<std::string> test;
  };
  // Row by row: a single known prediction prints only its own line; a predictions object without a
  // known key adds no section, so the explanation ends up unset; predictions given as plain text
  // are taken as they are; an existing test survives a new design; an empty test counts as unset
  // and takes the design "D3".
  const std::vector<Case> cases = {
      {R"({"predictions": {"if_false": "F"}})", std::nullopt, "\n\n**Predictions:**\nIf FALSE: F", "kept",
       std::nullopt},
      {R"({"predictions": {"other": 1}, "reasoning": "new"})", std::nullopt, std::nullopt,
       "Original: kept\n\nElaborated: new", std::nullopt},
      {R"({"predictions": "plain text"})", std::nullopt, "\n\n**Predictions:**\nplain text", "kept", std::nullopt},
      {R"({"experimental_design": "D2"})", "present", "\n\n**Experimental Design:**\nD2", "kept", "present"},
      {R"({"experimental_design": "D3"})", "", "\n\n**Experimental Design:**\nD3", "kept", "D3"},
  };
  for (const auto& c : cases) {
    auto h = hypothesis("s");
    // This value survives in no row: the explanation is rebuilt from the reply alone, even when
    // that leaves nothing. Reasoning differs, as it stays when the reply brings none.
    h->explanation = "earlier";
    h->reasoning = "kept";
    h->test = c.test_before;
    backend->reply(c.reply);
    agent.elaborate(h);
    EXPECT_EQ(h->explanation, c.explanation) << c.reply;
    EXPECT_EQ(h->reasoning, c.reasoning) << c.reply;
    EXPECT_EQ(h->test, c.test) << c.reply;
    EXPECT_EQ(h->metadata["confidence_rationale"], Json(nullptr)) << c.reply;
    // Uses contains because operator[] on a non-const JSON object would itself create the key.
    EXPECT_TRUE(h->metadata.contains("predictions")) << c.reply;
  }
  // Without earlier reasoning the new text is stored bare, with no "Original:" and "Elaborated:"
  // labels.
  auto without = hypothesis("s");
  backend->reply(R"({"reasoning": "only"})");
  agent.elaborate(without);
  EXPECT_EQ(without->reasoning, "only");
  EXPECT_EQ(without->explanation, std::nullopt);
  EXPECT_EQ(without->metadata["predictions"], Json::object());
  EXPECT_EQ(recorder.events.back().metadata.json("explanation_length"), Json(0));
}

TEST_F(ExpanderFixture, UnparseableReplyLeavesTheRecordUntouched) {
  auto h = hypothesis("short");
  h->metadata = {{"needs_elaboration", true}};
  // A copy by value is needed here, since a second pointer would follow any change made to the
  // record and the comparison would prove nothing.
  Hypothesis before = *h;
  // Opens with a bracket like a JSON array but is not JSON, so it must lead to the failed event
  // and not to a half-filled record.
  backend->reply("[Mistral API error: bad key]");
  agent.elaborate(h);
  EXPECT_EQ(*h, before);
  EXPECT_EQ(recorder.types(),
            (std::vector<std::string>{"hypothesis_elaboration_started", "hypothesis_elaboration_failed"}));
  EXPECT_EQ(recorder.events[1].message, "Elaboration failed for hypothesis: short...");
}

TEST_F(ExpanderFixture, BatchSelectsCapsAndReportsInOrder) {
  auto low = hypothesis("low", 0.4);
  auto mid = hypothesis("mid", 0.5);
  auto high = hypothesis("high", 0.9);
  // One reply is queued for two selected records, so the first elaboration succeeds and the second
  // takes the failure path within the same batch.
  backend->reply(FULL_REPLY);
  // The threshold is inclusive: mid at exactly 0.5 is taken and low at 0.4 is skipped.
  auto result = agent.elaborate_all({low, mid, high}, nullptr, 0.5);
  // The record whose elaboration fails is still returned, and it still gets its hypothesis_updated
  // event. Callers tell the two outcomes apart by has_explanation.
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[0].get(), mid.get());
  EXPECT_EQ(recorder.types(),
            (std::vector<std::string>{
                "hypothesis_elaboration_batch_started", "progress", "hypothesis_elaboration_started",
                "hypothesis_elaboration_complete", "hypothesis_updated", "progress", "hypothesis_elaboration_started",
                "hypothesis_elaboration_failed", "hypothesis_updated", "hypothesis_elaboration_batch_complete"}));
  EXPECT_EQ(recorder.events[0].message, "Elaborating 2 hypotheses...");
  EXPECT_EQ(recorder.events[0].metadata.json("skipped"), Json(1));
  EXPECT_EQ(recorder.events[1].message, "Elaborating hypothesis 1/2");
  EXPECT_EQ(recorder.events[4].message, "Hypothesis elaborated: mid");
  EXPECT_EQ(recorder.events[4].metadata.hypothesis("hypothesis").get(), mid.get());
  EXPECT_EQ(recorder.events[8].metadata.json("has_explanation"), Json(false));
  EXPECT_EQ(recorder.events[9].message, "Hypothesis elaboration complete: 2 hypotheses");

  recorder.events.clear();
  EXPECT_EQ(agent.elaborate_all({low, mid, high}, nullptr, 0.5, 1).size(), 1u);
  // Skipped counts both reasons for leaving a record out: low falls below the threshold and high
  // falls beyond the cap of 1, which makes 2.
  EXPECT_EQ(recorder.events[0].metadata.json("skipped"), Json(2));
  // A cap of 0 means no cap, not an empty batch.
  EXPECT_EQ(agent.elaborate_all({low, mid, high}, nullptr, 0.5, 0).size(), 2u);

  recorder.events.clear();
  EXPECT_TRUE(agent.elaborate_all({}).empty());
  EXPECT_EQ(recorder.messages(),
            (std::vector<std::string>{"Elaborating 0 hypotheses...", "Hypothesis elaboration complete: 0 hypotheses"}));
  // Going through process, even a confidence of 0.0 passes, so no threshold applies on that path.
  EXPECT_EQ(agent.process(std::vector<HypothesisPtr>{hypothesis("z", 0.0)}).size(), 1u);
  EXPECT_THROW(agent.process(std::string("text")), std::invalid_argument);
}

TEST(ExpanderWithMockBackend, CannedRepliesRouteAndParse) {
  auto mock = std::make_shared<llm::MockLLMBackend>();
  EventRecorder recorder;
  HypothesisExpanderAgent agent(mock, recorder.callback());
  auto h = hypothesis("Combining AAV9 with focused ultrasound will increase CNS delivery", 0.8);
  // The prompt names extraction and challenges, so the mock answers with its challenge list:
  // no elaboration, the record stays as it was.
  agent.elaborate(h);
  EXPECT_EQ(recorder.types().back(), "hypothesis_elaboration_failed");
  // The prompt carries this phrase as a heading in capitals. The added answer takes precedence
  // over the canned challenge list that the same prompt received before.
  mock->add_response("hypothesis to elaborate", FULL_REPLY);
  agent.elaborate(h);
  EXPECT_EQ(recorder.types().back(), "hypothesis_elaboration_complete");
  EXPECT_EQ(h->metadata["needs_elaboration"], false);
}

}  // namespace
}  // namespace velmora::sdk::agents
