#include "velmora/sdk/sources/semantic_scholar.h"

#include <gtest/gtest.h>

#include "sdk/sources/sources_test_support.h"
#include "support/http_fake.h"

namespace velmora::sdk::sources {
namespace {

using testing::FakeTime;
using testing::LogCapture;
using testing::one_line_starting;
using testing::ServiceFixture;
using testing::settings;
using testing::TerminalCapture;

constexpr const char* kLogger = "velmora.sdk.sources.semantic_scholar";
// The commas of the field list appear as %2C. The text is spelled out rather than built from
// SEARCH_FIELDS, so a changed field, order or encoding fails the whole-query comparisons below.
const std::string kFieldsEncoded =
    "paperId%2Ctitle%2Cabstract%2Cauthors%2Cyear%2CcitationCount%2CinfluentialCitationCount%2CpublicationDate%2C"
    "journal%2CexternalIds%2CopenAccessPdf%2CfieldsOfStudy%2Cs2FieldsOfStudy";

// Shaped like a paper/search reply: paging members, a full record and a sparse one (null
// abstract, journal and PDF, only a year).
const char* kSearch = R"({"total":1523,"offset":0,"next":2,"data":[
 {"paperId":"649def34f8be52c8b66281af98ae884c09aef38b","externalIds":{"MAG":"2123","DOI":"10.1038/nrn3241","PubMed":"22510930","CorpusId":1},
  "title":"Construction of a brain atlas","abstract":"We built an atlas.","year":2012,"citationCount":453,
  "influentialCitationCount":21,"fieldsOfStudy":["Medicine","Biology"],
  "s2FieldsOfStudy":[{"category":"Medicine","source":"external"},{"category":"Biology","source":"s2-fos-model"},
    {"category":"Computer Science","source":"s2-fos-model"}],
  "publicationDate":"2012-04-18","journal":{"name":"Nature Reviews Neuroscience","volume":"13","pages":"336-349"},
  "openAccessPdf":{"url":"https://example.org/atlas.pdf","status":"GREEN"},
  "authors":[{"authorId":"1741101","name":"A. Author"},{"authorId":null,"name":""},{"authorId":"2","name":"B. Author"}]},
 {"paperId":"abc123","externalIds":{"ArXiv":"2101.00001","CorpusId":2},"title":"Sparse","abstract":null,"year":2020,
  "citationCount":0,"influentialCitationCount":0,"fieldsOfStudy":null,"s2FieldsOfStudy":[],"publicationDate":null,
  "journal":null,"openAccessPdf":null,"authors":[]}]})";

// The base class is constructed first, so the fake and the clock exist when the initializer of
// source calls make. On the way out source goes first, before the clock that its callbacks point
// to.
struct S2Fixture : ServiceFixture {
  std::unique_ptr<SemanticScholarSource> source = make("KEY123");

  // Every source made here talks to the same fake and the same clock, so a test that advances
  // time.now advances it for all of them. The timeout is the exception: it runs in real time.
  std::unique_ptr<SemanticScholarSource> make(std::optional<std::string> key, double rate = 3.0, double timeout = 2.0) {
    return installed(std::make_unique<SemanticScholarSource>(key, rate, settings(fake.base_url(), timeout)));
  }
};

// Traces one full and one sparse record from reply to result, then shows that a search fills the
// cache.
TEST_F(S2Fixture, SearchMapsPapersExactly) {
  fake.reply("GET", "/paper/search", 200, kSearch);
  LogCapture log(kLogger);
  auto results = source->search("brain atlas");
  ASSERT_EQ(fake.count(), 1u);
  // The call names no limit, so limit=10 is the default; the space in the query travels as a plus
  // sign.
  EXPECT_EQ(fake.requests()[0].query, "query=brain+atlas&limit=10&fields=" + kFieldsEncoded);
  EXPECT_EQ(fake.requests()[0].header("x-api-key"), "KEY123");
  EXPECT_EQ(fake.requests()[0].header("Accept"), "application/json");

  ASSERT_EQ(results.size(), 2u);
  const SourceResult& a = results[0];
  EXPECT_EQ(a.title, "Construction of a brain atlas");
  EXPECT_EQ(a.content, "We built an atlas.");
  EXPECT_EQ(a.url, "https://www.semanticscholar.org/paper/649def34f8be52c8b66281af98ae884c09aef38b");
  EXPECT_EQ(a.source, "semantic_scholar");
  // The reply lists three authors, but the one with the empty name is dropped and the order of the
  // others is kept.
  EXPECT_EQ(a.authors, (std::vector<std::string>{"A. Author", "B. Author"}));
  // The full publication date wins over the bare year, which would have given 1 January 2012.
  EXPECT_EQ(a.date->isoformat(), "2012-04-18T00:00:00");
  // Comparing the dumped text pins the order of the keys as well as their values. The two subject
  // lists are merged without repeats: Medicine and Biology stand in both and appear once, and
  // Computer Science, found only in the second, is appended.
  EXPECT_EQ(
      a.metadata.dump(),
      R"({"paper_id":"649def34f8be52c8b66281af98ae884c09aef38b","doi":"10.1038/nrn3241","arxiv_id":"",)"
      R"("pubmed_id":"22510930","journal":"Nature Reviews Neuroscience","citation_count":453,"influential_citations":21,)"
      R"("fields_of_study":["Medicine","Biology","Computer Science"],"open_access_url":"https://example.org/atlas.pdf","year":2012})");
  const SourceResult& b = results[1];
  EXPECT_EQ(b.content, "No abstract available");
  // With a null publication date the year alone gives a date, set to 1 January.
  EXPECT_EQ(b.date->isoformat(), "2020-01-01T00:00:00");
  EXPECT_EQ(b.metadata.dump(),
            R"({"paper_id":"abc123","doi":"","arxiv_id":"2101.00001","pubmed_id":"","journal":"","citation_count":0,)"
            R"("influential_citations":0,"fields_of_study":[],"open_access_url":"","year":2020})");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"info Semantic Scholar search 'brain atlas' returned 2 results"}));
  EXPECT_TRUE(source->fetch("abc123"));  // cached under its paperId
  // The count is still 1, so the fetch was answered from what the search had stored.
  EXPECT_EQ(fake.count(), 1u);
}

TEST_F(S2Fixture, SearchParametersAndOpenAccessFilter) {
  fake.reply("GET", "/paper/search", 200, kSearch);
  // A limit of 250 is cut to 100 in the query. The fake returns both papers whatever the
  // parameters say, so the single result shows that the source also filters the reply itself.
  auto results = source->search(
      "q", 250,
      Options{{"year_range", {2020, 2024}}, {"fields_of_study", {"Medicine", "Biology"}}, {"open_access_only", true}});
  EXPECT_EQ(fake.requests()[0].query, "query=q&limit=100&fields=" + kFieldsEncoded +
                                          "&year=2020-2024&fieldsOfStudy=Medicine%2CBiology&openAccessPdf=");
  ASSERT_EQ(results.size(), 1u);  // the sparse paper has no open-access PDF
  // A paper removed by the filter is not cached either, so filtering comes before storing.
  EXPECT_FALSE(source->get_cached("abc123"));
  fake.reply("GET", "/paper/search", 200, R"({"data":[]})");
  // A limit under the cap goes out unchanged.
  source->search("q", 5);
  EXPECT_EQ(fake.requests()[1].param("limit"), "5");
}

TEST_F(S2Fixture, SpacingDependsOnTheKey) {
  // With a key the given spacing of 10.0 is replaced by 0.5 seconds; without one the given value
  // stands. An empty key counts as no key, which the missing x-api-key header at the end confirms.
  EXPECT_DOUBLE_EQ(make("K", 10.0)->rate_limit, 0.5);
  auto keyless = make("", 3.0);
  EXPECT_DOUBLE_EQ(keyless->rate_limit, 3.0);
  fake.always("GET", "/paper/search", {200, "{}", {}, {}});
  keyless->search("a");
  // The first request goes out without a sleep. One second later the second still owes 3.0 - 1.0 =
  // 2.0 seconds, the only sleep recorded.
  time.now += 1.0;
  keyless->search("b");
  EXPECT_EQ(time.sleeps, (std::vector<double>{2.0}));
  EXPECT_FALSE(fake.requests()[0].header("x-api-key"));
}

// The wait doubles with each 429: 2, 4, then 8 seconds. The last wait is served too, although no
// attempt follows it. Each wait is longer than the 0.5 second spacing of a keyed source, so no
// spacing sleeps are mixed into the list.
TEST_F(S2Fixture, RateLimitedRepliesBackOffThenGiveUp) {
  for (int i = 0; i < 3; ++i) fake.reply("GET", "/paper/search", 429, "{}");
  LogCapture log(kLogger);
  TerminalCapture out(source);
  EXPECT_TRUE(source->search("q").empty());
  EXPECT_EQ(out.lines(), (std::vector<std::string>{
                             "[SemanticScholar] Rate limited (429), waiting 2s (attempt 1/3)",
                             "[SemanticScholar] Rate limited (429), waiting 4s (attempt 2/3)",
                             "[SemanticScholar] Rate limited (429), waiting 8s (attempt 3/3)",
                             "[SemanticScholar ERROR] Max retries (3) exceeded",
                         }));
  EXPECT_EQ(time.sleeps, (std::vector<double>{2.0, 4.0, 8.0}));
  EXPECT_TRUE(log.lines().empty());  // neither logged nor the search's info line
  EXPECT_EQ(fake.count(), 3u);
}

// A retry that succeeds ends the loop: the caller gets both papers, and the single wait is the
// only thing printed.
TEST_F(S2Fixture, OneRateLimitThenSuccess) {
  fake.reply("GET", "/paper/search", 429, "{}");
  fake.reply("GET", "/paper/search", 200, kSearch);
  TerminalCapture out(source);
  EXPECT_EQ(source->search("q").size(), 2u);
  EXPECT_EQ(out.lines(), (std::vector<std::string>{"[SemanticScholar] Rate limited (429), waiting 2s (attempt 1/3)"}));
}

// Unlike a 429, these failures are not retried: another HTTP status, a body that is not JSON, and
// a timeout each yield an empty result, one printed line and one logged line.
TEST_F(S2Fixture, OtherFailuresEndAfterOneAttempt) {
  struct Case {
    test::FakeReply reply;
    std::string printed;
    std::string logged;
  };
  // The last two texts are only prefixes, because what follows comes from the JSON parser or the
  // transport.
  const std::vector<Case> cases = {
      {{404, "{}", {}, {}},
       "[SemanticScholar ERROR] HTTP 404: Not Found",
       "error Semantic Scholar HTTP error 404: Not Found"},
      {{500, "{}", {}, {}},
       "[SemanticScholar ERROR] HTTP 500: Internal Server Error",
       "error Semantic Scholar HTTP error 500: Internal Server Error"},
      {{200, "not json", {}, {}},
       "[SemanticScholar ERROR] Request failed: ",
       "error Semantic Scholar request failed: "},
      {{200, "{}", {}, std::chrono::milliseconds(1200)},
       "[SemanticScholar ERROR] Request failed: ",
       "error Semantic Scholar request failed: "},
  };
  for (const Case& c : cases) {
    // The request list is emptied for each case so that the final count of 1 speaks for that case
    // alone.
    fake.clear_requests();
    fake.reply("GET", "/paper/search", c.reply);
    // The 0.4 second timeout is shorter than the 1200 ms delay of the last reply, so that case
    // times out in real time while the others answer at once.
    auto s = make("KEY123", 3.0, 0.4);
    LogCapture log(kLogger);
    TerminalCapture out(s);
    EXPECT_TRUE(s->search("q").empty());
    ASSERT_TRUE(one_line_starting(out.lines(), c.printed));
    ASSERT_TRUE(one_line_starting(log.lines(), c.logged));
    EXPECT_EQ(fake.count(), 1u);
  }
}

// Needs no fixture, since nothing is expected to listen on port 1 and the connection fails. The
// second call allows 0 attempts: it prints the give-up line without a second URL error, so the
// loop body never ran.
TEST(S2Unreachable, UrlErrorAndNoAttemptsAtAll) {
  SemanticScholarSource source(std::nullopt, 3.0, settings("http://127.0.0.1:1", 1.0));
  TerminalCapture out(source);
  EXPECT_FALSE(source._make_request("paper/x"));
  EXPECT_FALSE(source._make_request("paper/x", {}, "GET", 0));
  auto printed = out.lines();
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed[0].rfind("[SemanticScholar ERROR] URL error: ", 0), 0u) << printed[0];
  EXPECT_EQ(printed[1], "[SemanticScholar ERROR] Max retries (0) exceeded");
}

TEST_F(S2Fixture, ReplyShapes) {
  LogCapture log(kLogger);
  // An empty object is treated like no reply at all and leaves no info line, whereas an object
  // with members but no data counts as a search with 0 results and is logged.
  fake.reply("GET", "/paper/search", 200, "{}");
  EXPECT_TRUE(source->search("q").empty());
  EXPECT_TRUE(log.lines().empty());
  fake.reply("GET", "/paper/search", 200, R"({"total":0})");
  EXPECT_TRUE(source->search("q").empty());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"info Semantic Scholar search 'q' returned 0 results"}));
  fake.reply("GET", "/paper/search", 200, R"({"data":{"x":1}})");
  // A data member of the wrong type is not turned into an empty result: the exception reaches the
  // caller, unlike the HTTP failures above.
  EXPECT_THROW(source->search("q"), std::runtime_error);
  // The middle record fails on its null externalIds and is skipped without stopping the others, so
  // three records give two results. Both of those lack an id and share the cache key "", where the
  // later one replaces the earlier.
  fake.reply("GET", "/paper/search", 200,
             R"({"data":[{"title":"no id 1"},{"paperId":"p","externalIds":null},{"title":"no id 2"}]})");
  auto results = source->search("q");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(source->get_cached("")->title, "no id 2");
}

TEST_F(S2Fixture, PaperRecordEdgeCases) {
  struct Case {
    std::string paper;
    // No value here means that the result has no title, which is what an explicit null gives; a
    // missing title member gives the placeholder text instead.
    std::optional<std::string> title;
    std::string content;
    std::optional<std::string> date;
  };
  // An impossible date such as 2021-02-30 leaves the result undated and does not fall back on the
  // year, while an empty date string does fall back. Years of 0 and null count as absent, and a
  // year given as a string is accepted.
  const std::vector<Case> cases = {
      {R"({"paperId":"p1"})", "Unknown Title", "No abstract available", std::nullopt},
      {R"({"title":null,"abstract":""})", std::nullopt, "No abstract available", std::nullopt},
      {R"({"publicationDate":"2021-02-30","year":2021})", "Unknown Title", "No abstract available", std::nullopt},
      {R"({"publicationDate":"","year":2019})", "Unknown Title", "No abstract available", "2019-01-01T00:00:00"},
      {R"({"year":0})", "Unknown Title", "No abstract available", std::nullopt},
      {R"({"year":null})", "Unknown Title", "No abstract available", std::nullopt},
      {R"({"year":"2018"})", "Unknown Title", "No abstract available", "2018-01-01T00:00:00"},
  };
  for (const Case& c : cases) {
    auto r = source->_parse_paper(Json::parse(c.paper));
    ASSERT_TRUE(r) << c.paper;
    EXPECT_EQ(r->title, c.title) << c.paper;
    EXPECT_EQ(r->content, c.content) << c.paper;
    // The date is turned into an optional string first, so a missing date and a wrong one are
    // compared in the same way.
    EXPECT_EQ(r->date ? std::optional<std::string>(r->date->isoformat()) : std::nullopt, c.date) << c.paper;
  }
  auto only_id = source->_parse_paper(Json::parse(R"({"paperId":"p1"})"));
  EXPECT_EQ(only_id->url, "https://www.semanticscholar.org/paper/p1");
  // Every metadata key is present even when the record has nothing for it: texts are empty, counts
  // are 0 and the year is null.
  EXPECT_EQ(only_id->metadata.dump(),
            R"({"paper_id":"p1","doi":"","arxiv_id":"","pubmed_id":"","journal":"","citation_count":0,)"
            R"("influential_citations":0,"fields_of_study":[],"open_access_url":"","year":null})");
  EXPECT_EQ(source->_parse_paper(Json::object())->url, "https://www.semanticscholar.org/paper/");
  // Medicine stands in both lists and is kept once. The bare string among the s2 entries does not
  // spoil the record, and Biology also appears once.
  auto fields = source->_parse_paper(Json::parse(
      R"({"fieldsOfStudy":["Medicine"],"s2FieldsOfStudy":[{"category":"Medicine"},"Biology",{"category":"Biology"}],"journal":null})"));
  EXPECT_EQ(fields->metadata["fields_of_study"], Json::parse(R"(["Medicine","Biology"])"));
  EXPECT_EQ(fields->metadata["journal"], "");

  // A member of the wrong type rejects the whole record with one error line. Null is refused for
  // externalIds and authors, although it is accepted for journal.
  for (const char* bad : {R"({"externalIds":null})", R"({"authors":null})", R"({"authors":["x"]})",
                          R"({"publicationDate":20200101})", "[]"}) {
    // A new capture for each record keeps the count of one line per record.
    LogCapture log(kLogger);
    EXPECT_FALSE(source->_parse_paper(Json::parse(bad))) << bad;
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("error Error parsing Semantic Scholar paper: ", 0), 0u);
  }
}

// The standing paths show the mapping: a bare DOI gains the prefix DOI:, seven digits gain PMID:,
// and six digits are sent as they are.
TEST_F(S2Fixture, FetchNormalisesTheIdentifier) {
  const std::string paper = R"({"paperId":"x1","title":"Fetched"})";
  fake.always("GET", "/paper/DOI:10.1038/nrn3241", {200, paper, {}, {}});
  fake.always("GET", "/paper/PMID:1234567", {200, paper, {}, {}});
  fake.always("GET", "/paper/123456", {200, paper, {}, {}});

  EXPECT_EQ(source->fetch("10.1038/nrn3241")->title, "Fetched");
  EXPECT_EQ(fake.requests()[0].param("fields"), SemanticScholarSource::SEARCH_FIELDS);
  EXPECT_TRUE(source->fetch("10.1038/nrn3241"));
  // Repeating the bare DOI sends a second request, while the prefixed spelling just below is
  // answered without one, so the count stays at 2.
  EXPECT_EQ(fake.count(), 2u);
  EXPECT_TRUE(source->fetch("DOI:10.1038/nrn3241"));
  EXPECT_EQ(fake.count(), 2u);
  EXPECT_TRUE(source->fetch("1234567"));
  EXPECT_TRUE(source->fetch("123456"));
  EXPECT_EQ(fake.requests().back().path, "/paper/123456");

  fake.reply("GET", "/paper/missing", 404, R"({"error":"Paper not found"})");
  TerminalCapture out(source);
  EXPECT_FALSE(source->fetch("missing"));
  const std::size_t before = fake.count();
  // An identifier that would add a query or climb out of the paper path is refused before anything
  // is sent. The three printed lines are the 404 and then one for each refusal.
  EXPECT_FALSE(source->fetch("x?fields=all"));
  EXPECT_FALSE(source->fetch("../author/1"));
  EXPECT_EQ(fake.count(), before);
  auto printed = out.lines();
  ASSERT_EQ(printed.size(), 3u);
  EXPECT_EQ(printed[1].rfind("[SemanticScholar ERROR] Request failed: refused identifier", 0), 0u) << printed[1];
}

TEST_F(S2Fixture, CitationsReferencesAndAuthors) {
  // Of the four entries only the first has a usable paper; a null, an empty and a missing
  // citingPaper are skipped.
  fake.reply(
      "GET", "/paper/p1/citations", 200,
      R"({"offset":0,"data":[{"citingPaper":{"paperId":"c1","title":"Citing","year":2021}},{"citingPaper":null},{"citingPaper":{}},{}]})");
  auto citing = source->get_citations("p1", 250);
  ASSERT_EQ(citing.size(), 1u);
  EXPECT_EQ(citing[0].date->isoformat(), "2021-01-01T00:00:00");
  EXPECT_EQ(fake.requests()[0].query, "fields=paperId%2Ctitle%2Cabstract%2Cauthors%2Cyear%2CcitationCount&limit=100");
  // Papers reached through citations are not cached, unlike those found by a search.
  EXPECT_FALSE(source->get_cached("c1"));

  fake.reply("GET", "/paper/p1/references", 200, R"({"data":[{"citedPaper":{"paperId":"r1"}}]})");
  EXPECT_EQ(source->get_references("p1").size(), 1u);
  EXPECT_EQ(fake.requests()[1].param("limit"), "10");

  // The author is found: their papers.
  fake.reply("GET", "/author/search", 200,
             R"({"total":1,"offset":0,"data":[{"authorId":"1741101","name":"Jane Doe"}]})");
  fake.reply("GET", "/author/1741101/papers", 200, R"({"data":[{"paperId":"a1"},{"paperId":"a2"}]})");
  // Takes two requests: one looks up a single author, the next asks for the papers under that id
  // with the caller's limit of 5.
  EXPECT_EQ(source->search_by_author("Jane Doe", 5).size(), 2u);
  auto author_search = fake.requests("GET", "/author/search");
  EXPECT_EQ(author_search[0].query, "query=Jane+Doe&limit=1&fields=authorId%2Cname");
  EXPECT_EQ(fake.requests("GET", "/author/1741101/papers")[0].param("limit"), "5");

  // Nobody found: the text search for the author.
  fake.reply("GET", "/author/search", 200, R"({"total":0,"offset":0,"data":[]})");
  // The fallback puts the name in quotes behind author: and passes the caller's limit of 7 on.
  fake.reply("GET", "/paper/search", 200, kSearch);
  EXPECT_EQ(source->search_by_author("Nobody Known", 7).size(), 2u);
  auto text_search = fake.requests("GET", "/paper/search");
  EXPECT_EQ(text_search[0].param("query"), "author:\"Nobody Known\"");
  EXPECT_EQ(text_search[0].param("limit"), "7");

  // A hit without an id, or with an id that would leave the author's path: nothing more is sent.
  const std::size_t before = fake.count();
  fake.reply("GET", "/author/search", 200, R"({"data":[{"name":"No Id"}]})");
  EXPECT_TRUE(source->search_by_author("No Id").empty());
  fake.reply("GET", "/author/search", 200, R"({"data":[{"authorId":"../../paper/x"}]})");
  TerminalCapture out(source);
  EXPECT_TRUE(source->search_by_author("Odd").empty());
  // Two author searches account for the two requests, so a hit without a usable id does not lead
  // to the text search that an empty list leads to. The terminal was attached after the first of
  // them, so its one line belongs to the second.
  EXPECT_EQ(fake.count(), before + 2);
  EXPECT_EQ(out.lines().size(), 1u);
  EXPECT_TRUE(source->is_available());
}

}  // namespace
}  // namespace velmora::sdk::sources
