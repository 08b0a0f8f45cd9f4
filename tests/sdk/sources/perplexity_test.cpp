/*
 * Checks a source that posts a question to a chat-completions service and returns the answer as
 * one record, followed by records for the cited addresses. The fixture supplies a fake server, a
 * clock whose pauses are recorded instead of waited for, and an environment without a key; tests
 * queue replies and then call search, ask or fetch. Beyond the mapping, the tests fix the pause
 * between requests and which failures are printed, logged or passed over in silence. The last test
 * covers the function that takes the authority out of an address, which needs no fixture.
 */
#include "velmora/sdk/sources/perplexity.h"

#include <gtest/gtest.h>

#include "sdk/sources/sources_test_support.h"
#include "support/env_guard.h"
#include "support/http_fake.h"

namespace velmora::sdk::sources {
namespace {

using testing::FakeTime;
using testing::LogCapture;
using testing::one_line_starting;
using testing::ServiceFixture;
using testing::settings;
using testing::TerminalCapture;

constexpr const char* kLogger = "velmora.sdk.sources.perplexity";
constexpr const char* kKey = "pplx-0123456789abcdef";
constexpr const char* kNoKeyLine =
    "[Perplexity ERROR] No API key provided. Set PERPLEXITY_API_KEY or pass api_key parameter.";

// Shaped like a chat-completions reply: usage and ids around one choice, and the cited
// addresses beside the choices, among them a number, an address with user information and a
// port, one whose host part cannot be parsed and one without a host part.
const char* kReply = R"({"id":"3c90c3cc-0d44-4b50-8888-8dd25736052a","model":"sonar","created":1724369245,
"usage":{"prompt_tokens":14,"completion_tokens":80,"total_tokens":94},"object":"chat.completion",
"citations":["https://www.nature.com/articles/s41586-021-03819-2",42,"https://ann:pw@example.org:8443/paper",
  "https://[2001:db8::1/broken","urn:isbn:0451450523","https://sixth.example/","https://seventh.example/"],
"choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":"Protein folding was solved [1]."},
  "delta":{"role":"assistant","content":""}}]})";

struct PerplexityFixture : ServiceFixture {
  test::EnvGuard env{"PERPLEXITY_API_KEY", std::nullopt};
  LogCapture log{kLogger};

  // The rate limit is the least time in seconds between two requests of this object; tests that
  // are not about pacing mostly pass 0.0. A base address replaces the fake server's, which lets a
  // test aim at a port that does not answer.
  std::unique_ptr<PerplexitySource> make(std::optional<std::string> key = kKey, double rate_limit = 1.0,
                                         std::optional<std::string> base = std::nullopt) {
    return installed(
        std::make_unique<PerplexitySource>(key, "sonar", rate_limit, settings(base ? *base : fake.base_url(), 0.5)));
  }
  void answer(const std::string& body, int status = 200) { fake.reply("POST", "/chat/completions", status, body); }
};

TEST_F(PerplexityFixture, SearchSendsOneRequestAndMapsTheReply) {
  answer(kReply);
  auto source = make();
  std::vector<SourceResult> results = source->search("protein folding");

  ASSERT_EQ(fake.count(), 1u);
  const test::RecordedRequest req = fake.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/chat/completions");
  EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Accept"), "application/json");
  // The default prompt is pasted into the expected JSON unescaped, so it must stay free of quotes
  // and line breaks for this comparison to hold.
  EXPECT_EQ(
      Json::parse(req.body).dump(),
      std::string(R"({"model":"sonar","messages":[{"role":"system","content":")") +
          PerplexitySource::DEFAULT_SYSTEM_PROMPT +
          R"("},{"role":"user","content":"protein folding"}],"return_citations":true,"return_related_questions":false})");

  // The answer, then citations from the first four addresses (the number makes none).
  ASSERT_EQ(results.size(), 4u);
  const SourceResult& a = results[0];
  EXPECT_EQ(a.title, "Perplexity AI: protein folding...");
  EXPECT_EQ(a.content, "Protein folding was solved [1].");
  EXPECT_EQ(a.url, PerplexitySource::SITE_URL);
  EXPECT_EQ(a.source, "perplexity");
  EXPECT_EQ(a.authors, std::vector<std::string>{"Perplexity AI"});
  // The date is present but carries no offset from UTC.
  EXPECT_TRUE(a.date && !a.date->utc_offset);
  // The count of 7 covers the whole list as sent, with the number and the addresses beyond the
  // limit.
  EXPECT_EQ(a.metadata.dump(),
            R"({"type":"ai_synthesis","model":"sonar","citations_count":7,"query":"protein folding"})");

  // Title and citation index of the expected records. The index is the place in the list as sent,
  // so it jumps from 0 to 2. User information and port stay in the title, and a host that cannot
  // be parsed gives a title counting from one: index 3 becomes "Citation 4".
  const std::pair<std::string, int> citations[] = {
      {"Source: www.nature.com", 0}, {"Source: ann:pw@example.org:8443", 2}, {"Citation 4", 3}};
  // The offset of one skips the answer at the head of the results.
  for (std::size_t i = 0; i < 3; ++i) {
    const SourceResult& c = results[i + 1];
    EXPECT_EQ(c.title, citations[i].first);
    EXPECT_EQ(c.content, "Referenced in Perplexity response for query: protein folding");
    EXPECT_TRUE(c.authors.empty());
    EXPECT_EQ(c.source, "perplexity");
    EXPECT_EQ(c.metadata.dump(), R"({"type":"citation","citation_index":)" + std::to_string(citations[i].second) +
                                     R"(,"query":"protein folding"})");
  }
  EXPECT_EQ(results[2].url, "https://ann:pw@example.org:8443/paper");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"info Perplexity search 'protein folding' returned 4 results"});
  // The first request of an object goes out without a pause.
  EXPECT_TRUE(time.sleeps.empty());
}

// The reply of a reasoning model as the service documents it now: the sources in
// "search_results" only, and the reasoning before the answer in a <think> block.
const char* kReasoningReply = R"({"id":"7b1e","model":"sonar-reasoning","created":1735000000,"object":"chat.completion",
"usage":{"prompt_tokens":12,"completion_tokens":310,"total_tokens":322,"search_context_size":"low"},
"search_results":[
  {"title":"AlphaFold2 paper","url":"https://www.nature.com/articles/s41586-021-03819-2","date":"2021-07-15","last_updated":"2024-01-02"},
  {"title":"No address"},
  {"title":"CASP14 overview","url":"https://predictioncenter.org/casp14/","date":null}],
"choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant",
  "content":"<think>\nThe user asks about folding. Search result 1 covers it.\n</think>\n\nProtein folding was largely solved [1][3]."}}]})";

TEST_F(PerplexityFixture, SearchResultsStandInForCitationsAndReasoningIsLeftOut) {
  answer(kReasoningReply);
  auto source = make();
  std::vector<SourceResult> results = source->search("protein folding");
  ASSERT_EQ(results.size(), 3u);
  // The blank lines after the reasoning block go with it, so the answer begins with its first
  // word.
  EXPECT_EQ(results[0].content, "Protein folding was largely solved [1][3].");
  // The entry without an address is counted, though it makes no record.
  EXPECT_EQ(results[0].metadata["citations_count"], 3);
  EXPECT_EQ(results[1].url, "https://www.nature.com/articles/s41586-021-03819-2");
  EXPECT_EQ(results[1].metadata["citation_index"], 0);
  EXPECT_EQ(results[2].url, "https://predictioncenter.org/casp14/");
  EXPECT_EQ(results[2].metadata["citation_index"], 2) << "the entry without an address keeps its number";

  // Where both are sent, the citations are read.
  answer(
      R"({"citations":["https://a.org"],"search_results":[{"url":"https://b.org"}],"choices":[{"message":{"content":"x"}}]})");
  std::vector<SourceResult> both = source->search("q");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].url, "https://a.org");

  struct Case {
    std::string content;
    std::string answer;
  };
  // An unclosed block swallows the rest of the text. Cutting a block from the middle leaves the
  // spaces on both sides, hence two after "Before.". Text without a block is passed on untouched,
  // trailing spaces included.
  const Case cases[] = {
      {"<think>only reasoning, cut off", ""},
      {"Before. <think>x</think> After.", "Before.  After."},
      {"<think>a</think>One <think>b</think>two", "One two"},
      {"No reasoning at all.  ", "No reasoning at all.  "},
  };
  for (const Case& c : cases) {
    // The nested braces build an object whose choices list holds one choice with a message, so the
    // library escapes the case's text.
    answer(Json{{"choices", {{{"message", {{"content", c.content}}}}}}}.dump());
    EXPECT_EQ(source->ask("q"), c.answer) << c.content;
  }
}

TEST_F(PerplexityFixture, ResultCountFollowsMaxResults) {
  const std::string ten = R"({"citations":["https://a0.org","https://a1.org","https://a2.org","https://a3.org",
    "https://a4.org","https://a5.org","https://a6.org","https://a7.org","https://a8.org","https://a9.org"],
    "choices":[{"message":{"content":"answer"}}]})";
  // The message has no content, so the reply brings citations but no answer.
  const std::string no_answer =
      R"({"citations":["https://a0.org","urn:x","https://a2.org"],"choices":[{"message":{}}]})";
  struct Case {
    std::string reply;
    int max_results;
    std::vector<std::string> titles;
  };
  // The place of the answer stays reserved even when there is none: a limit of 5 leaves four
  // places and so takes in the three addresses, a limit of 2 leaves one. "urn:x" has no host part,
  // so its title ends after the colon.
  const Case cases[] = {
      {ten, 1, {"Perplexity AI: q..."}},
      {ten, 5, {"Perplexity AI: q...", "Source: a0.org", "Source: a1.org", "Source: a2.org", "Source: a3.org"}},
      {no_answer, 5, {"Source: a0.org", "Source: ", "Source: a2.org"}},
      {no_answer, 2, {"Source: a0.org"}},
  };
  auto source = make(kKey, 0.0);
  for (const Case& c : cases) {
    answer(c.reply);
    std::vector<std::string> titles;
    for (const SourceResult& r : source->search("q", c.max_results)) titles.push_back(*r.title);
    EXPECT_EQ(titles, c.titles) << c.max_results;
  }
  answer(ten);
  // The count is taken before the list is cut: 10 addresses were sent, four are returned.
  EXPECT_EQ(source->search("q", 5)[0].metadata["citations_count"], 10);
}

TEST_F(PerplexityFixture, LongQueriesAreCutOnlyInTitleAndLog) {
  // Ten characters more than the 50 that the title and the log line keep.
  const std::string query(60, 'x');
  answer(R"({"citations":["https://a.org"],"choices":[{"message":{"content":"answer"}}]})");
  auto source = make();
  std::vector<SourceResult> results = source->search(query, 3);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].title, "Perplexity AI: " + std::string(50, 'x') + "...");
  // The metadata and the text of the citations carry the query in full.
  EXPECT_EQ(results[0].metadata["query"], query);
  EXPECT_EQ(results[1].content, "Referenced in Perplexity response for query: " + query);
  // The log line is cut at the same length but gets no dots.
  EXPECT_EQ(log.lines().back(), "info Perplexity search '" + std::string(50, 'x') + "' returned 2 results");
}

TEST_F(PerplexityFixture, WithoutKeyNothingIsSent) {
  struct Case {
    std::optional<std::string> argument;
    std::optional<std::string> env;
  };
  // An empty string counts as no key, in the argument as well as in the environment, in all four
  // combinations.
  const Case cases[] = {{std::nullopt, std::nullopt}, {"", std::nullopt}, {"", ""}, {std::nullopt, ""}};
  for (const Case& c : cases) {
    // Overrides the fixture's guard for one pass. It has to stand before make, since the new
    // source takes its key from the environment when the argument gives none.
    test::EnvGuard guard("PERPLEXITY_API_KEY", c.env);
    auto source = make(c.argument);
    LogCapture lines(kLogger);
    TerminalCapture out(source);
    EXPECT_FALSE(source->is_available());
    EXPECT_TRUE(source->search("q").empty());
    EXPECT_FALSE(source->fetch("q"));
    EXPECT_FALSE(source->ask("q"));
    // Three lines for four calls: the missing key is printed and logged the same number of times.
    EXPECT_EQ(out.lines(), std::vector<std::string>(3, kNoKeyLine));
    EXPECT_EQ(lines.lines(), std::vector<std::string>(3, "error Perplexity API key not configured"));
  }
  EXPECT_EQ(fake.count(), 0u);
  // Without a key there is no pause either, so such calls do not delay a later one.
  EXPECT_TRUE(time.sleeps.empty());

  test::EnvGuard guard("PERPLEXITY_API_KEY", std::string("from-environment"));
  auto source = make(std::string());
  EXPECT_TRUE(source->is_available());
  answer(kReply);
  source->search("q");
  EXPECT_EQ(fake.requests()[0].header("Authorization"), "Bearer from-environment");
  // A key passed as an argument wins over the environment, which is still set here.
  EXPECT_EQ(make(std::string("argument-key"))->api_key, "argument-key");
}

TEST_F(PerplexityFixture, RequestsArePacedPerObject) {
  auto source = make(kKey, 1.0);
  answer(kReply);
  source->search("one");
  EXPECT_TRUE(time.sleeps.empty());
  // A quarter of a second passes, so 1.0 - 0.25 = 0.75 is left to wait before the second request.
  time.now += 0.25;
  answer("not json");  // a failed request still counts as started
  {
    TerminalCapture out(source);
    source->search("two");
  }
  ASSERT_EQ(time.sleeps.size(), 1u);
  EXPECT_DOUBLE_EQ(time.sleeps[0], 0.75);
  // A clock set back never stretches the pause beyond rate_limit.
  time.now -= 100;
  answer(kReply);
  source->search("three");
  ASSERT_EQ(time.sleeps.size(), 2u);
  EXPECT_DOUBLE_EQ(time.sleeps[1], 1.0);

  // A rate limit of 0.0 turns pacing off: two searches in a row leave the number of recorded
  // pauses at two.
  auto other = make(kKey, 0.0);
  answer(kReply);
  answer(kReply);
  other->search("a");
  other->search("b");
  EXPECT_EQ(time.sleeps.size(), 2u);
}

TEST_F(PerplexityFixture, EmptyRepliesGiveNothingQuietly) {
  auto source = make(kKey, 0.0);
  // Null choices and an empty list as the whole reply count as empty, not as errors.
  for (const char* body : {"{}", R"({"choices":[]})", R"({"choices":null})", "[]"}) {
    LogCapture lines(kLogger);
    TerminalCapture out(source);
    answer(body);
    EXPECT_TRUE(source->search("q").empty()) << body;
    // The search above used up the first reply, so ask needs one of its own.
    answer(body);
    EXPECT_FALSE(source->ask("q")) << body;
    EXPECT_TRUE(out.lines().empty()) << body;
    // Silence in the log as well keeps an empty reply apart from a misshapen one, which is
    // reported.
    EXPECT_TRUE(lines.lines().empty()) << body;
  }
}

TEST_F(PerplexityFixture, ServiceFailuresArePrintedAndLogged) {
  const std::string long_body = R"({"error":{"message":")" + std::string(300, 'm') + R"(","type":"rate_limit"}})";
  // Queued ahead of the cases, so the first search gets it. Its 700 ms exceed the 0.5 seconds that
  // make sets.
  fake.reply("POST", "/chat/completions", test::FakeReply{200, kReply, {}, std::chrono::milliseconds(700)});
  struct Case {
    int status;
    std::string body;
    std::string printed;
    std::string logged;
  };
  // At most 200 characters of the body are printed. A body that is not valid UTF-8 leaves nothing
  // after the dash, and the escape character is removed while the visible rest of its sequence,
  // "[31m", stays. A body that is no JSON under status 200 counts as a failed request, not as a
  // parse error.
  const Case cases[] = {
      {429, long_body, "[Perplexity ERROR] HTTP 429: Too Many Requests - " + long_body.substr(0, 200),
       "error Perplexity HTTP error 429: Too Many Requests"},
      {500, "\xFF\xFE not text", "[Perplexity ERROR] HTTP 500: Internal Server Error - ",
       "error Perplexity HTTP error 500: Internal Server Error"},
      {502, "bad\x1b[31mgateway", "[Perplexity ERROR] HTTP 502: Bad Gateway - bad[31mgateway",
       "error Perplexity HTTP error 502: Bad Gateway"},
      {200, "<html>not json</html>", "[Perplexity ERROR] Request failed: ", "error Perplexity request failed: "},
  };
  auto source = make(kKey, 0.0);
  {
    // The first queued reply stalls beyond the time-out.
    LogCapture lines(kLogger);
    TerminalCapture out(source);
    EXPECT_TRUE(source->search("q").empty());
    ASSERT_EQ(out.lines().size(), 1u);
    EXPECT_EQ(out.lines()[0].rfind("[Perplexity ERROR] Request failed: Operation timed out", 0), 0u) << out.lines()[0];
    EXPECT_EQ(lines.lines()[0].rfind("error Perplexity request failed: Operation timed out", 0), 0u);
  }
  for (const Case& c : cases) {
    answer(c.body, c.status);
    LogCapture lines(kLogger);
    TerminalCapture out(source);
    EXPECT_TRUE(source->search("q").empty());
    const std::vector<std::string> printed = out.lines();
    ASSERT_TRUE(one_line_starting(printed, c.printed)) << c.status;
    // The HTTP failures are known to the last character and compared in full; the line for status
    // 200 ends in the parser's own words, so its start has to do.
    if (c.status != 200) {
      EXPECT_EQ(printed[0], c.printed);
    }
    ASSERT_TRUE(one_line_starting(lines.lines(), c.logged));
  }

  // Port 1 of the local machine stands for a service that refuses the connection, which is worded
  // as a URL error rather than a failed request.
  auto unreachable = make(kKey, 0.0, "http://127.0.0.1:1");
  LogCapture lines(kLogger);
  TerminalCapture out(unreachable);
  EXPECT_TRUE(unreachable->search("q").empty());
  EXPECT_EQ(out.lines()[0].rfind("[Perplexity ERROR] URL error: ", 0), 0u) << out.lines()[0];
  EXPECT_EQ(lines.lines()[0].rfind("error Perplexity URL error: ", 0), 0u);
}

TEST_F(PerplexityFixture, UnexpectedReplyShapesAreParseErrors) {
  // Valid JSON with a wrong type at one level: the choices, a choice, the message, the citations,
  // the content. Null citations are an error, although a reply without that member is fine and
  // null choices count as empty.
  const char* bodies[] = {
      R"({"choices":"text"})",
      R"({"choices":[7]})",
      R"({"choices":[{"message":"hello"}]})",
      R"({"choices":[{"message":{"content":"a"}}],"citations":{"0":"https://a.org"}})",
      R"({"choices":[{"message":{"content":"a"}}],"citations":null})",
      R"({"choices":[{"message":{"content":12}}]})",
  };
  auto source = make(kKey, 0.0);
  for (const char* body : bodies) {
    answer(body);
    LogCapture lines(kLogger);
    TerminalCapture out(source);
    EXPECT_TRUE(source->search("q").empty()) << body;
    // One line is printed and one logged for a reply, with the same wording apart from the prefix.
    ASSERT_EQ(out.lines().size(), 1u) << body;
    EXPECT_EQ(out.lines()[0].rfind("[Perplexity ERROR] Parse error: ", 0), 0u) << out.lines()[0];
    ASSERT_EQ(lines.lines().size(), 1u);
    EXPECT_EQ(lines.lines()[0].rfind("error Perplexity parse error: ", 0), 0u);
  }
  // ask logs the failure without printing it.
  answer(R"({"choices":[7]})");
  // These captures start after the loop's have ended, so they see the line from ask alone.
  LogCapture lines(kLogger);
  TerminalCapture out(source);
  EXPECT_FALSE(source->ask("q"));
  EXPECT_TRUE(out.lines().empty());
  ASSERT_EQ(lines.lines().size(), 1u);
  EXPECT_EQ(lines.lines()[0].rfind("error Perplexity ask error: ", 0), 0u);
}

TEST_F(PerplexityFixture, TheKeyIsNeverShown) {
  auto source = make(kKey, 0.0);
  // The service repeats the key in its error text, which would normally be printed as part of the
  // failure.
  answer(std::string(R"({"error":"invalid key )") + kKey + R"("})", 401);
  LogCapture lines(kLogger);
  TerminalCapture out(source);
  EXPECT_TRUE(source->search("q").empty());
  const std::vector<std::string> printed = out.lines();
  // The failure is still reported, so the key must be taken out of the line rather than the line
  // dropped.
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0].find(kKey), std::string::npos) << printed[0];
  EXPECT_EQ(lines.text().find(kKey), std::string::npos);
}

TEST_F(PerplexityFixture, AskAndFetch) {
  auto source = make(kKey, 0.0);
  // The first reply has text and the second a message without content, for which ask returns an
  // empty string and not a missing value.
  answer(R"({"choices":[{"message":{"content":"42"}}]})");
  EXPECT_EQ(source->ask("meaning?", std::string("a book")), "42");
  answer(R"({"choices":[{"message":{"role":"assistant"}}]})");
  // An empty context counts as none: the second request has no system message.
  EXPECT_EQ(source->ask("meaning?", std::string()), "");
  // Taken after both questions, so index 0 is the one with a context and index 1 the one without.
  const std::vector<test::RecordedRequest> sent = fake.requests();
  EXPECT_EQ(Json::parse(sent[0].body)["messages"].dump(),
            R"([{"role":"system","content":"Context: a book\n\nProvide accurate, well-cited answers."},)"
            R"({"role":"user","content":"meaning?"}])");
  EXPECT_EQ(Json::parse(sent[1].body)["messages"].dump(), R"([{"role":"user","content":"meaning?"}])");

  // fetch is a one-result search: the answer alone, and its options reach nobody.
  answer(kReply);
  std::optional<SourceResult> fetched = source->fetch("folding", Options{{"system_prompt", "ignored"}});
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->metadata["type"], "ai_synthesis");
  EXPECT_EQ(Json::parse(fake.requests()[2].body)["messages"][0]["content"], PerplexitySource::DEFAULT_SYSTEM_PROMPT);
  // With a limit of one the only place belongs to the answer. It is empty here, and the citation
  // does not step in, so fetch has nothing to return.
  answer(R"({"citations":["https://a.org"],"choices":[{"message":{"content":""}}]})");
  EXPECT_FALSE(source->fetch("folding"));

  answer(kReply);
  // Unlike fetch, search passes the prompt from its options on. Two questions and two fetches came
  // before, so this request has index 4.
  source->search("q", 5, Options{{"system_prompt", "Be brief."}});
  EXPECT_EQ(Json::parse(fake.requests()[4].body)["messages"][0]["content"], "Be brief.");
}

TEST(PerplexityAuthority, AddressesAndTheirAuthority) {
  // An empty string means that the address was read but has no authority; no value means that its
  // brackets do not match, as with an unclosed "[::1" or a lone "]". User information and port
  // belong to the authority, and a scheme is not needed when the text begins with two slashes.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://www.nature.com/articles/x", "www.nature.com"},
      {"http://u:p@h.org:81/x?y#z", "u:p@h.org:81"},
      {"https://[::1]:8080/", "[::1]:8080"},
      {"https://[::1/", std::nullopt},
      {"https://h]/", std::nullopt},
      {"https:no-slashes", ""},
      {"plain words", ""},
      {"//host.only/path", "host.only"},
  };
  for (const auto& [url, authority] : cases) EXPECT_EQ(url_authority(url), authority) << url;
}

}  // namespace
}  // namespace velmora::sdk::sources
