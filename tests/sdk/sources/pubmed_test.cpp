/*
 * Runs PubMedSource against a scripted HTTP fake and checks the whole path of a call: the query
 * strings sent, the SourceResult fields mapped back, and the lines printed and logged. A search is
 * two requests: esearch returns JSON with a list of ids, then efetch returns XML for those ids,
 * whose articles are mapped to results and cached by PMID. A test must queue its replies before it
 * calls the source. The fixture's fake, source and time are shared by the calls within a test, so
 * request counts and queries add up until clear_requests() is called.
 */
#include "velmora/sdk/sources/pubmed.h"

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

// LogCapture listens under this name, so it has to match the logger PubMedSource writes to, or the
// expected log lines would not be captured.
constexpr const char* kLogger = "velmora.sdk.sources.pubmed";

// The two ids match the PMIDs in kEfetchTwo and come in the same order. That order shows up again
// in the id parameter of the efetch request.
const char* kEsearchTwo = R"({"header":{"type":"esearch","version":"0.3"},
 "esearchresult":{"count":"2","retmax":"2","retstart":"0","idlist":["33723402","35000111"],
 "translationset":[],"querytranslation":"covid[All Fields] AND vaccine[ti]"}})";

// Shaped like an efetch reply: the DTD declaration, a structured abstract, a month name, a
// collective author, a reference list with DOIs of its own, and an article with no abstract.
const char* kEfetchTwo = R"(<?xml version="1.0" ?>
<!DOCTYPE PubmedArticleSet PUBLIC "-//NLM//DTD PubMedArticle, 1st January 2024//EN" "https://dtd.nlm.nih.gov/ncbi/pubmed/out/pubmed_240101.dtd">
<PubmedArticleSet>
<PubmedArticle>
  <MedlineCitation Status="MEDLINE" Owner="NLM">
    <PMID Version="1">33723402</PMID>
    <Article PubModel="Print-Electronic">
      <Journal>
        <ISSN IssnType="Electronic">1476-4687</ISSN>
        <JournalIssue CitedMedium="Internet">
          <Volume>591</Volume>
          <PubDate><Year>2021</Year><Month>Mar</Month><Day>15</Day></PubDate>
        </JournalIssue>
        <Title>Nature</Title>
        <ISOAbbreviation>Nature</ISOAbbreviation>
      </Journal>
      <ArticleTitle>Efficacy of a <i>novel</i> vaccine.</ArticleTitle>
      <ELocationID EIdType="doi" ValidYN="Y">10.1038/s41586-021-03402-9</ELocationID>
      <Abstract>
        <AbstractText Label="BACKGROUND" NlmCategory="BACKGROUND">Vaccines &amp; trials.</AbstractText>
        <AbstractText Label="RESULTS" NlmCategory="RESULTS">It worked.</AbstractText>
        <AbstractText>Unlabelled end.</AbstractText>
      </Abstract>
      <AuthorList CompleteYN="Y">
        <Author ValidYN="Y"><LastName>Smith</LastName><ForeName>Jane A</ForeName><Initials>JA</Initials>
          <AffiliationInfo><Affiliation>Somewhere</Affiliation></AffiliationInfo></Author>
        <Author ValidYN="Y"><LastName>Ngo</LastName><Initials>T</Initials></Author>
        <Author ValidYN="Y"><CollectiveName>COVID Study Group</CollectiveName></Author>
      </AuthorList>
    </Article>
    <MeshHeadingList>
      <MeshHeading><DescriptorName UI="D000086382" MajorTopicYN="N">COVID-19</DescriptorName>
        <QualifierName UI="Q000453" MajorTopicYN="Y">epidemiology</QualifierName></MeshHeading>
      <MeshHeading><DescriptorName UI="D014612" MajorTopicYN="Y">Vaccines</DescriptorName></MeshHeading>
    </MeshHeadingList>
    <CommentsCorrectionsList>
      <CommentsCorrections RefType="CommentIn"><RefSource>Nature. 2021</RefSource><PMID Version="1">999</PMID></CommentsCorrections>
    </CommentsCorrectionsList>
  </MedlineCitation>
  <PubmedData>
    <ArticleIdList>
      <ArticleId IdType="pubmed">33723402</ArticleId>
      <ArticleId IdType="doi">10.1038/s41586-021-03402-9</ArticleId>
      <ArticleId IdType="pii">10.1038/s41586-021-03402-9</ArticleId>
    </ArticleIdList>
  </PubmedData>
</PubmedArticle>
<PubmedArticle>
  <MedlineCitation Status="PubMed-not-MEDLINE" Owner="NLM">
    <PMID Version="1">35000111</PMID>
    <Article PubModel="Electronic">
      <Journal><JournalIssue><PubDate><Year>2022</Year></PubDate></JournalIssue><Title>Cureus</Title></Journal>
      <ArticleTitle>A case report.</ArticleTitle>
      <AuthorList><Author><LastName>Doe</LastName><ForeName>John</ForeName></Author></AuthorList>
    </Article>
  </MedlineCitation>
  <PubmedData>
    <ArticleIdList><ArticleId IdType="pubmed">35000111</ArticleId></ArticleIdList>
    <ReferenceList><Reference><Citation>Other work.</Citation>
      <ArticleIdList><ArticleId IdType="doi">10.9999/someone-else</ArticleId></ArticleIdList></Reference></ReferenceList>
  </PubmedData>
</PubmedArticle>
</PubmedArticleSet>)";

// An efetch article as PubMed serves it: inline markup in the title and the abstract, a date
// that has only the MedlineDate form, and a study group among the authors.
const char* kEfetchMarkup = R"(<?xml version="1.0" ?>
<!DOCTYPE PubmedArticleSet PUBLIC "-//NLM//DTD PubMedArticle, 1st January 2025//EN" "https://dtd.nlm.nih.gov/ncbi/pubmed/out/pubmed_250101.dtd">
<PubmedArticleSet>
<PubmedArticle>
  <MedlineCitation Status="MEDLINE" Owner="NLM" IndexingMethod="Automated">
    <PMID Version="1">37900001</PMID>
    <Article PubModel="Print">
      <Journal>
        <JournalIssue CitedMedium="Internet"><Volume>12</Volume><Issue>6</Issue>
          <PubDate><MedlineDate>2023 Nov-Dec</MedlineDate></PubDate>
        </JournalIssue>
        <Title>Molecular therapy</Title>
      </Journal>
      <ArticleTitle>Base editing of <i>HBB</i> in CD34<sup>+</sup> cells.</ArticleTitle>
      <Abstract>
        <AbstractText Label="METHODS" NlmCategory="METHODS">Cells were kept at 5% CO<sub>2</sub> and 10<sup>6</sup> per mL.</AbstractText>
        <AbstractText Label="RESULTS" NlmCategory="RESULTS"><i>HBB</i> was corrected.</AbstractText>
      </Abstract>
      <AuthorList CompleteYN="Y">
        <Author ValidYN="Y"><LastName>Okafor</LastName><ForeName>Ada</ForeName><Initials>A</Initials></Author>
        <Author ValidYN="Y"><CollectiveName>Sickle Cell Gene Therapy Consortium</CollectiveName></Author>
      </AuthorList>
    </Article>
  </MedlineCitation>
  <PubmedData><ArticleIdList><ArticleId IdType="pubmed">37900001</ArticleId></ArticleIdList></PubmedData>
</PubmedArticle>
</PubmedArticleSet>)";

// Wraps article fragments in a minimal document without a DOCTYPE, so a test can supply just the
// elements it cares about. With no articles it gives a well-formed set that contains nothing,
// which is how a failed lookup is simulated.
std::string article_set(const std::string& articles) {
  return "<?xml version=\"1.0\" ?>\n<PubmedArticleSet>" + articles + "</PubmedArticleSet>";
}

// Adds to the shared service fixture a ready source and helpers that queue one reply for each
// PubMed endpoint. Tests that need a key, an email or another spacing build a second source with
// make() and leave the default one alone.
struct PubMedFixture : ServiceFixture {
  // This initializer calls make(), which reads fake.base_url(). That works because the
  // ServiceFixture base is constructed before the members of this struct.
  std::unique_ptr<PubMedSource> source = make();

  // The default rate of 0.34 is the number of seconds between two requests, and
  // SecondRequestWaitsForTheSpacing expects exactly this value.
  std::unique_ptr<PubMedSource> make(std::optional<std::string> key = std::nullopt,
                                     std::optional<std::string> email = std::nullopt, double rate = 0.34) {
    return installed(std::make_unique<PubMedSource>(key, email, rate, settings(fake.base_url(), 2.0)));
  }
  void esearch(int status, const std::string& body) { fake.reply("GET", "/esearch.fcgi", status, body); }
  void efetch(int status, const std::string& body) {
    fake.reply("GET", "/efetch.fcgi", status, body, {{"Content-Type", "text/xml; charset=UTF-8"}});
  }
};

TEST_F(PubMedFixture, SearchMapsEveryArticleExactly) {
  esearch(200, kEsearchTwo);
  efetch(200, kEfetchTwo);
  LogCapture log(kLogger);
  std::vector<SourceResult> results = source->search("covid vaccine [ti]", 5);

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The query is compared as a whole string, so parameter order and encoding are both fixed:
  // spaces become + and the brackets of the field tag are percent-encoded.
  EXPECT_EQ(requests[0].query, "db=pubmed&term=covid+vaccine+%5Bti%5D&retmax=5&retmode=json&sort=relevance");
  // The ids from the esearch reply are joined with a comma, encoded as %2C, so one request fetches
  // both articles.
  EXPECT_EQ(requests[1].query, "db=pubmed&id=33723402%2C35000111&retmode=xml&rettype=abstract");
  EXPECT_EQ(requests[0].header("User-Agent"), SOURCES_USER_AGENT);

  ASSERT_EQ(results.size(), 2u);
  const SourceResult& a = results[0];
  EXPECT_EQ(a.title, "Efficacy of a novel vaccine.");
  // Each labelled section becomes "LABEL: text", an unlabelled one stays bare, and the sections
  // are joined by single spaces. The &amp; entity arrives decoded.
  EXPECT_EQ(a.content, "BACKGROUND: Vaccines & trials. RESULTS: It worked. Unlabelled end.");
  EXPECT_EQ(a.url, "https://pubmed.ncbi.nlm.nih.gov/33723402/");
  EXPECT_EQ(a.source, "pubmed");
  // Ngo has initials but no ForeName, and the initials are not used, so the last name stands
  // alone. A collective name takes the place of a personal one, and the order of the document is
  // kept.
  EXPECT_EQ(a.authors, (std::vector<std::string>{"Jane A Smith", "Ngo", "COVID Study Group"}));
  ASSERT_TRUE(a.date);
  EXPECT_EQ(a.date->isoformat(), "2021-03-15T00:00:00");  // the month name keeps its month
  // Comparing the dump also fixes the key order. The PMID is the article's own and not the 999
  // from the corrections list, and mesh_terms takes descriptors only, so the qualifier
  // "epidemiology" is absent.
  EXPECT_EQ(
      a.metadata.dump(),
      R"({"pmid":"33723402","doi":"10.1038/s41586-021-03402-9","journal":"Nature","mesh_terms":["COVID-19","Vaccines"]})");

  const SourceResult& b = results[1];
  EXPECT_EQ(b.title, "A case report.");
  EXPECT_EQ(b.content, "No abstract available");
  EXPECT_EQ(b.authors, (std::vector<std::string>{"John Doe"}));
  // The reply has just a year here, so month and day both fall back to 1.
  EXPECT_EQ(b.date->isoformat(), "2022-01-01T00:00:00");
  // The reference list's DOI belongs to another paper.
  EXPECT_EQ(b.metadata.dump(), R"({"pmid":"35000111","doi":"","journal":"Cureus","mesh_terms":[]})");

  EXPECT_EQ(log.lines(), (std::vector<std::string>{"info PubMed search 'covid vaccine [ti]' found 2 results"}));

  // Both articles are cached under their PMIDs: fetching them sends nothing.
  EXPECT_EQ(source->fetch("35000111")->title, "A case report.");
  // The count is still the esearch and the efetch from the search above, which proves that fetch()
  // was answered from the cache.
  EXPECT_EQ(fake.count(), 2u);
}

// Calls the detail fetch directly, so no esearch reply has to be queued.
TEST_F(PubMedFixture, InlineMarkupMedlineDateAndCollectiveAuthorsAreKept) {
  efetch(200, kEfetchMarkup);
  std::vector<SourceResult> results = source->_fetch_details({"37900001"});
  ASSERT_EQ(results.size(), 1u);
  const SourceResult& r = results[0];
  EXPECT_EQ(r.title, "Base editing of HBB in CD34+ cells.");
  // Markup is flattened to its text with nothing put in its place: CO<sub>2</sub> reads CO2, and
  // 10<sup>6</sup> reads 106, so the exponent can no longer be told from the digits before it.
  EXPECT_EQ(r.content, "METHODS: Cells were kept at 5% CO2 and 106 per mL. RESULTS: HBB was corrected.");
  EXPECT_EQ(r.authors, (std::vector<std::string>{"Ada Okafor", "Sickle Cell Gene Therapy Consortium"}));
  ASSERT_TRUE(r.date);
  // From the MedlineDate "2023 Nov-Dec" only the year is used, and the month range is dropped in
  // favour of January 1.
  EXPECT_EQ(r.date->isoformat(), "2023-01-01T00:00:00");
}

TEST_F(PubMedFixture, KeyAndEmailTravelLastAndSetTheSpacing) {
  auto keyed = make("SECRETKEY", "me@lab.org", 2.0);
  // A key overrides the spacing passed to the constructor: 2.0 was given, yet 0.1 applies.
  EXPECT_DOUBLE_EQ(keyed->rate_limit, 0.1);
  esearch(200, R"({"esearchresult":{"idlist":[]}})");
  // With no limit given, retmax is 10. The sort option replaces the default relevance, mindate has
  // no value and is left out, and foo is not a recognised option, so it is dropped without an
  // error. The key and the email follow the search options.
  keyed->search("x", std::nullopt, Options{{"sort", "date"}, {"mindate", ""}, {"maxdate", "2024/01/01"}, {"foo", 1}});
  EXPECT_EQ(
      fake.requests()[0].query,
      "db=pubmed&term=x&retmax=10&retmode=json&sort=date&maxdate=2024%2F01%2F01&api_key=SECRETKEY&email=me%40lab.org");

  auto empty_key = make("", std::nullopt, 2.0);
  EXPECT_DOUBLE_EQ(empty_key->rate_limit, 2.0);
  esearch(200, R"({"esearchresult":{"idlist":[]}})");
  empty_key->search("x");
  // Index 1 is this search's own esearch, so the earlier search sent one request: an empty id list
  // ends the search before any efetch.
  EXPECT_EQ(fake.requests()[1].query, "db=pubmed&term=x&retmax=10&retmode=json&sort=relevance");
}

TEST_F(PubMedFixture, SecondRequestWaitsForTheSpacing) {
  esearch(200, kEsearchTwo);
  efetch(200, kEfetchTwo);
  source->search("x");
  ASSERT_EQ(time.sleeps.size(), 1u);  // the efetch right after the esearch
  // The sleep covers the full spacing. The first request does not wait, because there is no
  // earlier one to keep a distance from.
  EXPECT_NEAR(time.sleeps[0], 0.34, 1e-6);
}

// Each failure must end in an empty result, one printed line and one log line, without an
// exception reaching the caller.
TEST_F(PubMedFixture, FailedRequestsPrintAndLogOnceAndAreNotRetried) {
  struct Case {
    // Kept as a function so that a reply is queued only when its own case runs; queuing them all
    // up front would mix the replies of different cases on one endpoint.
    std::function<void()> script;
    std::string printed_prefix;
    std::string logged_prefix;
  };
  // The reply is held back for 1500 ms while the source in the loop is set up with 0.4 seconds, so
  // the request gives up before the body arrives.
  auto slow = [this] {
    fake.reply("GET", "/esearch.fcgi", test::FakeReply{200, "{}", {}, std::chrono::milliseconds(1500)});
  };
  // Status errors have their own wording, while a timeout and an undecodable body share "Request
  // failed". In the last case the byte C3 opens a two-byte UTF-8 sequence, but 28 is not a
  // continuation byte, so the body is invalid UTF-8 and is reported as a failed request, not as a
  // parse error.
  const std::vector<Case> cases = {
      {[this] { esearch(429, "{}"); }, "[PubMed ERROR] HTTP 429: Too Many Requests",
       "error PubMed HTTP error 429: Too Many Requests"},
      {[this] { esearch(500, "oops"); }, "[PubMed ERROR] HTTP 500: Internal Server Error",
       "error PubMed HTTP error 500: Internal Server Error"},
      {slow, "[PubMed ERROR] Request failed: ", "error PubMed request failed: "},
      {[this] { esearch(200, std::string("\xc3\x28", 2)); },
       "[PubMed ERROR] Request failed: ", "error PubMed request failed: "},
  };
  for (const Case& c : cases) {
    fake.clear_requests();
    c.script();
    // The source carries a key so that the check at the end of the loop has something to find if
    // the request URL leaks into the printed message.
    auto keyed = std::make_unique<PubMedSource>("SECRETKEY", std::nullopt, 0.34, settings(fake.base_url(), 0.4));
    LogCapture log(kLogger);
    TerminalCapture out(keyed);
    EXPECT_TRUE(keyed->search("q").empty());
    auto printed = out.lines();
    // This has to be an ASSERT, because printed[0] is read further down.
    ASSERT_TRUE(one_line_starting(printed, c.printed_prefix));
    ASSERT_TRUE(one_line_starting(log.lines(), c.logged_prefix));
    // One request means that the failure was not retried and that no efetch followed.
    EXPECT_EQ(fake.count(), 1u);
    EXPECT_EQ(printed[0].find("SECRETKEY"), std::string::npos);
  }
}

TEST(PubMedUnreachable, ConnectionRefusedIsAUrlErrorWithoutTheKey) {
  // Uses a loopback port where no server is expected, so the connection is refused at once and no
  // fake is needed.
  PubMedSource source("SECRETKEY", std::nullopt, 0.34, settings("http://127.0.0.1:1", 2.0));
  LogCapture log(kLogger);
  TerminalCapture out(source);
  EXPECT_TRUE(source.search("q").empty());
  auto printed = out.lines();
  ASSERT_EQ(printed.size(), 1u);
  // Searching backwards from position 0 can match only at the start of the string, so this is a
  // prefix test; the rest of the message depends on the system.
  EXPECT_EQ(printed[0].rfind("[PubMed ERROR] URL error: ", 0), 0u) << printed[0];
  EXPECT_EQ(log.lines()[0].rfind("error PubMed URL error: ", 0), 0u);
  EXPECT_EQ(log.text().find("SECRETKEY"), std::string::npos);
}

// Separates replies that cannot be parsed from those that parse but report trouble. In the second
// group the API's message is printed and the search still carries on with whatever ids it was
// given.
TEST_F(PubMedFixture, EsearchRepliesOfEveryShape) {
  struct Case {
    std::string body;
    std::vector<std::string> printed;
    std::string logged;  // the one log line (empty: none)
    // Counts the ids in the esearch reply, not the results returned: it decides whether an efetch
    // is expected at all.
    std::size_t results;
  };
  // An empty body is silent, with nothing printed or logged. Broken JSON, a wrong container type
  // and a numeric id all count as parse errors, whereas a missing esearchresult is simply a search
  // without results. An error list does not stop the search: its one id is still fetched.
  const std::vector<Case> cases = {
      {"", {}, "", 0},
      {"not json", {}, "error PubMed search parse error: ", 0},
      {"[1, 2]", {}, "error PubMed search parse error: ", 0},
      {R"({"esearchresult": []})", {}, "error PubMed search parse error: ", 0},
      {R"({"esearchresult":{"idlist":[123]}})", {}, "error PubMed search parse error: ", 0},
      {R"({"header":{}})", {}, "info PubMed search 'q' returned no results", 0},
      {R"({"esearchresult":{"ERROR":"Invalid query","idlist":[]}})",
       {"[PubMed ERROR] API error: Invalid query"},
       "info PubMed search 'q' returned no results",
       0},
      {R"({"esearchresult":{"errorlist":{"phrasesnotfound":["zzq"]},"idlist":["35000111"]}})",
       {R"([PubMed ERROR] Error list: {"phrasesnotfound":["zzq"]})"},
       "info PubMed search 'q' found 1 results",
       1},
  };
  for (const Case& c : cases) {
    fake.clear_requests();
    esearch(200, c.body);
    if (c.results > 0) efetch(200, kEfetchTwo);
    LogCapture log(kLogger);
    TerminalCapture out(source);
    auto results = source->search("q");
    EXPECT_EQ(out.lines(), c.printed) << c.body;
    auto lines = log.lines();
    if (c.logged.empty()) {
      EXPECT_TRUE(lines.empty()) << c.body;
    } else {
      ASSERT_GE(lines.size(), 1u) << c.body;
      EXPECT_EQ(lines[0].rfind(c.logged, 0), 0u) << lines[0];
    }
    EXPECT_EQ(fake.count(), c.results > 0 ? 2u : 1u) << c.body;
    // The log line says 1 because it counts ids, while the result holds what efetch sent, here two
    // articles. Nothing filters the articles against the ids that were requested.
    EXPECT_EQ(results.size(), c.results > 0 ? 2u : 0u) << c.body;  // the reply holds two articles
  }
}

TEST_F(PubMedFixture, UnreadableEfetchReplyCachesNothing) {
  // PubmedArticle is never closed, so the document is not well-formed even though it contains a
  // readable PMID.
  efetch(200, "<PubmedArticleSet><PubmedArticle><PMID>1</PMID></PubmedArticleSet>");
  LogCapture log(kLogger);
  EXPECT_TRUE(source->_fetch_details({"1"}).empty());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("error PubMed parse error: ", 0), 0u);
  EXPECT_FALSE(source->get_cached("1"));
  // An empty id list returns before any request is made, so the count below stays at the one
  // efetch from above.
  EXPECT_TRUE(source->_fetch_details({}).empty());
  EXPECT_EQ(fake.count(), 1u);
  // Only one request went out, so there was nothing to space.
  EXPECT_TRUE(time.sleeps.empty());
}

// One article per case, mapped through the detail fetch.
TEST_F(PubMedFixture, ArticleFieldsEdgeCases) {
  struct Case {
    std::string inner;  // inside <PubmedArticle><MedlineCitation>
    // A missing ArticleTitle gives "Unknown Title", but an element that is present and empty gives
    // no title at all, hence the optional.
    std::optional<std::string> title;
    // Sections are joined with a space before the fallback is chosen. One empty section joins to
    // nothing and gives "No abstract available"; two empty ones join to a single space, which
    // counts as content and is kept.
    std::string content;
    // An author with only a ForeName is skipped, and so is an empty CollectiveName. Collective
    // names are flattened to text and trimmed.
    std::vector<std::string> authors;
    // Months may be numbers or names in any case, so "dec" is 12. An unreadable month such as
    // "Jul-Aug" falls back to January, but an impossible day, February 30, leaves the article
    // without a date. A MedlineDate needs a year: "1998 Dec-1999 Jan" gives 1998, and "Winter"
    // gives no date.
    std::optional<std::string> date;
    // The IdType match is case-sensitive, so "DOI" is ignored, and the first of several matching
    // ids wins.
    std::string doi;
  };
  const std::string pmid = "<PMID>7</PMID>";
  // The fragments sit directly under MedlineCitation without their usual Article or Journal
  // parents, so these cases also rely on the fields being found wherever they are nested.
  const std::vector<Case> cases = {
      {pmid + "<AbstractText Label=\"BACKGROUND\">x</AbstractText><AbstractText>y</AbstractText>",
       "Unknown Title",
       "BACKGROUND: x y",
       {},
       std::nullopt,
       ""},
      {pmid + "<AbstractText/>", "Unknown Title", "No abstract available", {}, std::nullopt, ""},
      {pmid + "<AbstractText></AbstractText><AbstractText></AbstractText>", "Unknown Title", " ", {}, std::nullopt, ""},
      {pmid + "<ArticleTitle><sup>1</sup>H NMR</ArticleTitle>",
       "1H NMR",
       "No abstract available",
       {},
       std::nullopt,
       ""},
      {pmid + "<ArticleTitle></ArticleTitle>", std::nullopt, "No abstract available", {}, std::nullopt, ""},
      {pmid + "<PubDate><Year>2021</Year><Month>03</Month></PubDate>",
       "Unknown Title",
       "No abstract available",
       {},
       "2021-03-01T00:00:00",
       ""},
      {pmid + "<PubDate><Year>2021</Year><Month>2</Month><Day>30</Day></PubDate>",
       "Unknown Title",
       "No abstract available",
       {},
       std::nullopt,
       ""},
      {pmid + "<PubDate><Year> 2021 </Year><Month>Jul-Aug</Month></PubDate>",
       "Unknown Title",
       "No abstract available",
       {},
       "2021-01-01T00:00:00",
       ""},
      {pmid + "<PubDate><Year>2019</Year><Month>dec</Month><Day>3</Day></PubDate>",
       "Unknown Title",
       "No abstract available",
       {},
       "2019-12-03T00:00:00",
       ""},
      {pmid + "<PubDate><MedlineDate>2021 Spring</MedlineDate></PubDate>",
       "Unknown Title",
       "No abstract available",
       {},
       "2021-01-01T00:00:00",
       ""},
      {pmid + "<PubDate><MedlineDate>1998 Dec-1999 Jan</MedlineDate></PubDate>",
       "Unknown Title",
       "No abstract available",
       {},
       "1998-01-01T00:00:00",
       ""},
      {pmid + "<PubDate><MedlineDate>Winter</MedlineDate></PubDate>",
       "Unknown Title",
       "No abstract available",
       {},
       std::nullopt,
       ""},
      {pmid + "<ArticleIdList><ArticleId IdType=\"DOI\">10.1/upper</ArticleId></ArticleIdList>",
       "Unknown Title",
       "No abstract available",
       {},
       std::nullopt,
       ""},
      {pmid + "<ArticleId IdType=\"doi\">10.1/first</ArticleId><ArticleId IdType=\"doi\">10.1/second</ArticleId>",
       "Unknown Title",
       "No abstract available",
       {},
       std::nullopt,
       "10.1/first"},
      {pmid + "<Author><ForeName>Only</ForeName></Author><Author><LastName>Lee</LastName></Author>",
       "Unknown Title",
       "No abstract available",
       {"Lee"},
       std::nullopt,
       ""},
      {pmid + "<Author><CollectiveName> GTEx <i>Consortium</i> </CollectiveName></Author><Author><CollectiveName/>"
              "</Author>",
       "Unknown Title",
       "No abstract available",
       {"GTEx Consortium"},
       std::nullopt,
       ""},
  };
  for (const Case& c : cases) {
    efetch(200, article_set("<PubmedArticle><MedlineCitation>" + c.inner + "</MedlineCitation></PubmedArticle>"));
    // Every case reuses PMID 7 and still sees its own reply, so the detail fetch always sends a
    // request and does not read the cache.
    auto results = source->_fetch_details({"7"});
    ASSERT_EQ(results.size(), 1u) << c.inner;
    const SourceResult& r = results[0];
    EXPECT_EQ(r.title, c.title) << c.inner;
    EXPECT_EQ(r.content, c.content) << c.inner;
    EXPECT_EQ(r.authors, c.authors) << c.inner;
    EXPECT_EQ(r.date ? std::optional<std::string>(r.date->isoformat()) : std::nullopt, c.date) << c.inner;
    EXPECT_EQ(r.metadata["doi"], c.doi) << c.inner;
  }
}

// Checks that a long author list is not cut short, and that an article without a PMID is still
// returned and cached, under an empty key and with nothing between the last two slashes of its
// URL.
TEST_F(PubMedFixture, ManyAuthorsAndAnArticleWithoutPmid) {
  std::string authors;
  for (int i = 0; i < 40; ++i) authors += "<Author><LastName>L" + std::to_string(i) + "</LastName></Author>";
  efetch(200, article_set("<PubmedArticle><MedlineCitation><PMID>5</PMID><AuthorList>" + authors +
                          "</AuthorList></MedlineCitation></PubmedArticle><PubmedArticle><MedlineCitation>"
                          "<ArticleTitle>No id</ArticleTitle></MedlineCitation></PubmedArticle>"));
  auto results = source->_fetch_details({"5"});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].authors.size(), 40u);
  EXPECT_EQ(results[1].url, "https://pubmed.ncbi.nlm.nih.gov//");
  EXPECT_EQ(results[1].metadata["pmid"], "");
  EXPECT_EQ(source->get_cached("")->title, "No id");
}

TEST_F(PubMedFixture, FetchAndRewrittenSearches) {
  efetch(200, kEfetchTwo);
  // The string is sent as the id parameter unchanged, so two ids in one call work. The first
  // article is returned, but both are cached under their own PMIDs, which is why the next two
  // fetches send nothing.
  auto first = source->fetch("33723402,35000111");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->metadata["pmid"], "33723402");
  EXPECT_EQ(fake.requests()[0].param("id"), "33723402,35000111");
  EXPECT_TRUE(source->fetch("33723402"));
  EXPECT_TRUE(source->fetch("35000111"));
  EXPECT_EQ(fake.count(), 1u);

  efetch(200, article_set(""));
  // A valid reply without articles makes fetch() return an empty optional.
  EXPECT_FALSE(source->fetch("424242"));

  esearch(200, R"({"esearchresult":{"idlist":[]}})");
  esearch(200, R"({"esearchresult":{"idlist":[]}})");
  source->search_mesh("Neoplasms", 3);
  source->search_clinical_trials("aspirin");
  // Filtered by path, since the fake has also recorded the two efetch requests made earlier in
  // this test.
  auto searches = fake.requests("GET", "/esearch.fcgi");
  ASSERT_EQ(searches.size(), 2u);
  // The heading is quoted and tagged as a MeSH term, and the limit passes through to retmax.
  EXPECT_EQ(searches[0].param("term"), "\"Neoplasms\"[MeSH Terms]");
  EXPECT_EQ(searches[0].param("retmax"), "3");
  EXPECT_EQ(searches[0].param("sort"), "relevance");
  // The caller's query is put in parentheses so that an OR inside it cannot escape the trial
  // filter added after it.
  EXPECT_EQ(searches[1].param("term"), "(aspirin) AND (Clinical Trial[pt] OR Randomized Controlled Trial[pt])");
  EXPECT_EQ(searches[1].param("retmax"), "10");
  EXPECT_TRUE(source->is_available());
}

}  // namespace
}  // namespace velmora::sdk::sources
