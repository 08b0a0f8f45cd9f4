/*
 * Checks arXiv searching at two levels. AtomClient runs against a local HTTP fake that serves
 * canned Atom pages, which covers request parameters, paging, pauses and parsing. ArXivSource runs
 * mostly on FakePackage, whose FakeClient hands out prepared records and notes each Search in a
 * list the package owns, so tests can see what was asked and how often. The last test joins the
 * source to the built-in client. The source keeps a cache and one loaded client between calls, so
 * the expected counts depend on the order of calls within a test.
 */
#include "velmora/sdk/sources/arxiv.h"

#include <gtest/gtest.h>

#include "sdk/sources/sources_test_support.h"
#include "support/http_fake.h"

namespace velmora::sdk::sources {
namespace {

using testing::LogCapture;

constexpr const char* kLogger = "velmora.sdk.sources.arxiv";

// Shaped like a page of the query API's Atom feed: wrapped title and abstract, several authors,
// two categories, a pdf link, and arXiv's own elements on one entry only.
const char* kFeed = R"(<?xml version="1.0" encoding="UTF-8"?>
<feed xmlns="http://www.w3.org/2005/Atom">
  <link href="http://arxiv.org/api/query?search_query%3DCRISPR" rel="self" type="application/atom+xml"/>
  <title type="html">ArXiv Query: search_query=CRISPR&amp;id_list=&amp;start=0&amp;max_results=2</title>
  <id>http://arxiv.org/api/abc</id>
  <updated>2024-01-02T00:00:00-05:00</updated>
  <opensearch:totalResults xmlns:opensearch="http://a9.com/-/spec/opensearch/1.1/">3</opensearch:totalResults>
  <opensearch:startIndex xmlns:opensearch="http://a9.com/-/spec/opensearch/1.1/">0</opensearch:startIndex>
  <opensearch:itemsPerPage xmlns:opensearch="http://a9.com/-/spec/opensearch/1.1/">2</opensearch:itemsPerPage>
  <entry>
    <id>http://arxiv.org/abs/2301.12345v2</id>
    <updated>2023-02-01T10:00:00Z</updated>
    <published>2023-01-28T18:59:59Z</published>
    <title>CRISPR screens in
  human cells</title>
    <summary>  We present a screen.
More text follows.
</summary>
    <author><name>Ada Lovelace</name><arxiv:affiliation xmlns:arxiv="http://arxiv.org/schemas/atom">Somewhere</arxiv:affiliation></author>
    <author><name>Alan Turing</name></author>
    <arxiv:doi xmlns:arxiv="http://arxiv.org/schemas/atom">10.1000/xyz</arxiv:doi>
    <link title="doi" href="http://dx.doi.org/10.1000/xyz" rel="related"/>
    <arxiv:comment xmlns:arxiv="http://arxiv.org/schemas/atom">12 pages, 3 figures</arxiv:comment>
    <arxiv:journal_ref xmlns:arxiv="http://arxiv.org/schemas/atom">Nature 1 (2023) 2</arxiv:journal_ref>
    <link href="http://arxiv.org/abs/2301.12345v2" rel="alternate" type="text/html"/>
    <link title="pdf" href="http://arxiv.org/pdf/2301.12345v2" rel="related" type="application/pdf"/>
    <arxiv:primary_category xmlns:arxiv="http://arxiv.org/schemas/atom" term="q-bio.GN" scheme="http://arxiv.org/schemas/atom"/>
    <category term="q-bio.GN" scheme="http://arxiv.org/schemas/atom"/>
    <category term="cs.LG" scheme="http://arxiv.org/schemas/atom"/>
  </entry>
  <entry>
    <id>http://arxiv.org/abs/hep-th/9901001v1</id>
    <updated>1999-01-01T00:00:00Z</updated>
    <published>1999-01-01T00:00:00Z</published>
    <title>Old paper</title>
    <summary>Old abstract.</summary>
    <author><name>X Y</name></author>
    <link title="pdf" href="http://arxiv.org/pdf/hep-th/9901001v1" rel="related" type="application/pdf"/>
    <arxiv:primary_category xmlns:arxiv="http://arxiv.org/schemas/atom" term="hep-th" scheme="http://arxiv.org/schemas/atom"/>
    <category term="hep-th" scheme="http://arxiv.org/schemas/atom"/>
  </entry>
</feed>)";

// total is the number of matches reported for the whole query, not the number of entries passed
// in. The opensearch prefix is left undeclared, unlike in kFeed, so the client has to tolerate
// that as well.
std::string feed_with(const std::string& entries, int total) {
  return "<?xml version=\"1.0\"?><feed xmlns=\"http://www.w3.org/2005/Atom\"><opensearch:totalResults>" +
         std::to_string(total) + "</opensearch:totalResults>" + entries + "</feed>";
}

TEST(ArxivAtomClient, ReadsTheFeedAndPagesThroughIt) {
  test::HttpFake fake;
  // Both replies are queued for the same path and handed out in order: a page with two entries,
  // then one with the third.
  fake.reply("GET", "/api/query", 200, kFeed, {{"Content-Type", "application/atom+xml"}});
  fake.reply("GET", "/api/query", 200,
             feed_with("<entry><id>http://arxiv.org/abs/2402.00001v1</id><title>Third</title></entry>", 3),
             {{"Content-Type", "application/atom+xml"}});
  // Two per page against a reported total of 3: the first page starts at 0, the second at 2, and
  // then all matches are read, so no third request follows although 5 were wanted.
  arxiv::AtomClient client(
      {.query_url = fake.base_url() + "/api/query", .timeout = 2.0, .page_size = 2, .page_delay = 3.0});
  double now = 1000.0;
  std::vector<double> sleeps;
  // This clock moves only when the sleeper is called, so the full 3.0 seconds are still owed
  // before the second request and the test never really waits. Both lambdas capture locals by
  // reference, so those must live as long as the client uses them.
  client.set_clock([&] { return now; });
  client.set_sleeper([&](double s) {
    sleeps.push_back(s);
    now += s;
  });

  std::vector<arxiv::Result> got;
  client.results({.query = "CRISPR", .id_list = {}, .max_results = 5, .sort_by = arxiv::SortCriterion::SubmittedDate},
                 [&](const arxiv::Result& r) {
                   got.push_back(r);
                   // Returning true asks for the next record; false ends the search, as FakeClient
                   // does it below.
                   return true;
                 });
  ASSERT_EQ(fake.count(), 2u);
  // The exact string fixes the parameter order too. max_results is the page size of 2, not the 5
  // wanted overall, and an empty id_list is still sent.
  EXPECT_EQ(fake.requests()[0].query,
            "search_query=CRISPR&id_list=&sortBy=submittedDate&sortOrder=descending&start=0&max_results=2");
  EXPECT_EQ(fake.requests()[1].param("start"), "2");
  // One pause for two requests: none before the first and none after the last.
  EXPECT_EQ(sleeps, (std::vector<double>{3.0}));

  ASSERT_EQ(got.size(), 3u);
  const arxiv::Result& a = got[0];
  EXPECT_EQ(a.entry_id, "http://arxiv.org/abs/2301.12345v2");
  // The line break and indent inside the title become one space, while the abstract is trimmed at
  // its ends and keeps its inner break.
  EXPECT_EQ(a.title, "CRISPR screens in human cells");
  EXPECT_EQ(a.summary, "We present a screen.\nMore text follows.");
  ASSERT_EQ(a.authors.size(), 2u);
  EXPECT_EQ(a.authors[1].name, "Alan Turing");
  EXPECT_EQ(a.published->isoformat(), "2023-01-28T18:59:59+00:00");
  EXPECT_EQ(a.categories, (std::vector<std::string>{"q-bio.GN", "cs.LG"}));
  EXPECT_EQ(a.primary_category, "q-bio.GN");
  EXPECT_EQ(a.pdf_url, "http://arxiv.org/pdf/2301.12345v2");
  EXPECT_EQ(a.comment, "12 pages, 3 figures");
  EXPECT_EQ(a.journal_ref, "Nature 1 (2023) 2");
  EXPECT_EQ(a.doi, "10.1000/xyz");
  // Elements that an entry lacks come back as nullopt, not as empty strings.
  EXPECT_EQ(got[1].doi, std::nullopt);
  EXPECT_EQ(got[1].comment, std::nullopt);
  EXPECT_EQ(got[2].title, "Third");
}

TEST(ArxivAtomClient, FailuresRaiseClientError) {
  test::HttpFake fake;
  arxiv::AtomClient client({.query_url = fake.base_url() + "/q", .timeout = 2.0, .page_size = 10, .page_delay = 0.0});
  auto run = [&] {
    client.results({.query = "x", .id_list = {}, .max_results = 1, .sort_by = arxiv::SortCriterion::Relevance},
                   [](const arxiv::Result&) { return true; });
  };
  fake.reply("GET", "/q", 503, "busy");
  EXPECT_THROW(run(), arxiv::ClientError);
  // Status 200 with XML that breaks off: a parse error must surface as ClientError too.
  fake.reply("GET", "/q", 200, "<feed><entry>");
  EXPECT_THROW(run(), arxiv::ClientError);
  // The API can report a bad query as an ordinary feed whose single entry has an id under
  // api/errors. Despite status 200 it must not be handed out as a paper.
  fake.reply("GET", "/q", 200,
             feed_with("<entry><id>http://arxiv.org/api/errors#incorrect_id_format_for_x</id>"
                       "<summary>incorrect id format for x</summary></entry>",
                       1));
  EXPECT_THROW(run(), arxiv::ClientError);
  // A plain http address on a host other than loopback is a configuration error, so it throws
  // invalid_argument during construction instead of waiting for the first search. This differs
  // from a client that is not installed, which the source logs and survives.
  const arxiv::AtomClient::Settings plain_http{
      .query_url = "http://arxiv.example/api", .timeout = 1, .page_size = 1, .page_delay = 0};
  EXPECT_THROW(arxiv::AtomClient{plain_http}, std::invalid_argument);
  EXPECT_THROW(ArXivSource{arxiv::builtin_package(plain_http)}, std::invalid_argument);
}

// A scripted client: records each search, hands out its records, may fail after some.
struct FakeClient : arxiv::Client {
  std::vector<arxiv::Result> records;
  // Index of the record at which results throws; -1 matches no index, so nothing fails.
  int fail_after = -1;
  // Not owned: it points at the package's searches, so the package has to outlive the client.
  std::vector<arxiv::Search>* seen;
  explicit FakeClient(std::vector<arxiv::Search>* s) : seen(s) {}
  void results(const arxiv::Search& search, const std::function<bool(const arxiv::Result&)>& visit) override {
    // Noted before anything can throw or be filtered out, so failed and fruitless searches count
    // too.
    seen->push_back(search);
    for (std::size_t i = 0; i < records.size(); ++i) {
      // Checked before the visit: with 3, records 0, 1 and 2 reach the visitor and the fourth does
      // not.
      if (static_cast<int>(i) == fail_after) throw arxiv::ClientError("connection reset");
      // Substring match on the first id alone, so 0307015 finds the record hep-ex/0307015v1.
      if (!search.id_list.empty() && records[i].entry_id.find(search.id_list[0]) == std::string::npos) continue;
      if (!visit(records[i])) return;
    }
  }
};

struct FakePackage : arxiv::ClientPackage {
  bool installed = true;
  // Counts attempts, including those that throw.
  int loads = 0;
  std::vector<arxiv::Result> records;
  int fail_after = -1;
  std::vector<arxiv::Search> searches;
  void load() override {
    ++loads;
    if (!installed) throw arxiv::ClientNotInstalled("no arXiv client");
  }
  // Copies records and fail_after as they stand now. Records added to the package later reach only
  // clients made afterwards, so a test that adds some has to build a new source.
  std::unique_ptr<arxiv::Client> make_client() override {
    auto c = std::make_unique<FakeClient>(&searches);
    c->records = records;
    c->fail_after = fail_after;
    return c;
  }
};

arxiv::Result paper(const std::string& entry_id, const std::string& title = "T", const std::string& summary = "S") {
  arxiv::Result r;
  r.entry_id = entry_id;
  r.title = title;
  r.summary = summary;
  // The blank name in the middle is there to be dropped by the source.
  r.authors = {{"Ada"}, {""}, {"Alan"}};
  r.published = DateTime::from_ymd(2023, 1, 2);
  // Offset 0 makes the date print with +00:00, which the mapping test compares.
  r.published->utc_offset = 0;
  r.categories = {"cs.AI"};
  r.pdf_url = "http://arxiv.org/pdf/x";
  r.primary_category = "cs.AI";
  return r;
}

TEST(ArXivSource, SearchMapsRecordsAndCachesThem) {
  auto package = std::make_shared<FakePackage>();
  package->records = {paper("http://arxiv.org/abs/2301.12345v2"), paper("", "", "")};
  package->records[0].journal_ref = "J 1";
  package->records[1].categories.clear();
  ArXivSource source(package);
  LogCapture log(kLogger);
  auto results = source.search("CRISPR gene therapy", 5);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(package->searches[0].query, "CRISPR gene therapy");
  EXPECT_EQ(package->searches[0].max_results, 5);
  EXPECT_EQ(package->searches[0].sort_by, arxiv::SortCriterion::Relevance);

  const SourceResult& a = results[0];
  EXPECT_EQ(a.title, "T");
  EXPECT_EQ(a.url, "http://arxiv.org/abs/2301.12345v2");
  EXPECT_EQ(a.source, "arxiv");
  EXPECT_EQ(a.authors, (std::vector<std::string>{"Ada", "Alan"}));
  EXPECT_EQ(a.date->isoformat(), "2023-01-02T00:00:00+00:00");
  // Comparing the dump fixes the key order and shows that absent fields stay in as null. arxiv_id
  // is the part of the entry address after /abs/, version included.
  EXPECT_EQ(a.metadata.dump(),
            R"({"arxiv_id":"2301.12345v2","categories":["cs.AI"],"pdf_url":"http://arxiv.org/pdf/x",)"
            R"("primary_category":"cs.AI","comment":null,"journal_ref":"J 1","doi":null})");
  EXPECT_EQ(results[1].title, "Unknown Title");
  EXPECT_EQ(results[1].content, "No abstract available");
  EXPECT_EQ(results[1].url, "");
  EXPECT_EQ(results[1].metadata["categories"], Json::array());
  EXPECT_TRUE(source.get_cached("2301.12345v2"));
  // The record without an entry address gets an empty id and is cached under that empty key.
  EXPECT_TRUE(source.get_cached(""));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"info ArXiv search 'CRISPR gene therapy' returned 2 results"}));
}

TEST(ArXivSource, SortWords) {
  // Words match exactly: "Submitted" with a capital is unknown, and unknown words fall back to
  // Relevance without an error.
  const std::vector<std::pair<Json, arxiv::SortCriterion>> cases = {
      {"relevance", arxiv::SortCriterion::Relevance},     {"submitted", arxiv::SortCriterion::SubmittedDate},
      {"updated", arxiv::SortCriterion::LastUpdatedDate}, {"Relevance", arxiv::SortCriterion::Relevance},
      {"date", arxiv::SortCriterion::Relevance},          {"", arxiv::SortCriterion::Relevance},
      {"Submitted", arxiv::SortCriterion::Relevance},
  };
  auto package = std::make_shared<FakePackage>();
  ArXivSource source(package);
  for (const auto& [word, criterion] : cases) {
    source.search("q", std::nullopt, Options{{"sort_by", word}});
    EXPECT_EQ(package->searches.back().sort_by, criterion) << word;
    // 10 is the limit when the caller passes none.
    EXPECT_EQ(package->searches.back().max_results, 10);
  }
  EXPECT_EQ(package->loads, 1);  // one client for the object's life
}

TEST(ArXivSource, MissingClientPackage) {
  auto package = std::make_shared<FakePackage>();
  package->installed = false;
  ArXivSource source(package);
  LogCapture log(kLogger);
  EXPECT_FALSE(source.is_available());
  // Asking for availability must stay silent; the warning appears once a call needs the client.
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(source.search("q").empty());
  EXPECT_TRUE(source.search("q").empty());
  EXPECT_FALSE(source.fetch("2301.12345"));
  auto lines = log.lines();
  // Each search logs a warning and an error, the fetch a warning alone: 2 + 2 + 1 = 5.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].rfind("warning The arXiv client is not installed", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "error ArXiv client not available");
  EXPECT_EQ(lines[3], "error ArXiv client not available");
  EXPECT_EQ(lines[4].rfind("warning ", 0), 0u);
  EXPECT_EQ(source._get_client(), nullptr);
}

TEST(ArXivSource, ClientFailureDropsTheListButKeepsTheCache) {
  auto package = std::make_shared<FakePackage>();
  package->records = {paper("http://arxiv.org/abs/1"), paper("http://arxiv.org/abs/2"), paper("http://arxiv.org/abs/3"),
                      paper("http://arxiv.org/abs/4")};
  package->fail_after = 3;
  ArXivSource source(package);
  LogCapture log(kLogger);
  // Records are cached one by one as the client delivers them, so the three before the error stay
  // cached although the caller gets an empty list.
  EXPECT_TRUE(source.search("q").empty());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"error ArXiv search error: connection reset"}));
  for (const char* id : {"1", "2", "3"}) EXPECT_TRUE(source.get_cached(id)) << id;
}

TEST(ArXivSource, FetchReducesTheIdentifierAndUsesTheCache) {
  auto package = std::make_shared<FakePackage>();
  package->records = {paper("http://arxiv.org/abs/2301.12345"), paper("http://arxiv.org/abs/2301.99999")};
  package->records[0].comment = "not in fetch metadata";
  ArXivSource source(package);

  auto first = source.fetch("2301.12345");
  ASSERT_TRUE(first);
  // fetch builds shorter metadata than search: comment, journal_ref and doi are left out even when
  // the record has them.
  EXPECT_EQ(
      first->metadata.dump(),
      R"({"arxiv_id":"2301.12345","categories":["cs.AI"],"pdf_url":"http://arxiv.org/pdf/x","primary_category":"cs.AI"})");
  EXPECT_TRUE(source.fetch("2301.12345"));
  // The second fetch was answered from the cache, so the client saw a single search.
  EXPECT_EQ(package->searches.size(), 1u);

  // A new source starts with an empty cache but shares the package's searches list, so the counts
  // continue from 1.
  ArXivSource fresh(package);
  EXPECT_TRUE(fresh.fetch("https://arxiv.org/abs/2301.99999"));
  EXPECT_EQ(package->searches.back().id_list, (std::vector<std::string>{"2301.99999"}));
  EXPECT_TRUE(fresh.fetch("https://arxiv.org/abs/2301.99999"));  // cache key is the whole address: asks again
  EXPECT_EQ(package->searches.size(), 3u);
  // The result was also stored under its bare identifier, so this call needs no search.
  EXPECT_TRUE(fresh.fetch("2301.99999"));
  EXPECT_EQ(package->searches.size(), 3u);

  LogCapture log(kLogger);
  // An unknown identifier is an ordinary outcome: no result and no log line.
  EXPECT_FALSE(fresh.fetch("0000.00000"));
  EXPECT_TRUE(log.lines().empty());

  // Old-style identifiers keep their archive, whether given bare or as an address.
  package->records.push_back(paper("http://arxiv.org/abs/hep-ex/0307015v1"));
  package->records.push_back(paper("http://arxiv.org/abs/math.GT/0309136v2"));
  const std::vector<std::pair<std::string, std::string>> old_style = {
      {"hep-ex/0307015v1", "hep-ex/0307015v1"},
      {"https://arxiv.org/abs/hep-ex/0307015", "hep-ex/0307015"},
      {"http://arxiv.org/pdf/math.GT/0309136v2", "math.GT/0309136v2"},
      {"https://arxiv.org/abs/0307015", "0307015"},
  };
  for (const auto& [given, sent] : old_style) {
    // A new source for each case has no cached hit, and its client is made after the old-style
    // records were added.
    ArXivSource old(package);
    std::optional<SourceResult> found = old.fetch(given);
    ASSERT_TRUE(found) << given;
    EXPECT_EQ(package->searches.back().id_list, std::vector<std::string>{sent}) << given;
    // The result carries the identifier that was asked for: the second case matches a record
    // ending in v1 yet reports hep-ex/0307015. The cache key is that same identifier.
    EXPECT_EQ(found->metadata["arxiv_id"], sent);
    EXPECT_TRUE(old.get_cached(sent)) << given;
  }

  ArXivSource unloaded(package);
  unloaded.cache_result("9", first.value());
  // This source has not needed its client so far; an unchanged count shows that fetch looks in the
  // cache before loading one.
  const int loads = package->loads;
  EXPECT_TRUE(unloaded.fetch("9"));
  EXPECT_EQ(package->loads, loads);
}

TEST(ArXivSource, CategoryQueries) {
  auto package = std::make_shared<FakePackage>();
  ArXivSource source(package);
  source.search_by_category("cs.AI");
  // An empty query is treated like none, otherwise the search text would end in a dangling AND.
  source.search_by_category("cs.AI", "");
  source.search_by_category("cs.AI", "CRISPR gene therapy", 7);
  // Sends the same kind of category query, but sorted by submission date instead of relevance.
  source.get_recent("q-bio.GN", 5);
  ASSERT_EQ(package->searches.size(), 4u);
  EXPECT_EQ(package->searches[0].query, "cat:cs.AI");
  EXPECT_EQ(package->searches[1].query, "cat:cs.AI");
  EXPECT_EQ(package->searches[2].query, "cat:cs.AI AND CRISPR gene therapy");
  EXPECT_EQ(package->searches[2].max_results, 7);
  EXPECT_EQ(package->searches[2].sort_by, arxiv::SortCriterion::Relevance);
  EXPECT_EQ(package->searches[3].query, "cat:q-bio.GN");
  EXPECT_EQ(package->searches[3].max_results, 5);
  EXPECT_EQ(package->searches[3].sort_by, arxiv::SortCriterion::SubmittedDate);
}

TEST(ArXivSource, BuiltInClientAgainstTheFake) {
  test::HttpFake fake;
  fake.reply("GET", "/api/query", 200, kFeed);
  fake.reply("GET", "/api/query", 200, feed_with("", 3));
  ArXivSource source(arxiv::builtin_package(
      {.query_url = fake.base_url() + "/api/query", .timeout = 2.0, .page_size = 100, .page_delay = 0.0}));
  // The search is the first request recorded below, so asking for availability sends none.
  EXPECT_TRUE(source.is_available());
  auto results = source.search("CRISPR", 2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].metadata["arxiv_id"], "2301.12345v2");
  EXPECT_EQ(results[0].metadata["doi"], "10.1000/xyz");
  EXPECT_EQ(results[1].metadata["arxiv_id"], "hep-th/9901001v1");  // an old-style id keeps its archive
  EXPECT_TRUE(source.get_cached("hep-th/9901001v1"));
  EXPECT_EQ(results[1].metadata["journal_ref"], nullptr);
  // A page could hold 100, but no more is requested than the caller wants: min(100, 2) = 2.
  EXPECT_EQ(fake.requests()[0].param("max_results"), "2");
}

}  // namespace
}  // namespace velmora::sdk::sources
