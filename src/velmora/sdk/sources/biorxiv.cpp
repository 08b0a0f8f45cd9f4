/*
 * Turns replies of the preprint details API into SourceResult records for either server.
 * get_recent lists a date window, and search and get_by_category build on it, while fetch asks for
 * a single DOI. Both paths go through _make_request, which paces, sends and decodes, and then
 * through _parse_paper, which maps one record. Mapped records enter the per-object cache under
 * their DOI, so a preprint seen in a listing can later be fetched without a request. A failed
 * request gives an empty answer, whereas a reply of the wrong shape can raise to the caller.
 */
#include "velmora/sdk/sources/biorxiv.h"

#include <chrono>
#include <stdexcept>

#include "platform/text.h"
#include "platform/time.h"

namespace velmora::sdk::sources {

namespace {

namespace text = platform::text;

// Holds no sink, so lines meant for the terminal go through kVoice.to(terminal()); kVoice is used
// directly where a log entry is enough.
const ServiceVoice kVoice{"BioRxiv", "bioRxiv", "velmora.sdk.sources.biorxiv", std::nullopt, nullptr};

// Runs of white space, and white space at either end, give no empty words; a blank string gives an
// empty list.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::string current;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!current.empty()) out.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// A subject category in one spelling: the service writes "cell biology", callers also write
// "cell-biology" or "Cell_Biology"; all of them become "cell biology".
std::string category_words(const std::string& category) {
  std::string spaced = text::lower(category);
  for (char& c : spaced)
    if (c == '-' || c == '_') c = ' ';
  // Splitting and rejoining collapses runs of spaces too: "Cell - Biology" ends as "cell biology".
  return text::join(words(spaced), " ");
}

}  // namespace

BioRxivSource::BioRxivSource(std::string server_name, double spacing, const ServiceSettings& settings)
    : HttpDataSource(settings, "VELMORA_BIORXIV_API", PUBLIC_API), server(std::move(server_name)) {
  if (server != "biorxiv" && server != "medrxiv")
    throw std::invalid_argument("unknown preprint server '" + server + "': use \"biorxiv\" or \"medrxiv\"");
  // Both fields belong to the base class, so they are assigned here and cannot stand in the
  // initializer list.
  rate_limit = spacing;
  _last_request = 0.0;
}

MedRxivSource::MedRxivSource(double spacing, const ServiceSettings& settings)
    : BioRxivSource("medrxiv", spacing, settings) {}

std::string BioRxivSource::preprint_page_prefix() const { return "https://www." + server + ".org/content/"; }

std::optional<Json> BioRxivSource::_make_request(const std::string& endpoint) {
  _rate_limit_wait();
  HttpOutcome reply =
      http_get(base_url() + "/" + endpoint, {{"Accept", "application/json"}, {"User-Agent", SOURCES_USER_AGENT}});
  if (reply.kind != HttpOutcome::Kind::ok) {
    kVoice.to(terminal()).report(reply);
    return std::nullopt;
  }
  try {
    // A body of "null" decodes to a present optional holding null, which is why callers test both
    // the optional and truthy.
    return platform::json::parse(reply.body);
  } catch (const std::exception& e) {
    kVoice.to(terminal()).request_failed(e.what());
  }
  return std::nullopt;
}

std::vector<SourceResult> BioRxivSource::get_recent(int days, int max_results,
                                                    const std::optional<std::string>& category) {
  const platform::time::TimePoint end = platform::time::now();
  // The window is counted back from now: with days 30 on 31 July it runs from 1 July to 31 July.
  const platform::time::TimePoint start = end - std::chrono::hours(24) * days;
  const std::string endpoint = "details/" + server + "/" + platform::time::strftime(start, "%Y-%m-%d") + "/" +
                               platform::time::strftime(end, "%Y-%m-%d") + "/0/json";
  std::optional<Json> data = _make_request(endpoint);
  if (!data || !truthy(*data)) return {};

  const bool filtered = category && !category->empty();
  const std::string wanted = filtered ? category_words(*category) : "";
  std::vector<SourceResult> results;
  // A missing collection counts as empty, but one sent as null or as another kind makes as_list
  // raise to the caller.
  const Json collection = get(*data, "collection", Json::array());
  for (const Json& record : as_list(collection, "collection")) {
    // A record without a category compares as "" and is left out; a category that is not text
    // raises outside _parse_paper and ends the whole call.
    if (filtered && category_words(text_of(get(record, "category", ""), "a record's category")) != wanted) continue;
    std::optional<SourceResult> result = _parse_paper(record);
    if (!result) continue;
    // The list takes its copy before the record is moved into the cache; in the other order it
    // would receive a moved-from record.
    results.push_back(*result);
    cache_result(cache_key(get(record, "doi", "")), std::move(*result));
    if (static_cast<long long>(results.size()) >= max_results) break;
  }
  kVoice.log_info("bioRxiv got " + std::to_string(results.size()) + " recent papers");
  return results;
}

std::vector<SourceResult> BioRxivSource::get_by_category(const std::string& category, int days, int max_results) {
  return get_recent(days, max_results, category);
}

std::vector<SourceResult> BioRxivSource::search(const std::string& query, std::optional<int> max_results,
                                                const Options& options) {
  const int limit = max_results.value_or(10);
  int days = 90;
  if (options.is_object() && options.contains("days") && options["days"].is_number()) days = options["days"].get<int>();
  // Words are matched against these candidates only: a limit of 10 looks at up to 50 preprints, so
  // fewer than 10 may come back although the window holds more matches.
  const std::vector<SourceResult> candidates = get_recent(days, 5 * limit);
  std::vector<std::string> terms = words(text::lower(query));
  std::vector<SourceResult> results;
  for (const SourceResult& candidate : candidates) {
    // No term contains a space, so the joining space keeps a term from matching across the end of
    // the title and the start of the abstract.
    const std::string haystack = text::lower(candidate.title.value_or("") + " " + candidate.content.value_or(""));
    bool all = true;
    // Terms match as substrings, so "cell" also finds "cellular". A query without words leaves all
    // true and returns the first candidates.
    for (const std::string& term : terms) all = all && haystack.find(term) != std::string::npos;
    if (!all) continue;
    results.push_back(candidate);
    if (static_cast<long long>(results.size()) >= limit) break;
  }
  kVoice.log_info("bioRxiv search '" + query + "' returned " + std::to_string(results.size()) + " results");
  return results;
}

std::optional<SourceResult> BioRxivSource::fetch(const std::string& identifier, const Options&) {
  // The lookup uses the identifier as given, while records are stored under the bare DOI, so a
  // prefixed form goes on to a request.
  if (std::optional<SourceResult> cached = get_cached(identifier)) return cached;
  std::string doi = identifier;
  if (text::starts_with(doi, DOI_RESOLVER_PREFIX)) doi = text::replace_all(doi, DOI_RESOLVER_PREFIX, "");
  if (text::starts_with(doi, "doi:")) doi = text::replace_all(doi, "doi:", "");
  std::string endpoint;
  // safe_path throws before anything is sent; its default keeps the "/" that a DOI contains.
  try {
    // The service's single-paper address: details/<server>/<DOI>/na/<format>.
    endpoint = "details/" + server + "/" + safe_path(doi) + "/na/json";
  } catch (const UnsafeIdentifier& e) {
    kVoice.to(terminal()).request_failed("refused identifier '" + identifier + "': " + e.what());
    return std::nullopt;
  }
  std::optional<Json> data = _make_request(endpoint);
  if (!data || !truthy(*data)) return std::nullopt;
  const Json collection = get(*data, "collection");
  // An empty list is falsy and stops here, so at(0) below has an element to read.
  if (!truthy(collection)) return std::nullopt;
  std::optional<SourceResult> result = _parse_paper(as_list(collection, "collection").at(0));
  if (result) cache_result(doi, *result);
  return result;
}

// A mapping failure costs only this record: get_recent skips it and goes on with the next.
std::optional<SourceResult> BioRxivSource::_parse_paper(const Json& paper) const {
  try {
    // get fills in only missing members: without a title the record gets "Unknown Title", but a
    // null title stays null and leaves the field absent.
    const Json title = get(paper, "title", "Unknown Title");
    const Json abstract = get(paper, "abstract", "No abstract available");
    const Json doi = get(paper, "doi", "");
    const std::string url = preprint_page_prefix() + text_of(doi, "doi");

    std::vector<std::string> authors;
    // "Smith, J.; Doe, A.;" splits into three pieces; the last is empty and dropped, leaving two
    // names with their commas.
    for (const std::string& piece : text::split(text_of(get(paper, "authors", ""), "authors"), ';')) {
      std::string name = text::strip(piece);
      if (!name.empty()) authors.push_back(std::move(name));
    }

    std::optional<DateTime> date;
    // Text that parse_ymd refuses leaves the record undated, while a truthy value that is not text
    // fails the whole record.
    if (Json posted = get(paper, "date"); truthy(posted)) date = DateTime::parse_ymd(text_of(posted, "date"));

    Json metadata = Json::object();
    metadata["doi"] = doi;
    metadata["category"] = get(paper, "category", "");
    metadata["version"] = get(paper, "version", "1");
    metadata["server"] = server;
    metadata["type"] = get(paper, "type", "preprint");
    metadata["license"] = get(paper, "license", "");
    metadata["published"] = get(paper, "published", "");
    metadata["is_preprint"] = true;
    // source_name() is virtual, so a MedRxivSource labels its records "medrxiv" through this same
    // code.
    return SourceResult{
        .title = title.is_null() ? std::nullopt : std::optional<std::string>(text_of(title, "title")),
        .content = abstract.is_null() ? std::nullopt : std::optional<std::string>(text_of(abstract, "abstract")),
        .url = url,
        .source = source_name(),
        .authors = authors,
        .date = date,
        .metadata = metadata};
  } catch (const std::exception& e) {
    kVoice.log_error(std::string("Error parsing bioRxiv paper: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace velmora::sdk::sources
