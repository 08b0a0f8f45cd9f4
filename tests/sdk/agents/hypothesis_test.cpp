/*
 * Pins down how new hypotheses are generated from a research context or from plain text. The
 * context's findings, challenges and earlier hypotheses are filtered, ranked and capped into a
 * prompt; the reply's items become records, which are announced as events and, on the context
 * path, appended to the context's buffer. Tests fill the context and queue the reply first, then
 * compare the prompt section by section and check the records, the buffer and the events. The text
 * path shares the prompt layout and record building but leaves the context unchanged.
 */
#include "velmora/sdk/agents/hypothesis.h"

#include <gtest/gtest.h>

#include "agent_fixtures.h"
#include "platform/text.h"
#include "velmora/sdk/llm/mock.h"

namespace velmora::sdk::agents {
namespace {

using structures::Challenge;
using structures::ChallengeFields;
using structures::Finding;
using structures::FindingFields;
using structures::Hypothesis;
using structures::HypothesisFields;
using structures::NodeStatus;
using structures::ResearchContext;
using testing::EventRecorder;
using testing::ScriptedBackend;

FindingPtr finding(const std::string& statement, double confidence, std::vector<std::string> tags = {}) {
  return std::make_shared<Finding>(
      FindingFields{.statement = statement, .confidence = confidence, .tags = std::move(tags)});
}

ChallengePtr challenge(const std::string& statement, NodeStatus status) {
  return std::make_shared<Challenge>(ChallengeFields{.statement = statement, .status = status});
}

// The fixed confidence of 0.6 is what appears as "[60%]" wherever a test looks at the list of
// existing hypotheses.
HypothesisPtr hypothesis(const std::string& statement, std::optional<std::string> category = {}) {
  return std::make_shared<Hypothesis>(
      HypothesisFields{.statement = statement, .confidence = 0.6, .category = std::move(category)});
}

// The text of one section of the filled prompt: what follows `heading` up to the next blank line.
std::string section(const std::string& prompt, const std::string& heading) {
  std::size_t start = prompt.find(heading);
  if (start == std::string::npos) return "<missing>";
  start += heading.size();
  // If no blank line follows, end is npos and the oversized count makes substr return the rest of
  // the prompt.
  std::size_t end = prompt.find("\n\n", start);
  return prompt.substr(start, end - start);
}

// GoogleTest builds a new fixture object for each test, so the context's buffers start empty every
// time and nothing carries over between tests.
struct HypothesisFixture : testing::AgentFixture<HypothesisAgent> {
  ResearchContext context{"Extend healthy lifespan"};
};

TEST_F(HypothesisFixture, EmptyContextStillAsksTheModelWithTheFixedSentences) {
  backend->reply("[]");
  EXPECT_TRUE(agent.generate(context).empty());
  // An empty context does not short-circuit: the request is still sent, with fixed sentences in
  // place of the lists. The skipped event comes from the empty reply, not from the lack of
  // findings.
  ASSERT_EQ(backend->requests.size(), 1u);
  const std::string& p = backend->last_prompt();
  EXPECT_TRUE(
      p.starts_with("\nGenerate RIGOROUS, TESTABLE research hypotheses based on the evidence below.\n\n"
                    "FINDINGS (established facts from research):\nNo high-confidence findings yet\n\n"
                    "RESOLVED CHALLENGES (problems we've addressed):\nNo resolved challenges yet\n\n"
                    "EXISTING HYPOTHESES (DO NOT duplicate these):\nNo existing hypotheses yet\n\n"
                    "RESEARCH GOAL: Extend healthy lifespan\n\nCRITICAL REQUIREMENTS:\n"));
  EXPECT_NE(p.find("Output as JSON array:\n[\n    {\n        \"statement\": \"Specific testable"), std::string::npos);
  EXPECT_NE(p.find("        \"study_type\": \"mechanistic\"\n    }\n]\n\nGenerate up to 3"), std::string::npos);
  EXPECT_TRUE(p.ends_with("prevents downstream hallucination.\n"));
  EXPECT_EQ(recorder.types(), std::vector<std::string>{"hypotheses_generation_skipped"});
}

TEST_F(HypothesisFixture, PromptListsTheMostConfidentFindingsChallengesAndHypotheses) {
  // Spreads twenty findings evenly over 0.6, 0.7, 0.8 and 0.9, five each, in an order that
  // interleaves them. Ranking and buffer order among equals can then be told apart.
  for (int i = 0; i < 20; ++i) context.add_finding(finding("f" + std::to_string(i), 0.6 + (i % 4) * 0.1));
  context.add_finding(finding("below", 0.59));
  // Added last yet ranked highest, so it has to move to the front. It carries five tags, of which
  // the prompt shows the first three.
  context.add_finding(finding("tagged", 0.95, {"a", "b", "c", "d", "e"}));
  // Each group is larger than its limit in the prompt: six resolved challenges for five lines,
  // four partially resolved for three, and twelve hypotheses for ten. The open challenge belongs
  // in neither challenge list.
  for (int i = 0; i < 6; ++i) context.add_challenge(challenge("r" + std::to_string(i), NodeStatus::RESOLVED));
  context.add_challenge(challenge("open one", NodeStatus::OPEN));
  for (int i = 0; i < 4; ++i) context.add_challenge(challenge("p" + std::to_string(i), NodeStatus::PARTIALLY_RESOLVED));
  // An empty category must print like a missing one, so h1 appears without the "(Category: ...)"
  // suffix that h0 has.
  for (int i = 0; i < 12; ++i) context.add_hypothesis(hypothesis("h" + std::to_string(i), i == 0 ? "mechanistic" : ""));
  backend->reply("nothing");
  agent.generate(context);
  const std::string& p = backend->last_prompt();

  std::string findings = section(p, "FINDINGS (established facts from research):\n");
  std::vector<std::string> expected = {"- [95%] tagged (Tags: a, b, c)"};
  // confidences 0.9 first (buffer order among equals), then 0.8, then as many 0.7 as fit
  for (int i : {3, 7, 11, 15, 19}) expected.push_back("- [90%] f" + std::to_string(i));
  for (int i : {2, 6, 10, 14, 18}) expected.push_back("- [80%] f" + std::to_string(i));
  // The cap is 15 lines. One at 95%, five at 90% and five at 80% leave four places, so f17 is
  // dropped from the 70% group and no finding at 60% gets in.
  for (int i : {1, 5, 9, 13}) expected.push_back("- [70%] f" + std::to_string(i));
  EXPECT_EQ(findings, velmora::platform::text::join(expected, "\n"));

  // The inner heading repeats because the filled-in block brings its own; section stops at the
  // blank line before the partially resolved group.
  EXPECT_EQ(section(p, "RESOLVED CHALLENGES (problems we've addressed):\n"),
            "RESOLVED CHALLENGES:\n- r0\n- r1\n- r2\n- r3\n- r4");
  EXPECT_NE(p.find("- r4\n\nPARTIALLY RESOLVED (decomposed into sub-challenges):\n- p0\n- p1\n- p2\n\n"
                   "EXISTING HYPOTHESES"),
            std::string::npos);
  std::string existing = section(p, "EXISTING HYPOTHESES (DO NOT duplicate these):\n");
  EXPECT_TRUE(existing.starts_with("- [60%] h0 (Category: mechanistic)\n- [60%] h1\n"));
  EXPECT_TRUE(existing.ends_with("- [60%] h9"));

  const auto& skipped = recorder.first("hypotheses_generation_skipped");
  // The first number is taken after the cap: 21 findings reach 60%, but 15 are reported. The total
  // of 22 includes the one at 0.59, and the resolved count of 6 is neither capped nor does it
  // include partially resolved challenges.
  EXPECT_EQ(skipped.message,
            "No hypotheses generated - 15 findings above 60% confidence (total findings: 22, "
            "resolved challenges: 6)");
  EXPECT_EQ(skipped.metadata.json("high_conf_findings"), Json(15));
  EXPECT_EQ(skipped.metadata.json("resolved_challenges"), Json(6));
}

// With no resolved challenge the block must open directly with the second heading, without an
// empty first list or a leading blank line that would cut the section short.
TEST_F(HypothesisFixture, OnlyPartiallyResolvedChallengesStartWithTheirHeading) {
  context.add_challenge(challenge("half done", NodeStatus::PARTIALLY_RESOLVED));
  backend->reply("[]");
  agent.generate(context);
  EXPECT_EQ(section(backend->last_prompt(), "RESOLVED CHALLENGES (problems we've addressed):\n"),
            "PARTIALLY RESOLVED (decomposed into sub-challenges):\n- half done");
}

TEST_F(HypothesisFixture, BuildsRecordsAnnouncesThemAndExtendsTheContext) {
  context.add_finding(finding("f", 0.9));
  // Four items, of which the first three are read. The one without a statement uses up a place but
  // makes no record, so two records result and the fourth item is not pulled in to replace it.
  backend->reply(R"([{"statement": "Gene X extends lifespan by 20%", "rationale": "R", "test": "T",
      "confidence": 0.8, "category": "mechanistic", "tags": " a , b,, c ", "reasoning": "1. 2.",
      "evidence_text": "E", "source_context": "S", "supporting_findings": ["f"],
      "key_assumptions": ["k"], "authors": ["Smith J"], "publication": "Nature", "year": 2023,
      "study_type": "RCT"},
    {"rationale": "no statement"},
    {"statement": "Second", "confidence": "0.3"},
    {"statement": "Fourth is never read"}])");
  auto made = agent.generate(context, "chl_1", "challenge");
  ASSERT_EQ(made.size(), 2u);
  const Hypothesis& h = *made[0];
  EXPECT_EQ(h.statement, "Gene X extends lifespan by 20%");
  EXPECT_EQ(h.rationale, "R");
  EXPECT_EQ(h.test, "T");
  EXPECT_DOUBLE_EQ(h.confidence, 0.8);
  // Tags given as one string are split at commas, trimmed, and stripped of empty pieces: " a , b,,
  // c " gives three tags.
  EXPECT_EQ(h.tags, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(h.category, "mechanistic");
  EXPECT_EQ(h.parent_id, "chl_1");
  EXPECT_EQ(h.status, NodeStatus::OPEN);
  ASSERT_EQ(h.sources.size(), 1u);
  // The bibliographic fields are gathered into a single source entry. The study type is stored
  // here and again in the metadata.
  EXPECT_EQ(h.sources[0], Json::parse(R"({"source_type": "hypothesis_derivation", "title": "Nature",
      "authors": ["Smith J"], "year": 2023, "study_type": "RCT"})"));
  // A list that the reply leaves out, here potential_confounds, is stored as an empty array. The
  // needs_elaboration flag is set on every key set compared here, ready for a later elaboration
  // step.
  EXPECT_EQ(h.metadata, Json::parse(R"({"source_context": "S", "supporting_findings": ["f"],
      "key_assumptions": ["k"], "potential_confounds": [],
      "extraction_method": "llm_hypothesis_generation", "needs_elaboration": true,
      "study_type": "RCT"})"));
  // The confidence came as the string "0.3" and is converted to a number.
  EXPECT_DOUBLE_EQ(made[1]->confidence, 0.3);
  EXPECT_TRUE(made[1]->sources.empty());

  ASSERT_EQ(context.hypotheses_buffer.size(), 2u);
  // The buffer holds the very objects that were returned, so a later change to one is visible
  // through both.
  EXPECT_EQ(context.hypotheses_buffer[0].get(), made[0].get());
  // Each record is announced on its own first; the summary comes last, once the number of records
  // is known.
  EXPECT_EQ(recorder.types(),
            (std::vector<std::string>{"hypothesis_created", "hypothesis_created", "hypotheses_generated"}));
  const auto& created = recorder.events[0];
  EXPECT_EQ(created.message, "Hypothesis: Gene X extends lifespan by 20%");
  EXPECT_EQ(created.metadata.hypothesis("hypothesis").get(), made[0].get());
  EXPECT_EQ(created.metadata.json("tags_count"), Json(3));
  EXPECT_EQ(created.metadata.json("has_reasoning"), Json(true));
  EXPECT_EQ(created.metadata.json("category"), Json("mechanistic"));
  // A missing category is reported as JSON null, so the key can be read for every created event.
  EXPECT_EQ(recorder.events[1].metadata.json("category"), Json(nullptr));
  EXPECT_EQ(recorder.events[1].metadata.json("has_reasoning"), Json(false));
  EXPECT_EQ(recorder.events[2].message, "Generated 2 hypotheses from 1 high-confidence findings");
  EXPECT_EQ(recorder.events[2].metadata.json("high_conf_findings_used"), Json(1));
}

TEST_F(HypothesisFixture, ItemValuesFollowTheRecordRules) {
  struct Case {
    const char* item;
    double confidence;
    const char* sources;  // JSON
  };
  // The rows cover the default of 0.5 for a missing or unreadable confidence, and the upper bound,
  // where 1.4 becomes 1.0. They also show when a source entry exists: a publication or an authors
  // value is enough, the other part is filled with an empty title or list, and null authors count
  // as none. Authors given as a string stay a string.
  const std::vector<Case> cases = {
      {R"({"statement": "s"})", 0.5, "[]"},
      {R"({"statement": "s", "confidence": 1.4, "publication": "J"})", 1.0,
       R"([{"source_type": "hypothesis_derivation", "title": "J", "authors": []}])"},
      {R"({"statement": "s", "confidence": "0.8", "authors": "Smith J"})", 0.8,
       R"([{"source_type": "hypothesis_derivation", "title": "", "authors": "Smith J"}])"},
      // unreadable confidences take the default instead of ending the run
      {R"({"statement": "s", "confidence": null, "authors": null})", 0.5, "[]"},
      {R"({"statement": "s", "confidence": "likely"})", 0.5, "[]"},
  };
  for (const auto& c : cases) {
    HypothesisPtr h = agent._create_hypothesis_from_item(Json::parse(c.item));
    EXPECT_DOUBLE_EQ(h->confidence, c.confidence) << c.item;
    EXPECT_EQ(Json(h->sources), Json::parse(c.sources)) << c.item;
    EXPECT_EQ(h->metadata["source_context"], Json(nullptr));
    EXPECT_EQ(h->metadata["study_type"], Json(nullptr));
  }
  // Building a record is silent. The events belong to the generating calls, so this helper can be
  // used without announcing anything.
  EXPECT_TRUE(recorder.events.empty());
}

TEST_F(HypothesisFixture, FromTextUsesTheCutTextAndLeavesTheContextAlone) {
  context.add_hypothesis(hypothesis("known", "predictive"));
  backend->reply(R"([{"statement": "From text"}])");
  // The text is longer than the 1500 characters the prompt takes, which makes the cut visible in
  // the findings section.
  auto made = agent.generate_from_text(std::string(2000, 'y'), std::nullopt, std::nullopt, &context);
  ASSERT_EQ(made.size(), 1u);
  const std::string& p = backend->last_prompt();
  EXPECT_EQ(section(p, "FINDINGS (established facts from research):\n"), std::string(1500, 'y'));
  EXPECT_EQ(section(p, "RESOLVED CHALLENGES (problems we've addressed):\n"), "Not available");
  // The context passed along still supplies the list of hypotheses to avoid, although its findings
  // and challenges are not used.
  EXPECT_EQ(section(p, "EXISTING HYPOTHESES (DO NOT duplicate these):\n"), "- [60%] known (Category: predictive)");
  // The context's own goal, "Extend healthy lifespan", does not replace this fixed sentence.
  EXPECT_NE(p.find("RESEARCH GOAL: Extract insights from the provided text\n"), std::string::npos);
  EXPECT_EQ(context.hypotheses_buffer.size(), 1u);
  // The text path announces the record but sends no hypotheses_generated summary after it.
  EXPECT_EQ(recorder.types(), std::vector<std::string>{"hypothesis_created"});
}

TEST_F(HypothesisFixture, ProcessChoosesTheRoadByTheContext) {
  backend->reply(R"([{"statement": "A"}])");
  // The result is a variant; std::get throws if it holds another alternative, so this line also
  // checks the result type.
  auto from_text = std::get<std::vector<HypothesisPtr>>(agent.process("some text"));
  EXPECT_EQ(from_text.size(), 1u);
  EXPECT_NE(backend->last_prompt().find("FINDINGS (established facts from research):\nsome text\n"), std::string::npos);

  backend->reply(R"([{"statement": "B"}])");
  // Once a context is given it decides the path, and the text argument does not reach the prompt
  // at all.
  auto from_context = std::get<std::vector<HypothesisPtr>>(agent.process("ignored", &context));
  EXPECT_EQ(from_context.size(), 1u);
  EXPECT_EQ(backend->last_prompt().find("ignored"), std::string::npos);
  // Only "B" is in the buffer. "A" was made without a context and so had nowhere to be added.
  EXPECT_EQ(context.hypotheses_buffer.size(), 1u);
}

TEST_F(HypothesisFixture, SkippedSummaryReportsTheCounts) {
  // The limit of 0.6 is inclusive, so 0.9 and 0.6 count and the other five do not.
  for (double c : {0.9, 0.6, 0.5, 0.4, 0.3, 0.2, 0.1}) context.add_finding(finding("f", c));
  context.add_challenge(challenge("done", NodeStatus::RESOLVED));
  backend->reply("[Anthropic API error: overloaded]");
  EXPECT_TRUE(agent.generate(context).empty());
  const auto& e = recorder.first("hypotheses_generation_skipped");
  EXPECT_EQ(e.message,
            "No hypotheses generated - 2 findings above 60% confidence (total findings: 7, "
            "resolved challenges: 1)");
  // Comparing the whole mapping also catches keys that are added or dropped, which checks on
  // single keys would let through.
  EXPECT_EQ(e.metadata.to_json(), Json::parse(R"({"type": "hypotheses_generation_skipped",
      "hypotheses_count": 0, "high_conf_findings": 2, "total_findings": 7,
      "resolved_challenges": 1, "min_confidence_threshold": 0.6})"));
  EXPECT_TRUE(context.hypotheses_buffer.empty());
}

TEST(HypothesisWithMockBackend, CannedRepliesRouteAndParse) {
  auto mock = std::make_shared<llm::MockLLMBackend>();
  EventRecorder recorder;
  HypothesisAgent agent(mock, recorder.callback());
  ResearchContext context("Gene therapy delivery");
  context.add_finding(finding("AAV9 reaches neurons", 0.85));
  auto made = agent.generate(context);
  // The prompt names challenges and asks to extract sources, so the mock answers with its
  // challenge list; each item still carries a statement.
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[0]->statement, "How to deliver therapeutic agents to target cells?");
  EXPECT_EQ(context.hypotheses_buffer.size(), 3u);
  EXPECT_EQ(recorder.types().back(), "hypotheses_generated");
}

}  // namespace
}  // namespace velmora::sdk::agents
