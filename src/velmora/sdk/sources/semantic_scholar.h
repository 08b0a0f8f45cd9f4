// Papers of the Semantic Scholar Graph API (version 1): keyword search with year, field-of-study
// and open-access filters, papers fetched by id, DOI or PMID, citations, references and the
// papers of an author. The only literature source that retries: after a rate-limit reply it
// waits 2, 4 and 8 seconds.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "velmora/sdk/sources/base.h"

namespace velmora::sdk::sources {

class SemanticScholarSource : public HttpDataSource {
 public:
  static constexpr const char* SOURCE_NAME = "semantic_scholar";
  // The Graph API root; VELMORA_SEMANTIC_SCHOLAR_URL replaces it.
  static constexpr const char* PUBLIC_BASE_URL = "https://api.semanticscholar.org/graph/v1";
  static constexpr const char* PAPER_PAGE_PREFIX = "https://www.semanticscholar.org/paper/";
  static constexpr const char* SEARCH_FIELDS =
      "paperId,title,abstract,authors,year,citationCount,influentialCitationCount,publicationDate,journal,"
      "externalIds,openAccessPdf,fieldsOfStudy,s2FieldsOfStudy";
  static constexpr const char* SHORT_PAPER_FIELDS = "paperId,title,abstract,authors,year,citationCount";

  // With an API key (sent as x-api-key) the spacing is always 0.5 s; an empty key counts as none.
  explicit SemanticScholarSource(std::optional<std::string> api_key = std::nullopt, double rate_limit = 3.0,
                                 const ServiceSettings& settings = {});

  std::string source_name() const override { return SOURCE_NAME; }

  std::optional<std::string> api_key;

  // Up to max_retries attempts, each after the spacing wait; a 429 reply waits 2 * 2^attempt
  // seconds and tries again, any other failure ends the call. The decoded reply, or nullopt
  // after a failure that it has printed (and, except for rate limiting, logged).
  std::optional<Json> _make_request(const std::string& endpoint, QueryParams params = {},
                                    const std::string& method = "GET", int max_retries = 3);

  // Options: "year_range" ([first, last]), "fields_of_study" (list of names such as "Medicine"),
  // "open_access_only" (flag). A reply that is not a map, or whose data is not a list, raises
  // std::runtime_error.
  std::vector<SourceResult> search(const std::string& query, std::optional<int> max_results = std::nullopt,
                                   const Options& options = Options::object()) override;

  // One paper record as a result, or nullopt (logged) when it cannot be mapped.
  std::optional<SourceResult> _parse_paper(const Json& paper) const;

  // By paper id, "10..." DOI, PMID of seven digits or more, or a prefixed id ("ARXIV:...").
  std::optional<SourceResult> fetch(const std::string& identifier, const Options& options = Options::object()) override;
  // The lookups raise std::runtime_error for a reply of an unexpected shape.
  std::vector<SourceResult> get_citations(const std::string& paper_id, int max_results = 10);
  std::vector<SourceResult> get_references(const std::string& paper_id, int max_results = 10);
  std::vector<SourceResult> search_by_author(const std::string& author_name, int max_results = 10);

 private:
  std::vector<SourceResult> linked_papers(const std::string& paper_id, const char* link, const char* key,
                                          int max_results);
};

}  // namespace velmora::sdk::sources
