// Web search through the Google Custom Search JSON API: one GET per search against one
// programmable search engine (cx), authorised by an API key; its items become "web_result"
// records. Besides the plain search: a search restricted to four scholarly sites, a PDF search
// and a fetch that returns the first hit for the identifier.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/sdk/sources/base.h"

namespace velmora::sdk::sources {

class GoogleSearchSource : public HttpDataSource {
 public:
  static constexpr const char* SOURCE_NAME = "google_search";
  // The search endpoint; VELMORA_GOOGLE_SEARCH_URL replaces it.
  static constexpr const char* PUBLIC_BASE_URL = "https://www.googleapis.com/customsearch/v1";
  // The hosts of the scholarly filter, in the order they are joined.
  static constexpr std::array<const char*, 4> SCHOLARLY_SITES = {"scholar.google.com", "pubmed.ncbi.nlm.nih.gov",
                                                                 "arxiv.org", "researchgate.net"};

  // Empty text counts as no argument: the key then comes from GOOGLE_API_KEY and the engine id
  // from GOOGLE_CX, read here only.
  explicit GoogleSearchSource(std::optional<std::string> api_key = std::nullopt,
                              std::optional<std::string> cx = std::nullopt, double rate_limit = 0.5,
                              const ServiceSettings& settings = {});

  std::string source_name() const override { return SOURCE_NAME; }

  // Sent as the query field "key"; it travels in the address, so every printed or logged line
  // is scrubbed of it.
  std::optional<std::string> api_key;
  std::optional<std::string> cx;

  // True when both the key and the engine id are present; sends nothing.
  bool is_available() override;

  // Options "date_restrict" ("d7"), "site_search", "file_type" ("pdf") and "lr" ("lang_en"),
  // sent when given and not empty. At most max_results (default 10) and at most 10 results.
  std::vector<SourceResult> search(const std::string& query, std::optional<int> max_results = std::nullopt,
                                   const Options& options = Options::object()) override;
  // The first hit of a one-result search for the identifier; options unused.
  std::optional<SourceResult> fetch(const std::string& identifier, const Options& options = Options::object()) override;
  // The query restricted to SCHOLARLY_SITES ("Q site:A OR site:B OR ...").
  std::vector<SourceResult> search_scholarly(const std::string& query, int max_results = 10);
  std::vector<SourceResult> search_pdfs(const std::string& query, int max_results = 10);

  // Sleeps for what is left of rate_limit since the last request started, never longer than
  // rate_limit, then stamps the start.
  void _rate_limit_wait();
  // Adds key and cx to params, pauses and sends one GET; the parsed reply, or nullopt after a
  // printed and logged failure (also when the key or the engine id is missing, without pausing).
  std::optional<Json> _make_request(QueryParams params);

 private:
  void report(const std::string& printed, const std::string& logged) const;
};

// A publication time as pages write it: an ISO-8601 date, or date and time (separated by "T"
// or a space) with optional seconds, fraction and zone ("Z", "+01:00", "+0100"). The zone is
// kept as an offset; nullopt for anything else.
std::optional<DateTime> parse_publication_time(std::string_view text);

}  // namespace velmora::sdk::sources
