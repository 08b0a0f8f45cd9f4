/*
 * Turns paper lookups into requests to the Semantic Scholar Graph API and maps the JSON records
 * that come back to SourceResult values. The public calls build an endpoint and parameters,
 * _make_request spaces, sends and decodes, and _parse_paper maps one record at a time. A failed
 * request arrives as nullopt and becomes an empty answer, while a list of the wrong shape throws
 * from as_list. search and fetch fill the result cache, which fetch consults before it sends a
 * request; the citation and reference lists ask for fewer fields and leave the cache alone.
 */
#include "velmora/sdk/sources/semantic_scholar.h"

#include <algorithm>
#include <stdexcept>

#include "platform/text.h"

namespace velmora::sdk::sources {

namespace {

namespace text = platform::text;

const ServiceVoice kVoice{"SemanticScholar", "Semantic Scholar", "velmora.sdk.sources.semantic_scholar", std::nullopt,
                          nullptr};

}  // namespace

SemanticScholarSource::SemanticScholarSource(std::optional<std::string> key, double spacing,
                                             const ServiceSettings& settings)
    : HttpDataSource(settings, "VELMORA_SEMANTIC_SCHOLAR_URL", PUBLIC_BASE_URL), api_key(std::move(key)) {
  // rate_limit is inherited, so it is set in the body and not in the initializer list. It is read
  // from the member api_key, since key has been moved from by now.
  rate_limit = api_key && !api_key->empty() ? 0.5 : spacing;
  _last_request = 0.0;
}

// The address and headers are built once and reused by each attempt. The endpoint is appended as
// it stands, so callers must pass ids through safe_path first; parameter values are encoded here.
// With max_retries of 0 or less the loop is skipped and no request is sent.
std::optional<Json> SemanticScholarSource::_make_request(const std::string& endpoint, QueryParams params,
                                                         const std::string& method, int max_retries) {
  std::string address = base_url() + "/" + endpoint;
  if (!params.empty()) address += "?" + form_encode(params);
  platform::http::Headers headers = {{"Accept", "application/json"}, {"User-Agent", SOURCES_USER_AGENT}};
  if (api_key && !api_key->empty()) headers.emplace_back("x-api-key", *api_key);
  (void)method;  // every caller reads with GET

  for (int attempt = 0; attempt < max_retries; ++attempt) {
    _rate_limit_wait();
    HttpOutcome reply = http_get(address, headers);
    if (reply.kind == HttpOutcome::Kind::ok) {
      // A body that is not JSON ends the call at once: the request itself succeeded, so it is not
      // repeated.
      try {
        return platform::json::parse(reply.body);
      } catch (const std::exception& e) {
        kVoice.to(terminal()).request_failed(e.what());
        return std::nullopt;
      }
    }
    if (reply.kind == HttpOutcome::Kind::http_error && reply.status == 429) {
      // The shift doubles the wait: attempt 0 gives 2 << 0 = 2, attempt 1 gives 4 and attempt 2
      // gives 8. This pause comes on top of the spacing wait at the head of the loop.
      const long long wait = 2LL << attempt;
      kVoice.to(terminal())
          .print("[SemanticScholar] Rate limited (429), waiting " + std::to_string(wait) + "s (attempt " +
                 std::to_string(attempt + 1) + "/" + std::to_string(max_retries) + ")");
      sleep(static_cast<double>(wait));
      continue;
    }
    // Outcomes other than success and 429 land here, including other HTTP errors, and are reported
    // without another try.
    kVoice.to(terminal()).report(reply);
    return std::nullopt;
  }
  kVoice.to(terminal()).print("[SemanticScholar ERROR] Max retries (" + std::to_string(max_retries) + ") exceeded");
  return std::nullopt;
}

// Options become query parameters, one request is sent and the mapped records are filtered and
// cached. An absent max_results asks for 10 and larger values are capped at 100. Bad options throw
// before the request goes out; a failed request gives an empty list, just as a search without hits
// does.
std::vector<SourceResult> SemanticScholarSource::search(const std::string& query, std::optional<int> max_results,
                                                        const Options& options) {
  const Options opts = options.is_object() ? options : Options::object();
  QueryParams params = {
      {"query", query}, {"limit", std::min(max_results.value_or(10), 100)}, {"fields", SEARCH_FIELDS}};
  // A null or otherwise falsy range means no year filter. A pair such as [2019, 2021] is sent as
  // "2019-2021".
  if (Json range = opts.value("year_range", Json()); truthy(range)) {
    if (!range.is_array() || range.size() != 2) throw std::invalid_argument("year_range must be a pair of years");
    params.emplace_back("year", display(range[0]) + "-" + display(range[1]));
  }
  if (Json fields = opts.value("fields_of_study", Json()); truthy(fields)) {
    // The names travel as one comma-separated parameter: ["Medicine", "Biology"] becomes
    // "Medicine,Biology".
    std::vector<std::string> names;
    for (const Json& f : as_list(fields, "fields_of_study")) names.push_back(display(f));
    params.emplace_back("fieldsOfStudy", text::join(names, ","));
  }
  const bool open_access_only = truthy(opts.value("open_access_only", Json(false)));
  if (open_access_only) params.emplace_back("openAccessPdf", "");

  std::optional<Json> data = _make_request("paper/search", std::move(params));
  if (!data || !truthy(*data)) return {};
  const Json papers = get(*data, "data", Json::array());
  std::vector<SourceResult> results;
  for (const Json& paper : as_list(papers, "data")) {
    std::optional<SourceResult> result = _parse_paper(paper);
    if (!result) continue;
    // The flag is checked again on the mapped record, so a paper without a PDF address is dropped
    // even when the service returned it. The list can therefore be shorter than the limit.
    if (open_access_only && !truthy(get(result->metadata, "open_access_url"))) continue;
    results.push_back(*result);
    // The result is copied into the list first and moved into the cache second; the other order
    // would append a moved-from value. The paperId is the key, so a later fetch by that id can be
    // answered from the cache.
    cache_result(cache_key(get(paper, "paperId", "")), std::move(*result));
  }
  kVoice.log_info("Semantic Scholar search '" + query + "' returned " + std::to_string(results.size()) + " results");
  return results;
}

// Helpers such as text_of and as_list throw on values of the wrong type. The catch around the
// whole mapping turns that into nullopt, so one malformed record costs only itself and not the
// rest of the list.
std::optional<SourceResult> SemanticScholarSource::_parse_paper(const Json& paper) const {
  try {
    const Json paper_id = get(paper, "paperId", "");
    const Json title = get(paper, "title", "Unknown Title");
    std::optional<std::string> title_text;
    // A null title leaves title_text unset instead of reaching text_of; the "Unknown Title"
    // default serves records that lack the key.
    if (!title.is_null()) title_text = text_of(title, "title");
    const std::string abstract = text_of(get_or(paper, "abstract", "No abstract available"), "abstract");

    std::vector<std::string> authors;
    const Json author_list = get(paper, "authors", Json::array());
    for (const Json& author : as_list(author_list, "authors")) {
      const Json name = get(author, "name", "");
      if (truthy(name)) authors.push_back(text_of(name, "an author's name"));
    }

    std::optional<DateTime> date;
    // The full date wins. With only a year, 1 January stands in for the day, so 2021 becomes
    // 2021-01-01; a year that is not a whole number leaves the date unset.
    if (Json published = get(paper, "publicationDate"); truthy(published)) {
      date = DateTime::parse_ymd(text_of(published, "publicationDate"));
    } else if (Json year = get(paper, "year"); truthy(year)) {
      if (std::optional<long long> y = whole_number(year)) date = DateTime::from_ymd(*y, 1, 1);
    }

    const Json ids = get(paper, "externalIds", Json::object());
    const Json doi = get(ids, "DOI", "");
    const Json arxiv_id = get(ids, "ArXiv", "");
    const Json pubmed_id = get(ids, "PubMed", "");

    const Json journal = get(paper, "journal", Json::object());
    // The journal may be null or another non-object, so its type is tested before a member is
    // read. openAccessPdf gets the same treatment below.
    const Json journal_name = journal.is_object() ? get(journal, "name", "") : Json("");
    const Json pdf = get(paper, "openAccessPdf", Json::object());
    const Json pdf_url = pdf.is_object() ? get(pdf, "url", "") : Json("");

    std::vector<Json> fields;
    // Keeps the first appearance and the order. fieldsOfStudy ["Medicine"] followed by
    // s2FieldsOfStudy categories "Medicine" and "Biology" gives ["Medicine", "Biology"].
    auto add_field = [&](const Json& f) {
      if (std::find(fields.begin(), fields.end(), f) == fields.end()) fields.push_back(f);
    };
    const Json fos = get_or(paper, "fieldsOfStudy", Json::array());
    for (const Json& f : as_list(fos, "fieldsOfStudy"))
      if (truthy(f)) add_field(f);
    const Json s2 = get_or(paper, "s2FieldsOfStudy", Json::array());
    for (const Json& f : as_list(s2, "s2FieldsOfStudy")) {
      if (!f.is_object()) continue;
      if (Json category = get(f, "category"); truthy(category)) add_field(category);
    }

    Json metadata = Json::object();
    metadata["paper_id"] = paper_id;
    metadata["doi"] = doi;
    metadata["arxiv_id"] = arxiv_id;
    metadata["pubmed_id"] = pubmed_id;
    metadata["journal"] = journal_name;
    metadata["citation_count"] = get(paper, "citationCount", 0);
    metadata["influential_citations"] = get(paper, "influentialCitationCount", 0);
    metadata["fields_of_study"] = Json(fields);
    // search reads this key for its open-access filter, so the two must keep the same name.
    metadata["open_access_url"] = pdf_url;
    metadata["year"] = get(paper, "year");
    return SourceResult{.title = title_text,
                        .content = abstract,
                        .url = std::string(PAPER_PAGE_PREFIX) + (paper_id.is_null() ? "None" : cache_key(paper_id)),
                        .source = SOURCE_NAME,
                        .authors = authors,
                        .date = date,
                        .metadata = metadata};
  } catch (const std::exception& e) {
    kVoice.log_error(std::string("Error parsing Semantic Scholar paper: ") + e.what());
    return std::nullopt;
  }
}

// The cache is asked with the identifier exactly as given, before any prefix is added.
std::optional<SourceResult> SemanticScholarSource::fetch(const std::string& identifier, const Options&) {
  if (std::optional<SourceResult> cached = get_cached(identifier)) return cached;
  std::string normalised = identifier;
  // all_of is true for an empty range, so the emptiness test keeps "" from counting as a number.
  const bool digits = !identifier.empty() &&
                      std::all_of(identifier.begin(), identifier.end(), [](char c) { return c >= '0' && c <= '9'; });
  // Bare identifiers get the prefix the API expects: "10.1000/x" becomes "DOI:10.1000/x" and
  // "12345678" becomes "PMID:12345678". A number of six digits or fewer, a paper id or an already
  // prefixed id goes out unchanged.
  if (text::starts_with(identifier, "10."))
    normalised = "DOI:" + identifier;
  else if (digits && identifier.size() >= 7)
    normalised = "PMID:" + identifier;

  std::string endpoint;
  try {
    // safe_path throws for an identifier it refuses, and the call then ends before a request is
    // made.
    endpoint = "paper/" + safe_path(normalised);
  } catch (const UnsafeIdentifier& e) {
    kVoice.to(terminal()).request_failed("refused identifier '" + identifier + "': " + e.what());
    return std::nullopt;
  }
  std::optional<Json> data = _make_request(endpoint, {{"fields", SEARCH_FIELDS}});
  if (!data || !truthy(*data)) return std::nullopt;
  std::optional<SourceResult> result = _parse_paper(*data);
  if (result) cache_result(normalised, *result);
  return result;
}

// Shared by citations and references, which differ only in the path segment link and in key, the
// member of each entry that holds the paper.
std::vector<SourceResult> SemanticScholarSource::linked_papers(const std::string& paper_id, const char* link,
                                                               const char* key, int max_results) {
  std::string endpoint;
  try {
    endpoint = "paper/" + safe_path(paper_id) + "/" + link;
  } catch (const UnsafeIdentifier& e) {
    kVoice.to(terminal()).request_failed("refused identifier '" + paper_id + "': " + e.what());
    return {};
  }
  std::optional<Json> data =
      _make_request(endpoint, {{"fields", SHORT_PAPER_FIELDS}, {"limit", std::min(max_results, 100)}});
  if (!data || !truthy(*data)) return {};
  std::vector<SourceResult> results;
  const Json entries = get(*data, "data", Json::array());
  for (const Json& entry : as_list(entries, "data")) {
    const Json nested = get(entry, key, Json::object());
    // An entry whose paper is absent, null or empty is skipped, since mapping it would yield a
    // result made of defaults.
    if (!truthy(nested)) continue;
    if (std::optional<SourceResult> r = _parse_paper(nested)) results.push_back(std::move(*r));
  }
  return results;
}

std::vector<SourceResult> SemanticScholarSource::get_citations(const std::string& paper_id, int max_results) {
  return linked_papers(paper_id, "citations", "citingPaper", max_results);
}

std::vector<SourceResult> SemanticScholarSource::get_references(const std::string& paper_id, int max_results) {
  return linked_papers(paper_id, "references", "citedPaper", max_results);
}

// Needs two requests: the first finds the best author match, the second lists that author's
// papers.
std::vector<SourceResult> SemanticScholarSource::search_by_author(const std::string& author_name, int max_results) {
  std::optional<Json> found =
      _make_request("author/search", {{"query", author_name}, {"limit", 1}, {"fields", "authorId,name"}});
  // The tests run left to right, so found is dereferenced only when it holds a value. A failed
  // lookup and an empty hit list both fall back to a keyword search; a non-empty list also makes
  // at(0) below valid.
  if (!found || !truthy(*found) || !truthy(get(*found, "data")))
    return search("author:\"" + author_name + "\"", max_results);
  const Json& hits = as_list((*found)["data"], "data");
  const Json author_id = get(hits.at(0), "authorId");
  // A hit without an id gives an empty list, with no fallback search.
  if (!truthy(author_id)) return {};

  // The id comes from the service's reply; it must name one author, nothing else.
  std::string endpoint;
  try {
    endpoint = "author/" + safe_path(cache_key(author_id), false) + "/papers";
  } catch (const UnsafeIdentifier& e) {
    kVoice.to(terminal()).request_failed("refused author id '" + cache_key(author_id) + "': " + e.what());
    return {};
  }
  std::optional<Json> data =
      _make_request(endpoint, {{"fields", SHORT_PAPER_FIELDS}, {"limit", std::min(max_results, 100)}});
  if (!data || !truthy(*data)) return {};
  std::vector<SourceResult> results;
  const Json papers = get(*data, "data", Json::array());
  for (const Json& paper : as_list(papers, "data"))
    if (std::optional<SourceResult> r = _parse_paper(paper)) results.push_back(std::move(*r));
  return results;
}

}  // namespace velmora::sdk::sources
