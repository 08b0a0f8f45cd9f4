// The literature sources as their users hold them: built without options (their addresses from
// the environment), searched through the DataSource contract alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "sdk/sources/sources_test_support.h"
#include "support/http_fake.h"
#include "velmora/sdk/sources/arxiv.h"
#include "velmora/sdk/sources/biorxiv.h"
#include "velmora/sdk/sources/openalex.h"
#include "velmora/sdk/sources/pubmed.h"
#include "velmora/sdk/sources/semantic_scholar.h"

namespace velmora::sdk::sources {
namespace {

using testing::TerminalCapture;

const char* const kVariables[] = {"VELMORA_PUBMED_URL", "VELMORA_OPENALEX_URL", "VELMORA_SEMANTIC_SCHOLAR_URL",
                                  "VELMORA_BIORXIV_API", "VELMORA_ARXIV_URL"};

// Points every source at base (the arXiv client at base + "/arxiv") for the life of the object.
struct SourcesAt {
  explicit SourcesAt(const std::string& base) {
    for (const char* name : kVariables)
      ::setenv(name, (base + (std::string(name) == "VELMORA_ARXIV_URL" ? "/arxiv" : "")).c_str(), 1);
    ::setenv("VELMORA_SOURCES_TIMEOUT", "2", 1);
  }
  ~SourcesAt() {
    for (const char* name : kVariables) ::unsetenv(name);
    ::unsetenv("VELMORA_SOURCES_TIMEOUT");
  }
};

std::vector<std::unique_ptr<DataSource>> every_source() {
  std::vector<std::unique_ptr<DataSource>> out;
  out.push_back(std::make_unique<PubMedSource>("NCBIKEY"));
  out.push_back(std::make_unique<OpenAlexSource>());
  // The built-in client with its address from the environment, without the pause between requests.
  out.push_back(std::make_unique<ArXivSource>(
      arxiv::builtin_package({.query_url = std::nullopt, .timeout = 2.0, .page_size = 100, .page_delay = 0.0})));
  out.push_back(std::make_unique<SemanticScholarSource>());
  out.push_back(std::make_unique<BioRxivSource>());
  out.push_back(std::make_unique<MedRxivSource>());
  // The spacing between a search and a fetch is not what these tests are about.
  for (auto& source : out)
    if (auto* paced = dynamic_cast<HttpDataSource*>(source.get())) paced->set_sleeper([](double) {});
  return out;
}

TEST(SourcesContract, EverySourceSearchesItsServiceThroughTheContract) {
  test::HttpFake fake;
  fake.always("GET", "/esearch.fcgi", {200, R"({"esearchresult":{"idlist":["1"]}})", {}, {}});
  fake.always("GET", "/efetch.fcgi",
              {200,
               "<PubmedArticleSet><PubmedArticle><MedlineCitation><PMID>1</PMID><ArticleTitle>P</ArticleTitle>"
               "</MedlineCitation></PubmedArticle></PubmedArticleSet>",
               {},
               {}});
  fake.always("GET", "/works", {200, R"({"results":[{"id":"https://openalex.org/W1","title":"O"}]})", {}, {}});
  fake.always("GET", "/arxiv",
              {200,
               "<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><id>http://arxiv.org/abs/1</id><title>A</title>"
               "</entry></feed>",
               {{"Content-Type", "application/atom+xml"}},
               {}});
  fake.always("GET", "/paper/search", {200, R"({"data":[{"paperId":"s1","title":"S"}]})", {}, {}});
  // The preprint window ends today: any other address answers with a preprint listing.
  fake.set_default({200, R"({"collection":[{"doi":"10.1101/x","title":"crispr B"}]})", {}, {}});

  SourcesAt env(fake.base_url());
  const std::vector<std::string> names = {"pubmed", "openalex", "arxiv", "semantic_scholar", "biorxiv", "medrxiv"};
  auto sources = every_source();
  for (std::size_t i = 0; i < sources.size(); ++i) {
    DataSource& source = *sources[i];
    EXPECT_EQ(source.source_name(), names[i]);
    EXPECT_TRUE(source.is_available());
    std::vector<SourceResult> results = source.search("crispr", 3);
    ASSERT_EQ(results.size(), 1u) << names[i];
    EXPECT_EQ(results[0].source, names[i]);
    EXPECT_TRUE(results[0].title.has_value());
  }
  EXPECT_EQ(fake.requests("GET", "/esearch.fcgi")[0].param("api_key"), "NCBIKEY");
}

TEST(SourcesContract, AnUnreachableServiceGivesEmptyResultsNeverAFailure) {
  SourcesAt env("http://127.0.0.1:1");
  auto sources = every_source();
  TerminalCapture out;
  for (auto& source : sources) {
    out.hand(*source);
    EXPECT_NO_THROW({
      EXPECT_TRUE(source->search("crispr").empty()) << source->source_name();
      EXPECT_FALSE(source->fetch("10.1101/2020.01.01.000001")) << source->source_name();
    });
  }
  const auto printed = out.lines();
  for (const std::string& line : printed) EXPECT_EQ(line.find("NCBIKEY"), std::string::npos) << line;
  // PubMed, Semantic Scholar and both preprint servers print; OpenAlex and arXiv only log.
  EXPECT_EQ(printed.size(), 8u);
}

// A source handed no terminal keeps its failures to the log: nothing of its own reaches the
// process's streams, whoever owns them.
TEST(SourcesContract, WithoutATerminalNothingReachesTheProcessStreams) {
  SourcesAt env("http://127.0.0.1:1");
  auto sources = every_source();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  for (auto& source : sources) {
    EXPECT_TRUE(source->search("crispr").empty()) << source->source_name();
    EXPECT_FALSE(source->fetch("10.1101/2020.01.01.000001")) << source->source_name();
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "");
  // Standard error holds only the logger's own fallback lines, none of a source's own.
  for (const std::string& line : testing::split_lines(err))
    EXPECT_NE(line.find(" error velmora.sdk.sources."), std::string::npos) << line;
}

}  // namespace
}  // namespace velmora::sdk::sources
