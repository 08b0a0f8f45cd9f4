/*
 * Checks how the mock backend chooses a reply for a prompt. A call to generate offers the prompt
 * to the registered handlers, then to the taught keywords, then to the built-in contextual rules,
 * and ends at a default notice when nothing matches. The selection tests fetch their expected text
 * from the same static lookup that generate draws on, so they rely on the canned-reply tests to
 * pin the actual contents. Backends are built inside the tests, so handlers and keywords don't
 * carry over from one test to the next.
 */
#include "velmora/sdk/llm/mock.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velmora::sdk::llm {
namespace {

// Adds one to the newline count so that a last line without a closing newline is counted: "a\nb"
// gives 2. An empty string gives 1.
int line_count(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1; }

Message msg(const char* role, const char* content) { return Json::object({{"role", role}, {"content", content}}); }

// The canned replies' exact sizes pin their layout byte for byte.
TEST(MockCannedReplies, HaveTheirExactShape) {
  struct Case {
    const char* prompt;
    int lines;
    size_t chars;
    // Doubles as the token count generate reports: the 52 of the challenges reply comes back as
    // tokens_used in the rule-order test.
    int words;
    const char* first_key;
  };
  const std::vector<Case> cases = {
      {"extract the challenges", 20, 496, 52, "statement"},
      {"specify this challenge", 14, 311, 38, "statement"},
      {"a resolution", 10, 385, 47, "can_resolve"},
      {"the findings", 20, 615, 72, "statement"},
      {"hypothesize", 12, 520, 63, "statement"},
      {"analysis please", 24, 730, 85, "assertions"},
      {"relevance", 6, 170, 18, "current_relevance"},
      {"quality", 10, 195, 18, "completeness"},
  };
  for (const auto& c : cases) {
    const std::string& reply = MockLLMBackend::_get_contextual_response(c.prompt);
    EXPECT_EQ(line_count(reply), c.lines) << c.prompt;
    EXPECT_EQ(reply.size(), c.chars) << c.prompt;
    EXPECT_EQ(count_words(reply), c.words) << c.prompt;
    Json parsed = Json::parse(reply);
    const Json& first = parsed.is_array() ? parsed[0] : parsed;
    // This check and the dump comparison rely on Json keeping keys in written order; a sorted
    // object could begin with another key and would dump differently.
    EXPECT_EQ(first.begin().key(), c.first_key) << c.prompt;
    EXPECT_EQ(parsed.dump(2), reply) << "standard two-space layout";
  }
  // The assessment is Markdown, not JSON, so it can't go through the table's loop, which parses
  // its replies.
  const std::string& assessment = MockLLMBackend::_get_contextual_response("strategic");
  EXPECT_EQ(line_count(assessment), 22);
  EXPECT_EQ(assessment.size(), 867u);
  EXPECT_EQ(count_words(assessment), 106);
  EXPECT_EQ(assessment.substr(0, 23), "## Research Assessment\n");

  EXPECT_EQ(MockLLMBackend::_get_contextual_response("strategic"),
            MockLLMBackend::_get_contextual_response("direction"));
}

TEST(MockCannedReplies, SpotValuesAndNumbersWrittenShortest) {
  const std::string& findings = MockLLMBackend::_get_contextual_response("finding");
  // Searching the raw text, comma included, catches a number written as 0.90 or with a long binary
  // tail, which a parsed comparison would miss.
  EXPECT_NE(findings.find("\"confidence\": 0.9,"), std::string::npos);
  EXPECT_EQ(findings.substr(0, 21), "[\n  {\n    \"statement\"");
  EXPECT_EQ(findings.back(), ']');
  const std::string& quality = MockLLMBackend::_get_contextual_response("quality");
  EXPECT_NE(quality.find("\"quality_score\": 0.725,"), std::string::npos);
  EXPECT_NE(quality.find("\"ready_for_storage\": true,"), std::string::npos);
  const std::string& resolution = MockLLMBackend::_get_contextual_response("resolve");
  EXPECT_NE(resolution.find("\"missing_info\": [\n    \"Long-term safety data\","), std::string::npos);
}

TEST(MockBackend, DefaultNoticeForEmptyPrompt) {
  MockLLMBackend mock;
  LLMResponse reply = mock.generate("");
  EXPECT_EQ(reply.model, "mock-model");
  EXPECT_EQ(reply.provider, "mock");
  EXPECT_EQ(line_count(reply.content), 8);
  EXPECT_EQ(reply.content.substr(0, 36), "Mock response for testing purposes.\n");
  EXPECT_NE(reply.content.find("\n- llm.add_response(\"keyword\", \"custom response\")\n- llm.add_handler("),
            std::string::npos);
  EXPECT_EQ(reply.content.back(), ')');
  EXPECT_EQ(reply.tokens_used, count_words(reply.content));
  EXPECT_FALSE(reply.finish_reason);
  EXPECT_FALSE(reply.raw_response);
  EXPECT_TRUE(mock.is_available());
  EXPECT_EQ(mock.to_string(), "MockLLMBackend(provider=mock, model=mock-model)");
}

TEST(MockBackend, RulesAreTriedInOrderOnLowerCasedPrompt) {
  MockLLMBackend mock;
  auto reply_for = [&](const char* prompt) { return mock.generate(prompt).content; };
  auto canned = [](const char* p) { return MockLLMBackend::_get_contextual_response(p); };
  struct Case {
    const char* prompt;
    const char* rule_probe;
  };
  // Several prompts contain words of two rules, and the earlier rule must win: "Specify the
  // resolution of this challenge" also mentions a resolution but gets the specification reply. The
  // word "challenge" needs a partner, so alone it yields the notice. The accented prompt is
  // lowered to "évaluate stratégic", which matches no rule word.
  const std::vector<Case> cases = {
      {"Please EXTRACT the key challenges", "challenge extract"},
      {"Which challenges were resolved?", "resolve"},
      {"Specify the resolution of this challenge", "specify challenge"},
      {"Evaluate the quality of the analysis", "analysis"},
      {"What direction should the hypotheses take?", "hypothes"},
      {"Extract the facts", "finding"},
      {"challenge and finding", "finding"},
      {"a challenge alone", ""},
      {"ANALYZE THIS", "analyze"},
      {"Compare these", "compare"},
      {"ÉVALUATE STRATÉGIC", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_for(c.prompt), canned(c.rule_probe)) << c.prompt;
  EXPECT_EQ(mock.generate("Please EXTRACT the key challenges").tokens_used, 52);
  EXPECT_EQ(lower_text("ÉVALUATE ÄÖÜ"), "évaluate äöü");
}

TEST(MockBackend, KeywordResponsesKeepFirstOrderAndMatchAnyCase) {
  MockLLMBackend mock;
  mock.add_response("Quality", "custom quality");
  LLMResponse reply = mock.generate("QUALITY CHECK");
  EXPECT_EQ(reply.content, "custom quality");
  EXPECT_FALSE(reply.tokens_used) << "taught replies carry no token count";

  // Teaching "A" after "a" replaces the reply but not its position. For "b a", moving the entry to
  // the end would give "second", and keeping two entries would give "first".
  MockLLMBackend ordered;
  ordered.add_response("a", "first");
  ordered.add_response("b", "second");
  ordered.add_response("A", "newest");
  EXPECT_EQ(ordered.generate("b a").content, "newest") << "'a' kept its place before 'b'";

  MockLLMBackend everything;
  everything.add_response("", "always");
  EXPECT_EQ(everything.generate("anything").content, "always");
}

TEST(MockBackend, HandlersComeFirstAndSeeOriginalCase) {
  MockLLMBackend mock;
  std::string seen;
  mock.add_handler([&](const std::string& p) -> std::optional<std::string> {
    seen = p;
    return std::nullopt;
  });
  mock.add_response("quality", "keyword");
  EXPECT_EQ(mock.generate("Some QUALITY").content, "keyword");
  EXPECT_EQ(seen, "Some QUALITY");

  // Both handlers are now registered. The first returns nullopt and so passes; the second returns
  // an empty string, which is an answer.
  mock.add_handler([](const std::string&) -> std::optional<std::string> { return ""; });
  LLMResponse reply = mock.generate("Some QUALITY");
  EXPECT_EQ(reply.content, "") << "an empty handler reply still wins";
  EXPECT_EQ(reply.provider, "mock");

  // An exception from a handler isn't turned into a reply; it reaches the caller of generate.
  MockLLMBackend failing;
  failing.add_handler(
      [](const std::string&) -> std::optional<std::string> { throw std::runtime_error("handler failed"); });
  EXPECT_THROW(failing.generate("x"), std::runtime_error);
}

TEST(MockBackend, SystemAndConfigPlayNoPart) {
  LLMConfig config;
  config.provider = "mock";
  config.model = "other-model";
  MockLLMBackend mock(config);
  EXPECT_EQ(mock.model, "mock-model");
  // The system text would select the quality reply if it were searched, so getting the notice
  // shows that it is ignored.
  LLMResponse reply = mock.generate("plain words", std::string("quality matters"), 5, 0.1);
  EXPECT_EQ(reply.content, MockLLMBackend::_get_contextual_response(""));
  EXPECT_EQ(reply.model, "mock-model");
}

TEST(MockBackend, ChatAnswersLastExactUserMessage) {
  MockLLMBackend mock;
  const std::string notice = MockLLMBackend::_get_contextual_response("");
  EXPECT_EQ(mock.chat({}).content, notice);
  EXPECT_EQ(mock.chat({msg("system", "quality"), msg("assistant", "finding")}).content, notice);
  // The last user entry decides even without content: it counts as an empty prompt and doesn't
  // fall back to the earlier "quality".
  EXPECT_EQ(mock.chat({msg("user", "quality"), Json::object({{"role", "user"}})}).content, notice);
  // Seen from the end, the entry without a role and the one with "User" are passed over, and
  // "hypothesis" is taken before the older findings prompt.
  EXPECT_EQ(mock.chat({msg("user", "extract the findings"), msg("system", "quality"), msg("user", "hypothesis"),
                       msg("User", "quality"), Json::object({{"content", "analysis"}})})
                .content,
            MockLLMBackend::_get_contextual_response("hypothesis"));
}

}  // namespace
}  // namespace velmora::sdk::llm
