/*
 * Checks a source that looks up scholarly works with GET requests and maps the JSON of a work to a
 * record. Most tests script replies on the fake server and compare the query string, the records,
 * the cache and the log; the mapping cases call _parse_work directly and need no request. Search
 * and fetch store what they return, while the related lookups do not. Failed requests end in an
 * empty result and a log line, but a reply whose outer shape is wrong makes the call throw.
 */
#include "velmora/sdk/sources/openalex.h"

#include <gtest/gtest.h>

#include "platform/time.h"
#include "sdk/sources/sources_test_support.h"
#include "support/http_fake.h"

namespace velmora::sdk::sources {
namespace {

using testing::FakeTime;
using testing::LogCapture;
using testing::one_line_starting;
using testing::ServiceFixture;
using testing::settings;

constexpr const char* kLogger = "velmora.sdk.sources.openalex";

// Shaped like a works reply: meta, a full work (inverted-index abstract with a repeated word,
// several authors, seven concepts of which one lacks a name) and a sparse one (null title, DOI
// and location, a date without its day).
const char* kWorks = R"({"meta":{"count":2,"db_response_time_ms":31,"page":1,"per_page":10,"groups_count":null},
"results":[
 {"id":"https://openalex.org/W2741809807","doi":"https://doi.org/10.7717/peerj.4375",
  "title":"The state of OA","display_name":"The state of OA","publication_year":2018,
  "publication_date":"2018-02-13","type":"article",
  "primary_location":{"is_oa":true,"landing_page_url":"https://doi.org/10.7717/peerj.4375","pdf_url":null,
    "source":{"id":"https://openalex.org/S1983995261","display_name":"PeerJ","issn_l":"2167-8359","type":"journal"},
    "license":"cc-by","version":"publishedVersion"},
  "open_access":{"is_oa":true,"oa_status":"gold","oa_url":"https://peerj.com/articles/4375.pdf","any_repository_has_fulltext":true},
  "authorships":[
    {"author_position":"first","author":{"id":"https://openalex.org/A5023888391","display_name":"Heather Piwowar","orcid":null},"institutions":[]},
    {"author_position":"middle","author":{"id":"https://openalex.org/A1","display_name":""},"institutions":[]},
    {"author_position":"last","author":{"id":"https://openalex.org/A5","display_name":"Stefanie Haustein"},"institutions":[]}],
  "cited_by_count":1025,
  "concepts":[{"id":"https://openalex.org/C1","display_name":"Citation","level":2,"score":0.66},
    {"id":"https://openalex.org/C2","level":1,"score":0.5},
    {"id":"https://openalex.org/C3","display_name":"Open access","level":2,"score":0.4},
    {"id":"https://openalex.org/C4","display_name":"Library science","level":1,"score":0.3},
    {"id":"https://openalex.org/C5","display_name":"Computer science","level":0,"score":0.2},
    {"id":"https://openalex.org/C6","display_name":"Sixth","level":0,"score":0.1},
    {"id":"https://openalex.org/C7","display_name":"Seventh","level":0,"score":0.1}],
  "abstract_inverted_index":{"Despite":[0],"growing":[1],"interest":[2],"in":[3,6],"Open":[4],"Access,":[5],"OA":[7]}},
 {"id":"https://openalex.org/W3","doi":null,"title":null,"publication_year":2021,"publication_date":"2021-07",
  "type":"book-chapter","primary_location":null,"open_access":{"is_oa":false,"oa_url":null},
  "authorships":[],"cited_by_count":0,"concepts":[],"abstract_inverted_index":null}
],"group_by":[]})";

struct OpenAlexFixture : ServiceFixture {
  // The initializer calls make, which reads the address of the fake server. This works because the
  // base class, which holds the server, is constructed before this member.
  std::unique_ptr<OpenAlexSource> source = make();

  // The address given here ends up in the mailto parameter; without one the parameter is left out.
  std::unique_ptr<OpenAlexSource> make(std::optional<std::string> email = std::nullopt) {
    return installed(std::make_unique<OpenAlexSource>(email, 0.1, settings(fake.base_url(), 0.5)));
  }
  // Goes straight to the mapping, so a case needs neither a queued reply nor a request.
  std::optional<SourceResult> parse(const std::string& work) { return source->_parse_work(Json::parse(work)); }
};

TEST_F(OpenAlexFixture, SearchMapsWorksExactly) {
  // One reply is queued for the whole test, so the fetch at its end has to be served from the
  // cache.
  fake.reply("GET", "/works", 200, kWorks);
  LogCapture log(kLogger);
  auto results = source->search("machine learning healthcare");
  ASSERT_EQ(fake.count(), 1u);
  // Without options the source asks for 10 records sorted by relevance. The query is form-encoded:
  // spaces become plus signs and the colon becomes %3A.
  EXPECT_EQ(fake.requests()[0].query, "search=machine+learning+healthcare&per_page=10&sort=relevance_score%3Adesc");
  EXPECT_EQ(fake.requests()[0].header("Accept"), "application/json");

  ASSERT_EQ(results.size(), 2u);
  const SourceResult& a = results[0];
  EXPECT_EQ(a.title, "The state of OA");
  // The index maps a word to its positions. "in" holds 3 and 6 and so appears twice, once before
  // "Open" at 4 and once before "OA" at 7.
  EXPECT_EQ(a.content, "Despite growing interest in Open Access, in OA");
  EXPECT_EQ(a.url, "https://doi.org/10.7717/peerj.4375");
  EXPECT_EQ(a.source, "openalex");
  // The middle author has an empty name and is dropped rather than listed as an empty string.
  EXPECT_EQ(a.authors, (std::vector<std::string>{"Heather Piwowar", "Stefanie Haustein"}));
  EXPECT_EQ(a.date->isoformat(), "2018-02-13T00:00:00");
  // The DOI loses its address prefix here, though the url keeps it. Concepts are cut to the first
  // five entries before the nameless one is dropped, so four remain and "Sixth" does not move up.
  EXPECT_EQ(
      a.metadata.dump(),
      R"({"openalex_id":"https://openalex.org/W2741809807","doi":"10.7717/peerj.4375","journal":"PeerJ",)"
      R"("cited_by_count":1025,"is_open_access":true,"open_access_url":"https://peerj.com/articles/4375.pdf",)"
      R"("concepts":["Citation","Open access","Library science","Computer science"],"type":"article","publication_year":2018})");

  const SourceResult& b = results[1];
  EXPECT_EQ(b.title, "Unknown Title");
  EXPECT_EQ(b.content, "No abstract available");
  // Without a DOI the url is the work's own id.
  EXPECT_EQ(b.url, "https://openalex.org/W3");
  EXPECT_EQ(b.date->isoformat(), "2021-01-01T00:00:00");  // a date without its day falls back to the year
  // A DOI sent as null stays null, whereas a missing one becomes an empty string, as the test of
  // the empty work shows. The null location gives an empty journal name.
  EXPECT_EQ(
      b.metadata.dump(),
      R"({"openalex_id":"https://openalex.org/W3","doi":null,"journal":"","cited_by_count":0,"is_open_access":false,)"
      R"("open_access_url":null,"concepts":[],"type":"book-chapter","publication_year":2021})");

  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"info OpenAlex search 'machine learning healthcare' returned 2 results"}));
  // Cached under the id as sent: fetching by the full address sends nothing.
  EXPECT_EQ(source->fetch("https://openalex.org/W3")->url, "https://openalex.org/W3");
  // Still the single request of the search above.
  EXPECT_EQ(fake.count(), 1u);
}

// References are decoded once and the result stays plain text. Markup is kept whether it was
// written out or came from a reference, and the bare ampersands in "R&D" and "AT&T" are left
// alone.
TEST_F(OpenAlexFixture, TitlesHaveTheirCharacterReferencesDecoded) {
  // Titles as the service hands them over from publishers' metadata.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Gut microbiota &amp; the brain", "Gut microbiota & the brain"},
      {"Effects of CO&lt;sub&gt;2&lt;/sub&gt; on &#946;-cells &ndash; a review &#x2014; part II",
       "Effects of CO<sub>2</sub> on \u03b2-cells \u2013 a review \u2014 part II"},
      {"R&D in AT&T labs", "R&D in AT&T labs"},
      {"A &lt;/title&gt; tag</title><script>x</script> &amp; more", "A </title> tag</title><script>x</script> & more"},
      {"No references at all <i>kept</i>", "No references at all <i>kept</i>"},
  };
  for (const auto& [title, expected] : cases) {
    // Building the work as a value and dumping it leaves the escaping of the title to the JSON
    // library.
    Json work = {{"id", "https://openalex.org/W9"}, {"title", title}};
    std::optional<SourceResult> r = parse(work.dump());
    ASSERT_TRUE(r) << title;
    EXPECT_EQ(r->title, expected) << title;
  }
}

// The expected strings are whole queries, so the order of the parameters is checked along with
// their values.
TEST_F(OpenAlexFixture, SearchParameters) {
  struct Case {
    std::optional<int> max_results;
    Options options;
    std::optional<std::string> email;
    std::string query;
  };
  // The first case joins its filters with commas (%2C) in one parameter and shows that the
  // concepts option adds nothing. In the second, 500 is cut to 200 and an empty type makes no
  // filter. In the third, an empty email address sends no mailto.
  const std::vector<Case> cases = {
      {std::nullopt,
       Options{
           {"year_range", {2020, 2023}}, {"open_access_only", true}, {"type", "journal-article"}, {"concepts", "x"}},
       std::nullopt,
       "search=q&per_page=10&sort=relevance_score%3Adesc&filter=publication_year%3A2020-2023%2Copen_access.is_oa%3Atrue%2Ctype%3Ajournal-article"},
      {500, Options{{"sort_by", "cited_by_count"}, {"type", ""}}, "me@lab.org",
       "search=q&per_page=200&sort=cited_by_count%3Adesc&mailto=me%40lab.org"},
      {3, Options{{"sort_by", "publication_date"}}, "", "search=q&per_page=3&sort=publication_date%3Adesc"},
  };
  for (const Case& c : cases) {
    // Requests pile up on the server over the loop; clearing them makes index 0 the request of
    // this case.
    fake.clear_requests();
    fake.reply("GET", "/works", 200, R"({"results":[]})");
    // The email address belongs to the object rather than to the search, so a case builds its own
    // source.
    make(c.email)->search("q", c.max_results, c.options);
    ASSERT_EQ(fake.count(), 1u);
    EXPECT_EQ(fake.requests()[0].query, c.query);
  }
}

TEST_F(OpenAlexFixture, SearchKeepsAtMostMaxResultsRecords) {
  Json reply = {{"results", Json::array()}};
  // The reply holds 25 works, W0 to W24, although 3 are asked for, so the source has to cut the
  // list itself.
  for (int i = 0; i < 25; ++i) reply["results"].push_back({{"id", "https://openalex.org/W" + std::to_string(i)}});
  fake.reply("GET", "/works", 200, reply.dump());
  auto results = source->search("q", 3);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[2].url, "https://openalex.org/W2");
  // W3 is the first work beyond the limit. Its absence from the cache shows that surplus works are
  // not stored either.
  EXPECT_FALSE(source->get_cached("https://openalex.org/W3"));
}

TEST_F(OpenAlexFixture, FailuresAreLoggedOnlyAndNotRetried) {
  struct Case {
    test::FakeReply reply;
    std::string logged;
  };
  // The last two cases share a prefix because the rest of the line names the cause: a body that is
  // no JSON, or a reply held back 1200 ms against the limit of 0.5 seconds set in make.
  const std::vector<Case> cases = {
      {{429, "{}", {}, {}}, "error OpenAlex HTTP error 429: Too Many Requests"},
      {{503, "down", {}, {}}, "error OpenAlex HTTP error 503: Service Unavailable"},
      {{200, "<html>not json</html>", {}, {}}, "error OpenAlex request failed: "},
      {{200, "{}", {}, std::chrono::milliseconds(1200)}, "error OpenAlex request failed: "},
  };
  for (const Case& c : cases) {
    fake.clear_requests();
    fake.reply("GET", "/works", c.reply);
    // A new capture for every case keeps the lines of earlier cases out of the check for exactly
    // one line.
    LogCapture log(kLogger);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(source->search("q").empty());
    // Standard output stays empty: this source reports a failure in the log alone.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(one_line_starting(log.lines(), c.logged));
    // One request per case proves that neither a busy service nor a time-out is asked again.
    EXPECT_EQ(fake.count(), 1u);
  }
}

TEST_F(OpenAlexFixture, ReplyShapes) {
  LogCapture log(kLogger);
  // An empty object gives nothing and logs nothing, while an object that merely lacks results, as
  // in the next step, counts as a search with 0 hits and is logged as one.
  fake.reply("GET", "/works", 200, "{}");
  EXPECT_TRUE(source->search("q").empty());
  EXPECT_TRUE(log.lines().empty());
  fake.reply("GET", "/works", 200, R"({"meta":{}})");
  EXPECT_TRUE(source->search("q").empty());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"info OpenAlex search 'q' returned 0 results"}));
  // A list in place of the reply object, or an object in place of the results list, is not turned
  // into an empty result: the exception reaches the caller.
  fake.reply("GET", "/works", 200, "[1]");
  EXPECT_THROW(source->search("q"), std::runtime_error);
  fake.reply("GET", "/works", 200, R"({"results":{"a":1}})");
  EXPECT_THROW(source->search("q"), std::runtime_error);
}

// Works with members missing, empty or malformed still give a record, with substitutes for what is
// lacking.
TEST_F(OpenAlexFixture, WorkRecordEdgeCases) {
  struct Case {
    std::string work;
    std::string title;
    std::string content;
    std::string url;
    // No value means that the record must have no date, which the comparison below checks as well.
    std::optional<std::string> date;
  };
  // In the second case the positions 0 to 3 read a, c, b, a; two words at one position are both
  // kept, and positions given as text lose the abstract. The year serves as a date only when a
  // publication_date is present but unusable: "2021-02-30" with the year "2021" gives 1 January,
  // the year alone gives none. A DOI written as an address becomes the url, a bare one does not.
  const std::vector<Case> cases = {
      {R"({"id":"W1","title":""})", "Unknown Title", "No abstract available", "https://openalex.org/W1", std::nullopt},
      {R"({"abstract_inverted_index":{"b":[2],"a":[0,3],"c":[1]}})", "Unknown Title", "a c b a",
       "https://openalex.org/", std::nullopt},
      {R"({"abstract_inverted_index":{"x":[0],"y":[0]}})", "Unknown Title", "x y", "https://openalex.org/",
       std::nullopt},
      {R"({"abstract_inverted_index":{"x":["0"]}})", "Unknown Title", "No abstract available", "https://openalex.org/",
       std::nullopt},
      {R"({"abstract_inverted_index":{}})", "Unknown Title", "No abstract available", "https://openalex.org/",
       std::nullopt},
      {R"({"publication_date":"2021-07-15"})", "Unknown Title", "No abstract available", "https://openalex.org/",
       "2021-07-15T00:00:00"},
      {R"({"publication_date":"2021-07"})", "Unknown Title", "No abstract available", "https://openalex.org/",
       std::nullopt},
      {R"({"publication_date":"2021-02-30","publication_year":"2021"})", "Unknown Title", "No abstract available",
       "https://openalex.org/", "2021-01-01T00:00:00"},
      {R"({"publication_year":2021})", "Unknown Title", "No abstract available", "https://openalex.org/", std::nullopt},
      {R"({"id":"https://openalex.org/W7"})", "Unknown Title", "No abstract available", "https://openalex.org/W7",
       std::nullopt},
      {R"({"id":"https://openalex.org/W9","doi":"10.1/x"})", "Unknown Title", "No abstract available",
       "https://openalex.org/W9", std::nullopt},
      {R"({"doi":"https://doi.org/10.1/x"})", "Unknown Title", "No abstract available", "https://doi.org/10.1/x",
       std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<SourceResult> r = parse(c.work);
    ASSERT_TRUE(r) << c.work;
    EXPECT_EQ(r->title, c.title) << c.work;
    EXPECT_EQ(r->content, c.content) << c.work;
    EXPECT_EQ(r->url, c.url) << c.work;
    // The date is compared as optional text, so that a missing date and an unexpected one both
    // show up as a difference.
    EXPECT_EQ(r->date ? std::optional<std::string>(r->date->isoformat()) : std::nullopt, c.date) << c.work;
  }
  // Both spellings of a DOI are stored in the same bare form.
  EXPECT_EQ(parse(R"({"doi":"https://doi.org/10.1/x"})")->metadata["doi"], "10.1/x");
  EXPECT_EQ(parse(R"({"doi":"10.1/x"})")->metadata["doi"], "10.1/x");

  std::optional<SourceResult> empty = parse("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->authors.empty());
  // Missing members become empty strings, zero, false or empty lists; only the year is null.
  EXPECT_EQ(empty->metadata.dump(),
            R"({"openalex_id":"","doi":"","journal":"","cited_by_count":0,"is_open_access":false,)"
            R"("open_access_url":"","concepts":[],"type":"","publication_year":null})");
}

TEST_F(OpenAlexFixture, UnmappableWorksAreLeftOutWithOneLine) {
  // A member of the wrong type costs the whole work. The null authorships here are an error,
  // although missing ones give an empty list of authors.
  for (const char* work : {R"({"authorships":[{"author":null}]})", R"({"authorships":null})", R"({"concepts":null})",
                           R"({"publication_date":20210101})", R"({"doi":5})", "[]"}) {
    LogCapture log(kLogger);
    EXPECT_FALSE(parse(work)) << work;
    ASSERT_EQ(log.lines().size(), 1u) << work;
    EXPECT_EQ(log.lines()[0].rfind("error Error parsing OpenAlex work: ", 0), 0u) << log.lines()[0];
  }
  // One unusable work must not spoil the rest of the reply: "A" is dropped and not cached, "B"
  // comes through.
  fake.reply("GET", "/works", 200, R"({"results":[{"id":"A","authorships":[{"author":null}]},{"id":"B"}]})");
  auto results = source->search("q");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].metadata["openalex_id"], "B");
  EXPECT_FALSE(source->get_cached("A"));
}

// The replies are registered with always because a path may be asked for more than once; the count
// of requests then tells a cache hit from a new request.
TEST_F(OpenAlexFixture, FetchNormalisesAndCaches) {
  fake.always("GET", "/works/https://doi.org/10.1234/abc",
              {200, R"({"id":"https://openalex.org/W5","title":"By DOI"})", {}, {}});
  fake.always("GET", "/works/W2741809807",
              {200, R"({"id":"https://openalex.org/W2741809807","title":"By id"})", {}, {}});
  fake.always("GET", "/works/https://doi.org/w123", {200, "{}", {}, {}});

  // A bare DOI is completed to its full address, which goes into the path behind /works/.
  EXPECT_EQ(source->fetch("10.1234/abc")->title, "By DOI");
  // The record is stored under the completed address, not under the text passed in.
  EXPECT_TRUE(source->get_cached("https://doi.org/10.1234/abc"));
  EXPECT_EQ(source->fetch("10.1234/abc")->title, "By DOI");  // looked up as passed: asks again
  EXPECT_EQ(fake.count(), 2u);
  // This spelling equals the stored key, so the count stays at 2.
  EXPECT_EQ(source->fetch("https://doi.org/10.1234/abc")->title, "By DOI");
  EXPECT_EQ(fake.count(), 2u);
  EXPECT_EQ(source->fetch("W2741809807")->title, "By id");
  // An empty reply is caught before the mapping, which would otherwise make a record of
  // placeholders out of it.
  EXPECT_FALSE(source->fetch("w123"));  // taken for a DOI; an empty reply is nothing
  EXPECT_EQ(fake.requests().back().path, "/works/https://doi.org/w123");

  LogCapture log(kLogger);
  const std::size_t before = fake.count();
  // A question mark, a hash, dot segments or a space would change the request's path, so such ids
  // are refused before anything is sent, with one log line each.
  for (const char* bad : {"W1?api_key=x", "W1#frag", "https://doi.org/../../admin", "10.1/a b"})
    EXPECT_FALSE(source->fetch(bad)) << bad;
  EXPECT_EQ(fake.count(), before);
  EXPECT_EQ(log.lines().size(), 4u);
}

TEST_F(OpenAlexFixture, Lookups) {
  fake.reply("GET", "/works", 200, kWorks);
  auto cited = source->get_cited_by("https://openalex.org/W123", 500);
  EXPECT_EQ(cited.size(), 2u);
  // The id is shortened to W123 for the filter, and the limit of 500 is cut to 200 as in a search.
  EXPECT_EQ(fake.requests()[0].query, "filter=cites%3AW123&per_page=200&sort=cited_by_count%3Adesc");
  EXPECT_FALSE(source->get_cached("https://openalex.org/W3"));  // lookups cache nothing

  // No concept matches: exactly the free-text search.
  fake.clear_requests();
  // A concept search takes two requests, first for the concept and then for the works, so a reply
  // is queued for both.
  fake.reply("GET", "/concepts", 200, R"({"meta":{"count":0},"results":[]})");
  fake.reply("GET", "/works", 200, kWorks);
  EXPECT_EQ(source->search_by_concept("zzzq", 4).size(), 2u);
  EXPECT_EQ(fake.requests()[0].query, "search=zzzq");
  EXPECT_EQ(fake.requests()[1].query, "search=zzzq&per_page=4&sort=relevance_score%3Adesc");

  fake.clear_requests();
  // When a concept matches, its id goes into the filter as the full address, percent-encoded, and
  // the works are sorted by citations rather than relevance.
  fake.reply("GET", "/concepts", 200,
             R"({"results":[{"id":"https://openalex.org/C71924100","display_name":"Medicine"}]})");
  fake.reply("GET", "/works", 200, "{}");
  EXPECT_TRUE(source->search_by_concept("medicine").empty());
  EXPECT_EQ(fake.requests()[1].query,
            "filter=concepts.id%3Ahttps%3A%2F%2Fopenalex.org%2FC71924100&per_page=10&sort=cited_by_count%3Adesc");

  // An entry that is no object throws, as a misshapen reply does in a search.
  fake.reply("GET", "/concepts", 200, R"({"results":["not a map"]})");
  EXPECT_THROW(source->search_by_concept("x"), std::runtime_error);

  fake.clear_requests();
  // Fixes the clock at noon on 31 March 2024, local time. Years in a tm count from 1900 and months
  // from 0, so 2 means March; an isdst of -1 lets mktime work out daylight saving time.
  platform::time::set_clock([] {
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 31;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return platform::time::TimePoint(std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::from_time_t(std::mktime(&tm)).time_since_epoch()));
  });
  fake.reply("GET", "/works", 200, R"({"results":[]})");
  source->get_trending();
  // The real clock is put back before the results are checked, so a failing check cannot leave the
  // fixed one behind.
  platform::time::reset_clock();
  // The expected window covers 1 to 31 March, both ends 30 days apart. It is read with param, so
  // the filter appears decoded.
  EXPECT_EQ(fake.requests()[0].param("filter"), "from_publication_date:2024-03-01,to_publication_date:2024-03-31");
  EXPECT_TRUE(source->is_available());
}

}  // namespace
}  // namespace velmora::sdk::sources
