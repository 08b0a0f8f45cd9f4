/*
 * Follows research text through the extractor until it has become a list of findings. The
 * fixture's helper queues a JSON reply and runs an extraction on a fixed text, and the tests then
 * check the built records, their source entries and the event sequence. Each usable item gives a
 * creation event, a confident one also a discovery event, and a summary closes the run before the
 * findings are handed to the context. Broken items or values are skipped or replaced by defaults,
 * whereas an error thrown by the backend reaches the caller.
 */
#include "velmora/sdk/agents/extractor.h"

#include <gtest/gtest.h>

#include "agent_fixtures.h"
#include "velmora/sdk/llm/mock.h"

namespace velmora::sdk::agents {
namespace {

using testing::EventRecorder;
using testing::ScriptedBackend;

struct ExtractorFixture : testing::AgentFixture<ExtractorAgent> {
  std::vector<FindingPtr> extract_reply(const std::string& reply) {
    backend->reply(reply);
    return agent.extract("Some research text");
  }
};

// A null confidence leaves the key out altogether. A test that needs an explicit JSON null has to
// write the reply by hand, as the mixed case further down does.
Json item(const std::string& statement, const Json& confidence = Json(0.6)) {
  Json j = Json::object();
  j["statement"] = statement;
  if (!confidence.is_null()) j["confidence"] = confidence;
  return j;
}

TEST_F(ExtractorFixture, PromptHoldsTheCutTextTheHintsAndSingleBraces) {
  backend->reply("[]");
  std::string text(2500, 'x');
  // Five assertions are given, but the prompt takes the first three as hints. The apostrophe in
  // "two's" has to come out escaped, since the hints are printed in single quotes.
  Json analysis = {{"assertions", {"one", "two's", "three", "four", "five"}}};
  agent.extract(text, nullptr, analysis);
  const std::string& prompt = backend->last_prompt();

  const std::string head =
      "\nExtract SPECIFIC, DATA-DRIVEN research findings from this text.\n\n"
      "TEXT TO ANALYZE:\n" +
      std::string(2000, 'x') + "\n\nAnalysis hints: ['one', 'two\\'s', 'three']\n\nCRITICAL REQUIREMENTS:\n";
  // Comparing the exact beginning also proves the cut: one character beyond the 2000 would push
  // the hints line out of place.
  EXPECT_EQ(prompt.substr(0, head.size()), head);
  EXPECT_NE(prompt.find("Output as JSON array:\n[\n    {\n        \"statement\": \"Specific finding"),
            std::string::npos);
  EXPECT_NE(prompt.find("        \"sample_size\": \"n=145\"\n    }\n]\n\nExtract up to 5"), std::string::npos);
  // Doubled braces would mean that a template escape had reached the model, which would then see a
  // malformed JSON example.
  EXPECT_EQ(prompt.find("{{"), std::string::npos);
  EXPECT_TRUE(prompt.ends_with("prevents downstream hallucination.\n"));
  EXPECT_EQ(backend->requests[0].system,
            "You are an expert at extracting key findings from scientific research.\n"
            "Your role is to identify concrete discoveries, facts, and observations,\n"
            "assess their reliability, and structure them clearly. Be precise and factual.");
}

TEST_F(ExtractorFixture, AnalysisWithoutAssertionsLeavesTheHintsLineEmpty) {
  // Null, an empty object, an empty assertion list and an object with another key are treated
  // alike. The line stays in the prompt but is empty, which accounts for the run of newlines
  // expected below.
  for (const Json& analysis :
       {Json(), Json::object(), Json({{"assertions", Json::array()}}), Json({{"clarifications", {"x"}}})}) {
    backend->reply("[]");
    agent.extract("T", nullptr, analysis);
    EXPECT_NE(backend->last_prompt().find("TEXT TO ANALYZE:\nT\n\n\n\nCRITICAL"), std::string::npos) << analysis.dump();
  }
}

TEST_F(ExtractorFixture, BuildsAFullFindingWithItsSourceAndAuditData) {
  auto findings = extract_reply(R"(```json
[{"statement": "Hydra mortality stays at 0.6% per year", "confidence": 0.85,
  "category": "statistic", "tags": "aging, hydra", "reasoning": "1. The text says so.",
  "evidence": "table 2", "source_quote": "mortality remained constant", "source_location": "middle",
  "authors": ["Martinez D"], "publication": "Exp Gerontol", "year": 1998, "doi": "10.1/x",
  "pmid": "PMID: 9580123", "study_type": "longitudinal", "sample_size": "n=145"}]
```)");
  ASSERT_EQ(findings.size(), 1u);
  const auto& f = *findings[0];
  EXPECT_EQ(f.statement, "Hydra mortality stays at 0.6% per year");
  EXPECT_DOUBLE_EQ(f.confidence, 0.85);
  EXPECT_EQ(f.category, "statistic");
  // The reply gives the tags as one comma-separated text, which is split and trimmed into a list.
  EXPECT_EQ(f.tags, (std::vector<std::string>{"aging", "hydra"}));
  EXPECT_EQ(f.reasoning, "1. The text says so.");
  EXPECT_EQ(f.evidence, "table 2");
  // The quote is stored twice, in this field and in the metadata checked below. The elaborator can
  // read it from either place.
  EXPECT_EQ(f.source_context, "mortality remained constant");
  EXPECT_EQ(f.source, "Exp Gerontol");
  // Extraction leaves the explanation unset and marks the record with needs_elaboration, the flag
  // that a successful elaboration turns off.
  EXPECT_EQ(f.explanation, std::nullopt);
  ASSERT_EQ(f.sources.size(), 1u);
  // With both identifiers present, the address is built from the pmid and not from the doi. The
  // "PMID: " prefix is removed for the address, while the pmid field keeps the text as it came.
  EXPECT_EQ(f.sources[0], Json::parse(R"({"source_type": "extracted", "title": "Exp Gerontol",
      "url": "https://pubmed.ncbi.nlm.nih.gov/9580123/", "authors": ["Martinez D"], "year": 1998,
      "doi": "10.1/x", "pmid": "PMID: 9580123", "study_type": "longitudinal",
      "sample_size": "n=145"})"));
  EXPECT_EQ(f.metadata, Json::parse(R"({"source_quote": "mortality remained constant",
      "source_location": "middle", "extraction_method": "llm_extraction",
      "needs_elaboration": true, "study_type": "longitudinal", "sample_size": "n=145"})"));

  // The confidence of 0.85 reaches the discovery limit of 0.7, hence the event between creation
  // and summary.
  EXPECT_EQ(recorder.types(), (std::vector<std::string>{"finding_created", "discovery", "findings_extracted"}));
  const auto& created = recorder.events[0];
  EXPECT_EQ(created.message, "Finding: Hydra mortality stays at 0.6% per year");
  EXPECT_EQ(created.metadata.finding("finding").get(), findings[0].get());
  EXPECT_EQ(created.metadata.json("confidence"), Json(0.85));
  EXPECT_EQ(created.metadata.json("tags_count"), Json(2));
  EXPECT_EQ(created.metadata.json("has_source"), Json(true));
  EXPECT_EQ(created.metadata.json("needs_elaboration"), Json(true));
  EXPECT_EQ(recorder.events[1].message, "Discovery: Hydra mortality stays at 0.6% per year");
  EXPECT_EQ(recorder.events[2].message, "Extracted 1 findings");
  EXPECT_EQ(recorder.events[2].metadata.json("findings_count"), Json(1));
}

TEST_F(ExtractorFixture, SourceAddressesAndReferences) {
  struct Case {
    const char* item;
    std::string expected_sources;  // JSON list
  };
  // A source entry needs a publication or authors, so a doi on its own gives an empty list. A doi
  // that is already an address is used as it is, without a second prefix. A null year is left out,
  // and the pmid prefix is removed in lower case too, so "pmid:42" ends in /42/. With neither
  // identifier, the address stays empty.
  const std::vector<Case> cases = {
      {R"({"statement": "s", "doi": " 10.5/abc "})", "[]"},
      {R"({"statement": "s", "publication": "J", "doi": "https://doi.org/10.5/abc"})",
       R"([{"source_type": "extracted", "title": "J", "url": "https://doi.org/10.5/abc",
           "authors": [], "doi": "https://doi.org/10.5/abc"}])"},
      {R"({"statement": "s", "publication": "J", "doi": "10.5/abc", "year": null})",
       R"([{"source_type": "extracted", "title": "J", "url": "https://doi.org/10.5/abc",
           "authors": [], "doi": "10.5/abc"}])"},
      {R"({"statement": "s", "authors": ["A B"], "pmid": "pmid:42"})",
       R"([{"source_type": "extracted", "title": "", "url": "https://pubmed.ncbi.nlm.nih.gov/42/",
           "authors": ["A B"], "pmid": "pmid:42"}])"},
      {R"({"statement": "s", "publication": "J"})",
       R"([{"source_type": "extracted", "title": "J", "url": "", "authors": []}])"},
  };
  for (const auto& c : cases) {
    auto findings = extract_reply("[" + std::string(c.item) + "]");
    ASSERT_EQ(findings.size(), 1u) << c.item;
    EXPECT_EQ(Json(findings[0]->sources), Json::parse(c.expected_sources)) << c.item;
  }
  auto plain = extract_reply(R"([{"statement": "s", "source": "Lab notes"}])");
  EXPECT_EQ(plain[0]->source, "Lab notes");
  // No confidence was given, so the default of 0.5 brings no discovery event and the creation
  // event is second from the end. It reports no source although the source text is set, because it
  // goes by the list of source entries.
  EXPECT_EQ(recorder.events[recorder.events.size() - 2].metadata.json("has_source"), Json(false));
  // Audit keys are present even when the reply lacks them, with null as their value.
  EXPECT_EQ(plain[0]->metadata, Json::parse(R"({"source_quote": null, "source_location": null,
      "extraction_method": "llm_extraction", "needs_elaboration": true, "study_type": null,
      "sample_size": null})"));
  EXPECT_EQ(plain[0]->tags, std::vector<std::string>{});
  EXPECT_EQ(plain[0]->category, "finding");
}

TEST_F(ExtractorFixture, LooksAtTheFirstTenElementsAndSkipsUnusableOnes) {
  Json twelve = Json::array();
  for (int i = 0; i < 12; ++i) twelve.push_back(item("s" + std::to_string(i)));
  EXPECT_EQ(extract_reply(twelve.dump()).size(), 10u);

  Json text_first = Json::array({"just text"});
  for (int i = 0; i < 10; ++i) text_first.push_back(item("s" + std::to_string(i)));
  // The limit of ten counts elements of the reply, not usable findings. The text takes the first
  // place, so s0 to s8 remain and s9 is out of reach.
  EXPECT_EQ(extract_reply(text_first.dump()).size(), 9u);

  recorder.events.clear();
  // The statement is in turn empty, missing and null, then an element is no object at all. None of
  // them stops the usable one at the end from being kept.
  auto kept = extract_reply(R"([{"statement": ""}, {"confidence": 0.9}, {"statement": null},
                                 42, {"statement": "kept"}])");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]->statement, "kept");
  EXPECT_EQ(recorder.types(), (std::vector<std::string>{"finding_created", "findings_extracted"}));
}

TEST_F(ExtractorFixture, ConfidenceClampsDecidesDiscoveryAndFallsBackWhenUnreadable) {
  struct Case {
    Json confidence;  // null: key missing
    double expected;
    bool discovery;
  };
  // Values are clamped to the range 0 to 1, so 1.4 becomes 1.0 and -2 becomes 0.0. The discovery
  // limit of 0.7 is inclusive. A number written as text is read, and true counts as 1.0.
  const std::vector<Case> cases = {
      {1.4, 1.0, true},
      {0.7, 0.7, true},
      {0.69, 0.69, false},
      {Json(), 0.5, false},
      {"0.8", 0.8, true},
      {true, 1.0, true},
      {-2, 0.0, false},
      // unreadable values take the default instead of ending the run
      {"very high", 0.5, false},
      {Json::array({0.9}), 0.5, false},
  };
  for (const auto& c : cases) {
    recorder.events.clear();
    auto findings = extract_reply(Json::array({item("s", c.confidence)}).dump());
    ASSERT_EQ(findings.size(), 1u) << c.confidence.dump();
    EXPECT_DOUBLE_EQ(findings[0]->confidence, c.expected) << c.confidence.dump();
    // Creation and summary make two events, and a discovery adds the third.
    EXPECT_EQ(recorder.types().size(), c.discovery ? 3u : 2u) << c.confidence.dump();
    EXPECT_EQ(recorder.events[0].metadata.json("confidence"), Json(c.expected));
  }
  recorder.events.clear();
  // An explicit null must not disturb the item after it, so both findings are expected.
  auto mixed = extract_reply(R"([{"statement": "a", "confidence": null}, {"statement": "b"}])");
  EXPECT_EQ(mixed.size(), 2u);
  EXPECT_EQ(recorder.types().back(), "findings_extracted");
}

TEST_F(ExtractorFixture, MessagesCutLongStatementsTheRecordKeepsThem) {
  std::string statement(150, 'a');
  auto findings = extract_reply(Json::array({item(statement, 0.9)}).dump());
  EXPECT_EQ(findings[0]->statement, statement);
  // The cut is at 100 characters and adds no dots, unlike the elaborator's messages.
  EXPECT_EQ(recorder.events[0].message, "Finding: " + std::string(100, 'a'));
  EXPECT_EQ(recorder.events[1].message, "Discovery: " + std::string(100, 'a'));
}

TEST_F(ExtractorFixture, ContextReceivesTheFindingsAfterTheClosingEvent) {
  structures::ResearchContext context("goal");
  std::vector<std::size_t> buffer_sizes;
  // The callback measures the context's buffer while events are being sent, which is the one way
  // to see when the findings are added.
  ExtractorAgent watched(backend, [&](const std::string&, const EventMetadata&) {
    buffer_sizes.push_back(context.findings_buffer.size());
  });
  backend->reply(Json::array({item("first"), item("second")}).dump());
  auto findings = watched.extract("text", &context, Json(), "chl_1", "challenge");
  // Two creation events and one summary all see an empty buffer. A listener must therefore take
  // the finding from the event's metadata and not look for it in the context.
  EXPECT_EQ(buffer_sizes, (std::vector<std::size_t>{0, 0, 0}));
  ASSERT_EQ(context.findings_buffer.size(), 2u);
  EXPECT_EQ(context.findings_buffer[0].get(), findings[0].get());
  EXPECT_EQ(context.findings_buffer[1]->statement, "second");
  // The parent given to the call is written into the findings, which links them to the challenge
  // they answer.
  EXPECT_EQ(findings[0]->parent_id, "chl_1");
  EXPECT_EQ(findings[0]->parent_type, "challenge");

  // No reply is queued for this call, so the output is expected to hold an empty list of findings,
  // still of the list type.
  AgentOutput out = watched.process("text", &context);
  EXPECT_TRUE(std::get<std::vector<FindingPtr>>(out).empty());
}

TEST_F(ExtractorFixture, AReplyWithoutAListGivesOnlyTheEmptySummary) {
  // An error text in brackets, plain prose and JSON that breaks off inside a string all give an
  // empty result and no exception. The summary event with a count of 0 is what listeners see.
  for (const char* reply : {"[OpenAI API error: quota]", "Sorry, nothing here.", "[{\"statement\": \"cut"}) {
    recorder.events.clear();
    EXPECT_TRUE(extract_reply(reply).empty()) << reply;
    ASSERT_EQ(recorder.events.size(), 1u) << reply;
    EXPECT_EQ(recorder.events[0].message, "Extracted 0 findings");
    EXPECT_EQ(recorder.events[0].metadata.json("findings_count"), Json(0));
  }
}

TEST_F(ExtractorFixture, BackendErrorsReachTheCaller) {
  backend->fail_with("connection reset");
  EXPECT_THROW(agent.extract("text"), std::runtime_error);
  // Nothing is emitted before the model has answered, so a failed call leaves no half-finished
  // event sequence behind.
  EXPECT_TRUE(recorder.events.empty());
}

TEST_F(ExtractorFixture, FilterKeepsConfidentFindingsOfTheCategories) {
  // The values surround the limit of 0.8: "b" lies on it and stays, "c" at 0.79 falls to
  // confidence, and "d" at 0.95 can fall to its category alone.
  const std::string reply = R"([{"statement": "a", "confidence": 0.9, "category": "fact"},
      {"statement": "b", "confidence": 0.8, "category": "fact"},
      {"statement": "c", "confidence": 0.79, "category": "fact"},
      {"statement": "d", "confidence": 0.95, "category": "mechanism"}])";
  auto statements = [](const std::vector<FindingPtr>& fs) {
    std::vector<std::string> out;
    for (const auto& f : fs) out.push_back(f->statement);
    return out;
  };
  backend->reply(reply);
  EXPECT_EQ(statements(agent.extract_with_filter("t", 0.8, std::vector<std::string>{"fact"})),
            (std::vector<std::string>{"a", "b"}));
  backend->reply(reply);
  // An empty category list matches nothing, which is different from giving no list, as in the last
  // call. The limit of 0.0 makes sure that confidence is not what removes the findings.
  EXPECT_TRUE(agent.extract_with_filter("t", 0.0, std::vector<std::string>{}).empty());
  backend->reply(reply);
  EXPECT_EQ(statements(agent.extract_with_filter("t")), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(ExtractorWithMockBackend, CannedFindingsRouteAndParse) {
  auto mock = std::make_shared<llm::MockLLMBackend>();
  EventRecorder recorder;
  ExtractorAgent agent(mock, recorder.callback());
  structures::ResearchContext context("Gene therapy delivery");
  auto findings = agent.extract("Gene therapy vectors reach neural tissue.", &context);
  // The mock's built-in finding list is what the elaborator and evaluator cannot use, but here it
  // has the expected form and all three items become findings.
  ASSERT_EQ(findings.size(), 3u);
  EXPECT_EQ(findings[0]->statement, "AAV9 demonstrates superior neural tropism compared to other serotypes");
  EXPECT_EQ(findings[0]->category, "discovery");
  EXPECT_EQ(context.findings_buffer.size(), 3u);
  EXPECT_EQ(recorder.types().back(), "findings_extracted");
}

}  // namespace
}  // namespace velmora::sdk::agents
