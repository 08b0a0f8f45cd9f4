// PubMed through the NCBI E-utilities: esearch turns a query into PMIDs (JSON), efetch returns
// the articles of those PMIDs (XML), which become source results with labelled abstracts,
// authors, dates, journals, DOIs and MeSH terms.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "velmora/sdk/sources/base.h"

namespace velmora::sdk::sources {

class PubMedSource : public HttpDataSource {
 public:
  static constexpr const char* SOURCE_NAME = "pubmed";
  // The E-utilities programs live below this address; VELMORA_PUBMED_URL replaces it.
  static constexpr const char* PUBLIC_EUTILS_URL = "https://eutils.ncbi.nlm.nih.gov/entrez/eutils";
  static constexpr const char* ARTICLE_PAGE_PREFIX = "https://pubmed.ncbi.nlm.nih.gov/";

  // With an API key the spacing is always 0.1 s (the service's allowance with a key); an empty
  // key counts as none.
  explicit PubMedSource(std::optional<std::string> api_key = std::nullopt,
                        std::optional<std::string> email = std::nullopt, double rate_limit = 0.34,
                        const ServiceSettings& settings = {});

  std::string source_name() const override { return SOURCE_NAME; }

  std::optional<std::string> api_key;
  std::optional<std::string> email;

  std::string esearch_url() const { return base_url() + "/esearch.fcgi"; }
  std::string efetch_url() const { return base_url() + "/efetch.fcgi"; }

  // Appends api_key and email (when set) to params, waits for the spacing, sends one GET and
  // gives the body, or nullopt after a failure that it has printed and logged.
  std::optional<std::string> _make_request(const std::string& url, QueryParams& params);

  // Options: "sort" (default "relevance"), "mindate", "maxdate" (service form 2020/01/31).
  std::vector<SourceResult> search(const std::string& query, std::optional<int> max_results = std::nullopt,
                                   const Options& options = Options::object()) override;
  // One efetch request for all PMIDs; every mapped article is cached under its PMID.
  std::vector<SourceResult> _fetch_details(const std::vector<std::string>& pmids);
  // One PubmedArticle element as a result, or nullopt (logged) when it cannot be read.
  std::optional<SourceResult> _parse_article(const pugi::xml_node& article) const;

  // By PMID, from the cache when it was seen before.
  std::optional<SourceResult> fetch(const std::string& identifier, const Options& options = Options::object()) override;
  std::vector<SourceResult> search_mesh(const std::string& mesh_term, int max_results = 10);
  std::vector<SourceResult> search_clinical_trials(const std::string& query, int max_results = 10);
};

}  // namespace velmora::sdk::sources
