/*
 * Tests the Google search source against canned Custom Search replies. GoogleFixture clears the
 * two environment variables, then builds sources with a chosen key, engine id, spacing and
 * address; the answers are queued on the HTTP fake. A search checks its configuration, waits for
 * its turn, sends one request and maps the items to results, and fetch, search_pdfs and
 * search_scholarly are variations on that path. The tests follow it from the exact query string to
 * the mapped fields, and check that failures give an empty list and messages without the key.
 */
#include "velmora/sdk/sources/google_search.h"

#include <gtest/gtest.h>

#include "sdk/sources/sources_test_support.h"
#include "support/env_guard.h"
#include "support/http_fake.h"

namespace velmora::sdk::sources {
namespace {

using testing::FakeTime;
using testing::LogCapture;
using testing::ServiceFixture;
using testing::settings;
using testing::TerminalCapture;

constexpr const char* kLogger = "velmora.sdk.sources.google_search";
constexpr const char* kKey = "AIzaSyTESTKEY0123456789";
constexpr const char* kCx = "017576662512468239146:omuauf_lfve";

// Shaped like a Custom Search reply: kind, url template, queries and search information around
// the items; one with a publication time with offset, one whose published time is empty and a
// date stands instead, one with a date that is no date, and one with nothing but a link.
const char* kReply = R"({"kind":"customsearch#search",
"url":{"type":"application/json","template":"https://www.googleapis.com/customsearch/v1?q={searchTerms}"},
"queries":{"request":[{"title":"Google Custom Search - coral","totalResults":"2340","searchTerms":"coral","count":4,"startIndex":1}]},
"searchInformation":{"searchTime":0.31,"formattedSearchTime":"0.31","totalResults":"2340","formattedTotalResults":"2,340"},
"items":[
 {"kind":"customsearch#result","title":"Coral bleaching","htmlTitle":"<b>Coral</b> bleaching","link":"https://reef.org/a",
  "displayLink":"reef.org","snippet":"Mass bleaching events ...","formattedUrl":"https://reef.org/a",
  "pagemap":{"metatags":[{"og:type":"article","article:published_time":"2024-03-01T10:00:00+01:00"}]}},
 {"title":"Second","link":"https://b.org","displayLink":"b.org","snippet":"two",
  "pagemap":{"metatags":[{"article:published_time":"","date":"2023-12-24"}]}},
 {"title":"Third","link":"https://c.org","displayLink":"c.org","snippet":"three",
  "pagemap":{"metatags":[{"date":"last Tuesday"}],"cse_image":[{"src":"https://c.org/i.png"}]}},
 {"link":"https://d.org"}
]})";

// The variables are unset before a test body runs, since a source without explicit key or engine
// id falls back to them and would pick up the machine's own values.
struct GoogleFixture : ServiceFixture {
  test::EnvGuard env;
  // Listens for the whole test. Where the lines of a single step matter, a test opens a second
  // capture on the same logger.
  LogCapture log{kLogger};

  GoogleFixture() {
    env.unset("GOOGLE_API_KEY");
    env.unset("GOOGLE_CX");
  }
  // The spacing defaults to 0 so that most tests need not care about waits. An absent base points
  // at the fake; the unreachable case passes its own address.
  std::unique_ptr<GoogleSearchSource> make(std::optional<std::string> key = kKey, std::optional<std::string> cx = kCx,
                                           double rate_limit = 0.0, std::optional<std::string> base = std::nullopt) {
    return installed(std::make_unique<GoogleSearchSource>(
        key, cx, rate_limit, settings(base ? *base : fake.base_url() + "/customsearch/v1", 0.5)));
  }
  void answer(const std::string& body, int status = 200) { fake.reply("GET", "/customsearch/v1", status, body); }
  // Returns the raw query string, still encoded, so that both escaping and field order can be
  // compared.
  std::string query(std::size_t i) const { return fake.requests()[i].query; }
};

TEST_F(GoogleFixture, SearchMapsItems) {
  answer(kReply);
  auto source = make();
  std::vector<SourceResult> results = source->search("coral");
  ASSERT_EQ(fake.count(), 1u);
  // Without an explicit limit 10 items are requested. Key and engine id come last, and the colon
  // in the id is escaped as %3A.
  EXPECT_EQ(query(0), "q=coral&num=10&key=AIzaSyTESTKEY0123456789&cx=017576662512468239146%3Aomuauf_lfve");
  // The key travels in the query only, not in a header.
  EXPECT_FALSE(fake.requests()[0].header("Authorization"));

  ASSERT_EQ(results.size(), 4u);
  const SourceResult& first = results[0];
  EXPECT_EQ(first.title, "Coral bleaching");
  EXPECT_EQ(first.content, "Mass bleaching events ...");
  EXPECT_EQ(first.url, "https://reef.org/a");
  EXPECT_EQ(first.source, "google_search");
  EXPECT_TRUE(first.authors.empty());
  EXPECT_EQ(first.date->isoformat(), "2024-03-01T10:00:00+01:00");
  // Positions count from 1.
  EXPECT_EQ(first.metadata.dump(), R"({"type":"web_result","query":"coral","position":1,"display_link":"reef.org"})");
  // An empty published time is passed over, and the plain date beside it is used, at midnight and
  // without an offset.
  EXPECT_EQ(results[1].date->isoformat(), "2023-12-24T00:00:00");
  // No usable time: the local time now, without zone.
  EXPECT_TRUE(results[2].date && !results[2].date->utc_offset);
  // Missing title and snippet become empty strings rather than absent values, so an item with only
  // a link still makes a result.
  const SourceResult& bare = results[3];
  EXPECT_EQ(bare.title, "");
  EXPECT_EQ(bare.content, "");
  EXPECT_EQ(bare.url, "https://d.org");
  EXPECT_EQ(bare.metadata.dump(), R"({"type":"web_result","query":"coral","position":4,"display_link":""})");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"info Google search 'coral' returned 4 results"});
}

TEST_F(GoogleFixture, QueryFieldsAndTheirOrder) {
  struct Case {
    std::string query;
    int max_results;
    Options options;
    std::string sent;
  };
  const std::string tail = "&key=AIzaSyTESTKEY0123456789&cx=017576662512468239146%3Aomuauf_lfve";
  // A limit of 25 is cut to 10. Options go out in a fixed order under the service's own names: lr
  // is given first but sent after dateRestrict. The unknown colour and the empty or null values
  // are left out.
  const Case cases[] = {
      {"reef", 25, Options::object(), "q=reef&num=10"},
      {"reef", 3, Options{{"lr", "lang_en"}, {"date_restrict", "d7"}, {"colour", "blue"}},
       "q=reef&num=3&dateRestrict=d7&lr=lang_en"},
      {"reef", 10, Options{{"date_restrict", ""}, {"site_search", "nature.com"}, {"file_type", nullptr}},
       "q=reef&num=10&siteSearch=nature.com"},
      {"café crème & co", 10, Options::object(), "q=caf%C3%A9+cr%C3%A8me+%26+co&num=10"},
  };
  auto source = make();
  for (const Case& c : cases) {
    answer("{}");
    source->search(c.query, c.max_results, c.options);
    // The request just sent is the last one recorded, hence count() - 1.
    EXPECT_EQ(query(fake.count() - 1), c.sent + tail) << c.sent;
  }
  answer("{}");
  // A PDF search is an ordinary search with fileType=pdf added.
  source->search_pdfs("reef", 5);
  EXPECT_EQ(query(fake.count() - 1), "q=reef&num=5&fileType=pdf" + tail);
}

TEST_F(GoogleFixture, MaxResultsLimitsItemsAndPositions) {
  answer(kReply);
  auto source = make();
  // The canned reply still holds four items, so the limit has to be applied to the reply as well
  // as to the request.
  std::vector<SourceResult> results = source->search("coral", 2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].metadata["position"], 2);

  answer(kReply);
  std::optional<SourceResult> hit = source->fetch("coral", Options{{"lr", "lang_de"}});
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->url, "https://reef.org/a");
  // fetch asks for a single item and does not pass its options on: key follows num directly, with
  // no lr between them.
  EXPECT_EQ(query(1).rfind("q=coral&num=1&key=", 0), 0u) << query(1);
  answer("{}");
  EXPECT_FALSE(source->fetch("coral"));
  // All three calls went to the service although they share one query, so no search result is
  // reused here.
  EXPECT_EQ(fake.count(), 3u);
}

TEST_F(GoogleFixture, ScholarlySearchRestrictsTheSites) {
  answer(kReply);
  auto source = make();
  std::vector<SourceResult> results = source->search_scholarly("coral", 1);
  // The site restrictions are appended to the user's words inside q itself, not sent as a separate
  // field.
  const std::string q =
      "coral site:scholar.google.com OR site:pubmed.ncbi.nlm.nih.gov OR site:arxiv.org OR "
      "site:researchgate.net";
  // param() gives the decoded value, so it can be compared with the plain text.
  EXPECT_EQ(fake.requests()[0].param("q"), q);
  ASSERT_EQ(results.size(), 1u);
  // The result records the extended query, not the words the caller passed.
  EXPECT_EQ(results[0].metadata["query"], q);
}

TEST_F(GoogleFixture, RepliesWithoutItems) {
  auto source = make();
  // An object with content but no items is a normal answer with nothing found, and the summary is
  // logged.
  answer(R"({"kind":"customsearch#search","searchInformation":{"totalResults":"0"}})");
  EXPECT_TRUE(source->search("nothing").empty());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"info Google search 'nothing' returned 0 results"});
  // A completely empty object returns early: nothing is printed, and the log still holds only the
  // line from the search before.
  answer("{}");
  TerminalCapture out(source);
  EXPECT_TRUE(source->search("nothing").empty());
  EXPECT_TRUE(out.lines().empty());
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(GoogleFixture, MissingKeyOrEngineSendsNothing) {
  struct Case {
    std::optional<std::string> key;
    std::optional<std::string> cx;
    std::string printed;
    std::string logged;
  };
  // The key is checked before the engine id, so with both missing only the key is reported. An
  // empty key counts as missing.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "[Google ERROR] No API key. Set GOOGLE_API_KEY env var.",
       "error Google API key not configured"},
      {"", kCx, "[Google ERROR] No API key. Set GOOGLE_API_KEY env var.", "error Google API key not configured"},
      {kKey, std::nullopt, "[Google ERROR] No Search Engine ID. Set GOOGLE_CX env var.",
       "error Google CX not configured"},
  };
  for (const Case& c : cases) {
    auto source = make(c.key, c.cx, 0.5);
    LogCapture lines(kLogger);
    TerminalCapture out(source);
    EXPECT_FALSE(source->is_available());
    EXPECT_TRUE(source->search("q").empty());
    EXPECT_EQ(out.lines(), std::vector<std::string>{c.printed});
    EXPECT_EQ(lines.lines(), std::vector<std::string>{c.logged});
  }
  // The configuration check comes before pacing and sending, so there is neither a request nor a
  // sleep.
  EXPECT_EQ(fake.count(), 0u);
  EXPECT_TRUE(time.sleeps.empty());

  env.set("GOOGLE_API_KEY", "env-key-123");
  env.set("GOOGLE_CX", "env-cx");
  // An empty string and an absent value both fall back to the environment, whereas the non-empty
  // key below takes precedence over it.
  auto from_env = make(std::string(), std::nullopt);
  EXPECT_EQ(from_env->api_key, "env-key-123");
  EXPECT_EQ(from_env->cx, "env-cx");
  EXPECT_TRUE(from_env->is_available());
  EXPECT_EQ(make(std::string("arg-key"))->api_key, "arg-key");
}

TEST_F(GoogleFixture, RequestsArePacedPerObject) {
  auto source = make(kKey, kCx, 0.5);
  // This body is not JSON, which makes the first search fail after its request has been sent.
  answer("not json");
  {
    TerminalCapture out(source);
    source->search("one");  // fails, yet counts as the last start
  }
  EXPECT_TRUE(time.sleeps.empty());
  // 0.2 s of the 0.5 s spacing has passed since the failed search, which leaves 0.3 s.
  time.now += 0.2;
  answer("{}");
  source->search("two");
  ASSERT_EQ(time.sleeps.size(), 1u);
  EXPECT_NEAR(time.sleeps[0], 0.3, 1e-6);
  // The clock jumps back. Taking the elapsed time of -50 s at face value would mean a wait of 50.5
  // s; the wait is limited to one full spacing of 0.5 s.
  time.now -= 50;
  answer("{}");
  source->search("three");
  ASSERT_EQ(time.sleeps.size(), 2u);
  EXPECT_DOUBLE_EQ(time.sleeps[1], 0.5);
}

TEST_F(GoogleFixture, FailuresArePrintedAndLoggedWithoutTheKey) {
  // The error body repeats the key twice, once as a bare word and once after "key=", so hiding
  // only the parameter form would not be enough.
  const std::string body = std::string(R"({"error":{"code":403,"message":"API key )") + kKey +
                           " not valid for key=" + kKey + " " + std::string(250, '.') +
                           R"(","status":"PERMISSION_DENIED"}})";
  // Replies queued for one path are served in order, so the three searches below meet a timeout
  // (0.7 s against 0.5 s), then the 403, then the unreadable body.
  fake.reply("GET", "/customsearch/v1", test::FakeReply{200, "{}", {}, std::chrono::milliseconds(700)});
  answer(body, 403);
  // C3 opens a two-byte UTF-8 character and "(" cannot complete it, so the body is rejected before
  // it is parsed as JSON.
  answer("\xC3(", 200);
  auto source = make();

  std::vector<std::string> printed, logged;
  for (int i = 0; i < 3; ++i) {
    LogCapture lines(kLogger);
    TerminalCapture out(source);
    EXPECT_TRUE(source->search("q").empty());
    // Lines are copied out before the captures end with the iteration. That keeps them in request
    // order, so the indexes below match the queued replies.
    for (const std::string& l : out.lines()) printed.push_back(l);
    for (const std::string& l : lines.lines()) logged.push_back(l);
  }
  auto unreachable = make(kKey, kCx, 0.0, "http://127.0.0.1:1/customsearch/v1");
  {
    LogCapture lines(kLogger);
    TerminalCapture out(unreachable);
    EXPECT_TRUE(unreachable->search("q").empty());
    for (const std::string& l : out.lines()) printed.push_back(l);
    for (const std::string& l : lines.lines()) logged.push_back(l);
  }
  ASSERT_EQ(printed.size(), 4u);
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_EQ(printed[0].rfind("[Google ERROR] Request failed: Operation timed out", 0), 0u) << printed[0];
  EXPECT_EQ(logged[0].rfind("error Google Search request failed: Operation timed out", 0), 0u) << logged[0];
  EXPECT_EQ(printed[1].rfind("[Google ERROR] HTTP 403: Forbidden - {\"error\":{\"code\":403", 0), 0u) << printed[1];
  // The reply body is shown on the terminal only; the log line ends after status and reason.
  EXPECT_EQ(logged[1], "error Google Search HTTP error 403: Forbidden");
  EXPECT_EQ(printed[2].rfind("[Google ERROR] Request failed: ", 0), 0u) << printed[2];
  EXPECT_EQ(printed[3].rfind("[Google ERROR] URL error: ", 0), 0u) << printed[3];
  EXPECT_EQ(logged[3].rfind("error Google Search URL error: ", 0), 0u) << logged[3];
  // Checked over all collected lines, because the key is part of every request URL and could
  // surface in a network error as well as in a quoted body.
  for (const std::string& line : printed) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  for (const std::string& line : logged) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

TEST_F(GoogleFixture, UnreadableItemsDropTheWholeReply) {
  // Each reply is valid JSON with one value of the wrong type, at a different depth from items
  // down to a single title.
  const char* replies[] = {
      R"({"items":{"title":"not a list"}})",
      R"({"items":[{"title":"a","link":"x"},{"title":"b","link":"y"},"third"]})",
      R"({"items":[{"title":"a","pagemap":"none"}]})",
      R"({"items":[{"title":"a","pagemap":{"metatags":["tag"]}}]})",
      R"({"items":[{"title":["a"]}]})",
  };
  auto source = make();
  for (const char* reply : replies) {
    answer(reply);
    LogCapture lines(kLogger);
    TerminalCapture out(source);
    // Mapping is all or nothing: the second reply has two good items before the bad one, and they
    // are not returned either.
    EXPECT_TRUE(source->search("q").empty()) << reply;
    ASSERT_EQ(out.lines().size(), 1u) << reply;
    EXPECT_EQ(out.lines()[0].rfind("[Google ERROR] Parse error: ", 0), 0u) << out.lines()[0];
    ASSERT_EQ(lines.lines().size(), 1u);
    EXPECT_EQ(lines.lines()[0].rfind("error Google Search parse error: ", 0), 0u);
  }
}

TEST(GooglePublicationTime, LenientForms) {
  // Accepted are a space for the T, missing seconds, one-digit months and days, outer spaces, and
  // offsets as Z or without a colon. A fraction is written with six digits, so .25 becomes
  // .250000. Impossible days and hours are refused, not adjusted.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"2024-03-01T10:00:00+01:00", "2024-03-01T10:00:00+01:00"},
      {"2024-03-01T10:00:00Z", "2024-03-01T10:00:00+00:00"},
      {"2024-03-01 10:00", "2024-03-01T10:00:00"},
      {"2024-03-01T10:00:00.25-0530", "2024-03-01T10:00:00.250000-05:30"},
      {"2024-3-1", "2024-03-01T00:00:00"},
      {" 2024-02-29 ", "2024-02-29T00:00:00"},
      {"2023-02-29", std::nullopt},
      {"2024-03-01T25:00", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, iso] : cases) {
    std::optional<DateTime> d = parse_publication_time(text);
    // A refused text gives nullopt on both sides, so accepted and refused cases share one
    // comparison.
    EXPECT_EQ(d ? std::optional<std::string>(d->isoformat()) : std::nullopt, iso) << text;
  }
}

}  // namespace
}  // namespace velmora::sdk::sources
