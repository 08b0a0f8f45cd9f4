/*
 * Runs the bioRxiv and medRxiv sources against canned details replies. A search requests one
 * window of dates, maps its records, caches them by DOI and filters them by word locally; fetch
 * answers from that cache or asks for a single paper. BioRxivFixture holds the clock at noon on 31
 * March 2024, because the window's dates are part of the request path and must match the
 * registered reply. The tests also fix what is printed and logged on failure, and how requests are
 * spaced.
 */
#include "velmora/sdk/sources/biorxiv.h"

#include <gtest/gtest.h>

#include <ctime>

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
using testing::TerminalCapture;

constexpr const char* kLogger = "velmora.sdk.sources.biorxiv";

// Shaped like a details reply: the messages block, author lists with stray separators, a record
// without abstract, one with an impossible date.
const char* kWindow = R"({"messages":[{"status":"ok","interval":"2024-01-01:2024-03-31","cursor":0,"count":4,
  "count_new_papers":"4","total":"8123"}],
 "collection":[
  {"doi":"10.1101/2024.01.02.573912","title":"Genetic screens of base efficiency","authors":"Smith, J.; Doe, A.; ;Lee, K.;",
   "author_corresponding":"Jane Smith","author_corresponding_institution":"Somewhere","date":"2024-01-03","version":"2",
   "type":"new results","license":"cc_by","category":"genomics","jatsxml":"https://www.biorxiv.org/content/early/x.source.xml",
   "abstract":"We measure EDITING outcomes.","published":"NA","server":"bioRxiv"},
  {"doi":"10.1101/2024.02.10.579001","title":"Genetic drift in yeast","authors":"Ngo, T.","date":"2024-02-10","version":"1",
   "type":"new results","license":"cc_no","category":"evolutionary biology","abstract":"Nothing about the other word.",
   "published":"10.1000/j.1","server":"bioRxiv"},
  {"doi":"10.1101/2024.03.01.580000","title":"Editing genetics without abstract","authors":"","date":"2024-02-30",
   "category":"Neuroscience","server":"bioRxiv"},
  {"doi":"10.1101/2024.03.02.580001","title":"Dropped","authors":null,"date":"2024-03-02","category":"genomics"}
 ]})";

platform::time::TimePoint local_noon(int year, int month, int day) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so 2024, 3, 31 is stored as 124, 2, 31.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  // Noon keeps the calendar day clear of midnight, and tm_isdst of -1 below lets mktime work out
  // daylight saving, so the local date is the one asked for.
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  return platform::time::TimePoint(std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::from_time_t(std::mktime(&tm)).time_since_epoch()));
}

struct BioRxivFixture : ServiceFixture {
  // Built before the constructor body sets the clock. That works only because the source reads the
  // date at each request, not when it is created.
  std::unique_ptr<BioRxivSource> source = make<BioRxivSource>("biorxiv");

  BioRxivFixture() {
    // This date is the fixed end of the windows below: 90 days back for a search gives 2024-01-01,
    // and 30 days back for a listing gives 2024-03-01.
    platform::time::set_clock([] { return local_noon(2024, 3, 31); });
  }
  // The clock is global, so it has to be put back or later tests would run in 2024.
  ~BioRxivFixture() override { platform::time::reset_clock(); }

  // The caller's arguments come first, then a spacing of 1 s and a timeout of 0.5 s. MedRxivSource
  // takes no server name, hence the open argument list.
  template <class S, class... A>
  std::unique_ptr<S> make(A... args) {
    return installed(std::make_unique<S>(args..., 1.0, settings(fake.base_url(), 0.5)));
  }
  // Only the start date varies, so a test proves the number of days asked for by the start it
  // registers here.
  void window(const std::string& server, const std::string& start, int status, const std::string& body) {
    fake.reply("GET", "/details/" + server + "/" + start + "/2024-03-31/0/json", status, body);
  }
};

TEST_F(BioRxivFixture, SearchKeepsPreprintsHoldingEveryWord) {
  window("biorxiv", "2024-01-01", 200, kWindow);
  LogCapture log(kLogger);
  // Both words must occur in title or abstract, as parts of words and in any case. "Genetic" and
  // "EDITING" satisfy the first record; the second lacks "editing"; the fourth was already dropped
  // for its null authors.
  auto results = source->search("Gene Editing");
  ASSERT_EQ(fake.count(), 1u);
  ASSERT_EQ(results.size(), 2u);

  const SourceResult& a = results[0];
  EXPECT_EQ(a.title, "Genetic screens of base efficiency");
  EXPECT_EQ(a.content, "We measure EDITING outcomes.");
  EXPECT_EQ(a.url, "https://www.biorxiv.org/content/10.1101/2024.01.02.573912");
  EXPECT_EQ(a.source, "biorxiv");
  // Authors are split at semicolons, trimmed, and empty pieces are left out.
  EXPECT_EQ(a.authors, (std::vector<std::string>{"Smith, J.", "Doe, A.", "Lee, K."}));
  EXPECT_EQ(a.date->isoformat(), "2024-01-03T00:00:00");
  EXPECT_EQ(a.metadata.dump(),
            R"({"doi":"10.1101/2024.01.02.573912","category":"genomics","version":"2","server":"biorxiv",)"
            R"("type":"new results","license":"cc_by","published":"NA","is_preprint":true})");
  const SourceResult& b = results[1];  // no abstract: the placeholder's words do not matter here
  EXPECT_EQ(b.content, "No abstract available");
  // 30 February does not exist, so the record stays and only its date is missing.
  EXPECT_FALSE(b.date);
  EXPECT_TRUE(b.authors.empty());
  // Absent fields get defaults: version "1", type "preprint", and empty strings for license and
  // published. Comparing the dump also fixes the order of the keys.
  EXPECT_EQ(b.metadata.dump(),
            R"({"doi":"10.1101/2024.03.01.580000","category":"Neuroscience","version":"1","server":"biorxiv",)"
            R"("type":"preprint","license":"","published":"","is_preprint":true})");

  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  // The bad record is reported while the reply is being mapped, ahead of the summary, which
  // therefore counts 3 of the 4 records.
  EXPECT_EQ(lines[0].rfind("error Error parsing bioRxiv paper: ", 0), 0u);
  EXPECT_EQ(lines[1], "info bioRxiv got 3 recent papers");
  EXPECT_EQ(lines[2], "info bioRxiv search 'Gene Editing' returned 2 results");
  EXPECT_TRUE(source->fetch("10.1101/2024.02.10.579001"));  // listed, though the query dropped it
  EXPECT_EQ(fake.count(), 1u);
}

TEST_F(BioRxivFixture, SearchWindowAndCandidateCount) {
  Json many = {{"collection", Json::array()}};
  for (int i = 0; i < 60; ++i) many["collection"].push_back({{"doi", "10.1101/" + std::to_string(i)}, {"title", "t"}});
  window("biorxiv", "2024-01-01", 200, many.dump());
  // A blank query has no words to miss, so every candidate matches and the default limit of 10
  // decides.
  EXPECT_EQ(source->search("   ").size(), 10u);
  window("biorxiv", "2024-03-24", 200, many.dump());
  // Seven days back from 31 March is 24 March, so the days option must reach the request path for
  // this reply to be found.
  EXPECT_EQ(source->search("t", 3, Options{{"days", 7}}).size(), 3u);
  EXPECT_EQ(fake.count(), 2u);
  EXPECT_TRUE(source->get_cached("10.1101/49"));  // the first search looked at 5 x 10 candidates
  // Candidates run from 0 to 49 in the first search, and the second, which wants only 3, must not
  // reach number 50 either.
  EXPECT_FALSE(source->get_cached("10.1101/50"));
}

TEST_F(BioRxivFixture, CategoryListing) {
  window("biorxiv", "2024-03-01", 200,
         R"({"collection":[{"doi":"1","category":"neuroscience"},{"doi":"2"},{"doi":"3","category":"cell biology"},
            {"doi":"4","category":"Neuroscience"}]})");
  // Case is ignored, so records 1 and 4 match; a record without a category does not.
  auto neuro = source->get_by_category("Neuroscience");
  ASSERT_EQ(neuro.size(), 2u);
  EXPECT_EQ(neuro[1].metadata["doi"], "4");
  // The service writes categories with spaces, the documented list with hyphens: both match.
  for (const char* spelling : {"cell-biology", "cell biology", "Cell_Biology", " cell  biology "}) {
    window("biorxiv", "2024-03-01", 200,
           R"({"collection":[{"doi":"3","category":"cell biology"},{"doi":"8","category":"cell-biology"},)"
           R"({"doi":"9","category":"cellbiology"}]})");
    // Case, hyphens, underscores and repeated or outer spaces make no difference, but a separator
    // must be there: "cellbiology" stays out.
    auto cells = source->get_recent(30, 100, std::string(spelling));
    ASSERT_EQ(cells.size(), 2u) << spelling;
    EXPECT_EQ(cells[1].metadata["doi"], "8");
  }
  // An empty category filters nothing, so records without one are listed.
  window("biorxiv", "2024-03-01", 200, R"({"collection":[{"doi":"5"},{"doi":"6"}]})");
  EXPECT_EQ(source->get_recent(30, 0, "").size(), 1u);  // the limit is tested after the first
  // A category that is not a string throws out to the caller instead of being logged and skipped
  // like a badly typed author list.
  window("biorxiv", "2024-03-01", 200, R"({"collection":[{"doi":"7","category":5}]})");
  EXPECT_THROW(source->get_by_category("x"), std::runtime_error);
}

TEST_F(BioRxivFixture, RecordMapping) {
  auto map = [&](const std::string& record) { return source->_parse_paper(Json::parse(record)); };
  // An explicit null title or abstract stays without a value, unlike an absent abstract, which
  // gets the placeholder text. An absent DOI leaves the link at its bare prefix.
  auto no_doi = map(R"({"title":null,"abstract":null})");
  ASSERT_TRUE(no_doi);
  EXPECT_EQ(no_doi->url, "https://www.biorxiv.org/content/");
  EXPECT_EQ(no_doi->title, std::nullopt);
  EXPECT_EQ(no_doi->content, std::nullopt);
  EXPECT_EQ(no_doi->metadata["doi"], "");
  EXPECT_EQ(map(R"({"authors":"X; Y; ;Z;"})")->authors, (std::vector<std::string>{"X", "Y", "Z"}));
  EXPECT_FALSE(map(R"({"date":"2024-13-01"})")->date);
  EXPECT_FALSE(map(R"({"date":null})")->date);
  // A wrong type in authors, date or DOI costs the whole record and logs one line. A null date,
  // just above, is tolerated.
  for (const char* bad : {R"({"authors":null})", R"({"authors":["X"]})", R"({"date":20240101})", R"({"doi":null})"}) {
    LogCapture log(kLogger);
    EXPECT_FALSE(map(bad)) << bad;
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("error Error parsing bioRxiv paper: ", 0), 0u);
  }
}

TEST_F(BioRxivFixture, FailuresPrintAndLogOnce) {
  struct Case {
    test::FakeReply reply;
    std::string printed;
    std::string logged;
  };
  // The fields are status, body, headers and delay. A body that is not JSON and a reply slower
  // than the 0.5 s timeout end in the same "Request failed" message.
  const std::vector<Case> cases = {
      {{503, "{}", {}, {}},
       "[BioRxiv ERROR] HTTP 503: Service Unavailable",
       "error bioRxiv HTTP error 503: Service Unavailable"},
      {{429, "{}", {}, {}},
       "[BioRxiv ERROR] HTTP 429: Too Many Requests",
       "error bioRxiv HTTP error 429: Too Many Requests"},
      {{200, "<html/>", {}, {}}, "[BioRxiv ERROR] Request failed: ", "error bioRxiv request failed: "},
      {{200, "{}", {}, std::chrono::milliseconds(1200)},
       "[BioRxiv ERROR] Request failed: ",
       "error bioRxiv request failed: "},
  };
  for (const Case& c : cases) {
    // The count is taken per case, so the final check of 1 shows that a failure is not retried.
    fake.clear_requests();
    fake.reply("GET", "/details/biorxiv/2024-01-01/2024-03-31/0/json", c.reply);
    LogCapture log(kLogger);
    TerminalCapture out(source);
    EXPECT_TRUE(source->search("q").empty());
    ASSERT_TRUE(one_line_starting(out.lines(), c.printed));
    auto lines = log.lines();
    // The failure gets one line, and the usual summary still follows with 0 results.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind(c.logged, 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "info bioRxiv search 'q' returned 0 results");
    EXPECT_EQ(fake.count(), 1u);
  }
  // Built without the fixture's make because it needs a dead address. A refused connection is
  // reported as a URL error, apart from the failures above.
  BioRxivSource down("biorxiv", 1.0, settings("http://127.0.0.1:1", 0.5));
  TerminalCapture out(down);
  EXPECT_FALSE(down.fetch("10.1101/1"));
  EXPECT_EQ(out.lines()[0].rfind("[BioRxiv ERROR] URL error: ", 0), 0u);
}

TEST_F(BioRxivFixture, FetchCleansTheDoi) {
  // The single-paper reply as the service documents it, at details/<server>/<DOI>/na/json.
  fake.always("GET", "/details/biorxiv/10.1101/2023.01.01.123456/na/json",
              {200,
               R"({"messages":[{"status":"ok"}],"collection":[
                {"doi":"10.1101/2023.01.01.123456","title":"v1","authors":"Smith, J.; Doe, A.","author_corresponding":"Jane Smith",
                 "author_corresponding_institution":"Somewhere","date":"2023-01-02","version":"1","type":"new results",
                 "license":"cc_by","category":"cell biology","jatsxml":"https://www.biorxiv.org/content/early/x.source.xml",
                 "abstract":"First version.","published":"NA","server":"biorxiv"},
                {"doi":"10.1101/2023.01.01.123456","title":"v2","version":"2"}]})",
               {},
               {}});
  // The reply lists two versions, and the first one is returned.
  EXPECT_EQ(source->fetch("doi:10.1101/2023.01.01.123456")->title, "v1");
  EXPECT_TRUE(source->get_cached("10.1101/2023.01.01.123456"));
  // Results are stored under the bare DOI but looked up by the text as passed. The prefixed
  // spellings therefore send a request each time, three in all, while the bare DOI below is
  // answered from the cache.
  EXPECT_TRUE(source->fetch("doi:10.1101/2023.01.01.123456"));
  EXPECT_TRUE(source->fetch("https://doi.org/10.1101/2023.01.01.123456"));
  EXPECT_EQ(fake.count(), 3u);
  EXPECT_TRUE(source->fetch("10.1101/2023.01.01.123456"));
  EXPECT_EQ(fake.count(), 3u);

  fake.reply("GET", "/details/biorxiv/10.1101/none/na/json", 200,
             R"({"messages":[{"status":"no posts found"}],"collection":[]})");
  EXPECT_FALSE(source->fetch("10.1101/none"));
  TerminalCapture out(source);
  // Both identifiers are refused before sending: the count stays at 4, and each prints one line.
  EXPECT_FALSE(source->fetch("10.1101/../../../details/medrxiv"));
  EXPECT_FALSE(source->fetch("10.1101/x?cursor=5"));
  EXPECT_EQ(fake.count(), 4u);
  EXPECT_EQ(out.lines().size(), 2u);
}

TEST_F(BioRxivFixture, MedRxivAndServerNames) {
  auto med = make<MedRxivSource>();
  window("medrxiv", "2024-03-01", 500, "{}");
  TerminalCapture out(med);
  EXPECT_TRUE(med->get_recent().empty());
  // The printed tag reads BioRxiv for the medRxiv source too.
  EXPECT_EQ(out.lines(), (std::vector<std::string>{"[BioRxiv ERROR] HTTP 500: Internal Server Error"}));

  window("medrxiv", "2024-03-01", 200, R"({"collection":[{"doi":"10.1101/2024.01.01.1","title":"m"}]})");
  auto results = med->get_recent();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].source, "medrxiv");
  EXPECT_EQ(results[0].metadata["server"], "medrxiv");
  EXPECT_EQ(results[0].url, "https://www.medrxiv.org/content/10.1101/2024.01.01.1");

  // The server name selects the request path, while the source label comes from the class, so this
  // result is still labelled "biorxiv".
  auto labelled = make<BioRxivSource>("medrxiv");
  window("medrxiv", "2024-03-01", 200, R"({"collection":[{"doi":"d"}]})");
  EXPECT_EQ(labelled->get_recent()[0].source, "biorxiv");
  // The name becomes part of the request path, so only an exact lower-case server name is
  // accepted, and the constructor throws otherwise.
  for (const char* bad : {"", "arxiv", "biorxiv/../x", "BIORXIV"})
    EXPECT_THROW(BioRxivSource{std::string(bad)}, std::invalid_argument) << bad;
}

TEST_F(BioRxivFixture, SpacingBetweenRequests) {
  window("biorxiv", "2024-03-01", 200, R"({"collection":[]})");
  window("biorxiv", "2024-03-01", 200, R"({"collection":[]})");
  source->get_recent();
  // A quarter of the 1 s spacing has passed, which leaves 0.75 s. The first get_recent did not
  // wait, so that is the only sleep.
  time.now += 0.25;
  LogCapture log(kLogger);
  source->get_recent();
  EXPECT_EQ(time.sleeps, (std::vector<double>{0.75}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"info bioRxiv got 0 recent papers"}));
  EXPECT_TRUE(source->is_available());
}

}  // namespace
}  // namespace velmora::sdk::sources
