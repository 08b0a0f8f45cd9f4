// OpenAlex, the open catalogue of scholarly works, over its REST API: keyword search with year,
// open-access and type filters, works fetched by id or DOI, citing works, works of a concept and
// recent works. Abstracts arrive as an inverted index and are rebuilt here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "velmora/sdk/sources/base.h"

namespace velmora::sdk::sources {

class OpenAlexSource : public HttpDataSource {
 public:
  static constexpr const char* SOURCE_NAME = "openalex";
  // The REST API root; VELMORA_OPENALEX_URL replaces it.
  static constexpr const char* PUBLIC_BASE_URL = "https://api.openalex.org";
  static constexpr const char* WORK_PAGE_PREFIX = "https://openalex.org/";

  // email is sent as mailto with every request (the service's polite pool).
  explicit OpenAlexSource(std::optional<std::string> email = std::nullopt, double rate_limit = 0.1,
                          const ServiceSettings& settings = {});

  std::string source_name() const override { return SOURCE_NAME; }

  std::optional<std::string> email;

  // Waits for the spacing, sends one GET to <base>/<endpoint>?<params, then mailto> and gives the
  // decoded reply, or nullopt after a failure that it has logged.
  std::optional<Json> _make_request(const std::string& endpoint, QueryParams params = {});

  // Options: "year_range" ([start, end]), "open_access_only" (flag), "sort_by" ("relevance_score",
  // "cited_by_count", "publication_date"), "type" (a work type such as "journal-article").
  // A reply that is not a map, or whose results is not a list, raises std::runtime_error.
  std::vector<SourceResult> search(const std::string& query, std::optional<int> max_results = std::nullopt,
                                   const Options& options = Options::object()) override;

  // One work record as a result, or nullopt (logged) when it cannot be mapped.
  std::optional<SourceResult> _parse_work(const Json& work) const;
  // The abstract from {word: [positions]}; empty text when there is none or it cannot be read.
  static std::string _reconstruct_abstract(const Json& inverted_index);

  // By OpenAlex work id (W...), work address, DOI or DOI address.
  std::optional<SourceResult> fetch(const std::string& identifier, const Options& options = Options::object()) override;
  // The lookups below raise std::runtime_error for a reply of an unexpected shape.
  std::vector<SourceResult> get_cited_by(const std::string& work_id, int max_results = 10);
  std::vector<SourceResult> search_by_concept(const std::string& concept_name, int max_results = 10);
  std::vector<SourceResult> get_trending(int days = 30, int max_results = 10);

 private:
  std::vector<SourceResult> most_cited(const std::string& filter, int max_results);
  std::vector<SourceResult> map_results(const Json& data, std::optional<int> limit) const;
};

}  // namespace velmora::sdk::sources
