#include "velmora/sdk/sources/openalex.h"

#include <gumbo.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "platform/text.h"
#include "platform/time.h"

namespace velmora::sdk::sources {

namespace {

namespace text = platform::text;

// This source prints nothing: its failures are only logged.
const ServiceVoice kVoice{"OpenAlex", "OpenAlex", "velmora.sdk.sources.openalex", std::nullopt, nullptr};

std::optional<DateTime> work_date(const Json& work) {
  Json published = get(work, "publication_date");
  if (!truthy(published)) return std::nullopt;
  if (!published.is_string()) throw std::runtime_error("publication_date must be text");
  if (auto d = DateTime::parse_ymd(published.get<std::string>())) return d;
  if (std::optional<long long> year = whole_number(get(work, "publication_year", 0)))
    return DateTime::from_ymd(*year, 1, 1);
  return std::nullopt;
}

Json or_empty_map(const Json& v) { return truthy(v) ? v : Json::object(); }

const GumboNode* find_title(const GumboNode* node) {
  if (node->type != GUMBO_NODE_ELEMENT) return nullptr;
  if (node->v.element.tag == GUMBO_TAG_TITLE) return node;
  const GumboVector& children = node->v.element.children;
  for (unsigned i = 0; i < children.length; ++i)
    if (const GumboNode* found = find_title(static_cast<const GumboNode*>(children.data[i]))) return found;
  return nullptr;
}

// Titles carry HTML character references ("Gut &amp; brain", "&lt;i&gt;", "&#8211;"). The HTML
// parser decodes every form of them as it reads a <title>, inside which markup is not markup;
// a "</" of the text is written as a reference itself so that it cannot end that element.
std::string decode_entities(const std::string& title) {
  if (title.find('&') == std::string::npos) return title;
  const std::string page = "<title>" + text::replace_all(title, "</", "&lt;/") + "</title>";
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, page.data(), page.size());
  std::string decoded;
  if (const GumboNode* element = find_title(out->root)) {
    const GumboVector& children = element->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
      const auto* child = static_cast<const GumboNode*>(children.data[i]);
      if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE) decoded += child->v.text.text;
    }
  }
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return decoded;
}

std::string last_piece(const std::string& s) {
  std::size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

}  // namespace

OpenAlexSource::OpenAlexSource(std::optional<std::string> mail, double spacing, const ServiceSettings& settings)
    : HttpDataSource(settings, "VELMORA_OPENALEX_URL", PUBLIC_BASE_URL), email(std::move(mail)) {
  rate_limit = spacing;
  _last_request = 0.0;
}

std::optional<Json> OpenAlexSource::_make_request(const std::string& endpoint, QueryParams params) {
  _rate_limit_wait();
  if (email && !email->empty()) set_param(params, "mailto", *email);
  std::string address = base_url() + "/" + endpoint;
  if (!params.empty()) address += "?" + form_encode(params);
  HttpOutcome reply = http_get(address, {{"Accept", "application/json"}, {"User-Agent", SOURCES_USER_AGENT}});
  switch (reply.kind) {
    case HttpOutcome::Kind::ok: try { return platform::json::parse(reply.body);
      } catch (const std::exception& e) {
        kVoice.log_error(std::string("OpenAlex request failed: ") + e.what());
      }
      break;
    case HttpOutcome::Kind::http_error:
      kVoice.log_error("OpenAlex HTTP error " + std::to_string(reply.status) + ": " + reply.reason);
      break;
    case HttpOutcome::Kind::unreachable:
    case HttpOutcome::Kind::failed: kVoice.log_error("OpenAlex request failed: " + reply.error); break;
  }
  return std::nullopt;
}

std::vector<SourceResult> OpenAlexSource::search(const std::string& query, std::optional<int> max_results,
                                                 const Options& options) {
  const Options opts = options.is_object() ? options : Options::object();
  const int limit = max_results.value_or(10);
  std::vector<std::string> filters;
  if (Json range = opts.value("year_range", Json()); truthy(range)) {
    if (!range.is_array() || range.size() != 2) throw std::invalid_argument("year_range must be a pair of years");
    filters.push_back("publication_year:" + display(range[0]) + "-" + display(range[1]));
  }
  if (truthy(opts.value("open_access_only", Json(false)))) filters.push_back("open_access.is_oa:true");
  if (Json type = opts.value("type", Json()); truthy(type)) filters.push_back("type:" + display(type));

  // The service sorts ascending unless told otherwise: the most relevant, most cited or newest
  // works come first only with ":desc".
  const std::string sort_by = display(opts.value("sort_by", Json("relevance_score")));
  QueryParams params = {{"search", query}, {"per_page", std::min(limit, 200)}, {"sort", sort_by + ":desc"}};
  if (!filters.empty()) params.emplace_back("filter", text::join(filters, ","));

  std::optional<Json> data = _make_request("works", std::move(params));
  if (!data || !truthy(*data)) return {};
  std::vector<SourceResult> results;
  const Json records = get(*data, "results", Json::array());
  const Json& list = as_list(records, "results");
  const std::size_t keep = static_cast<std::size_t>(std::max(limit, 0));
  for (std::size_t i = 0; i < list.size() && i < keep; ++i) {
    std::optional<SourceResult> result = _parse_work(list[i]);
    if (!result) continue;
    results.push_back(*result);
    const Json id = list[i].is_object() ? get(list[i], "id", "") : Json("");
    cache_result(cache_key(id), std::move(*result));
  }
  kVoice.log_info("OpenAlex search '" + query + "' returned " + std::to_string(results.size()) + " results");
  return results;
}

std::string OpenAlexSource::_reconstruct_abstract(const Json& inverted_index) {
  if (!inverted_index.is_object() || inverted_index.empty()) return "";
  std::vector<std::pair<double, std::string>> words;
  for (auto it = inverted_index.begin(); it != inverted_index.end(); ++it) {
    if (!it.value().is_array()) return "";
    for (const Json& position : it.value()) {
      if (!position.is_number()) return "";
      words.emplace_back(position.get<double>(), it.key());
    }
  }
  std::stable_sort(words.begin(), words.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += words[i].second;
  }
  return out;
}

std::optional<SourceResult> OpenAlexSource::_parse_work(const Json& work) const {
  try {
    const Json work_id = get(work, "id", "");
    const std::string title = decode_entities(text_of(get_or(work, "title", "Unknown Title"), "title"));
    std::string abstract = _reconstruct_abstract(get(work, "abstract_inverted_index"));
    if (abstract.empty()) abstract = "No abstract available";

    std::vector<std::string> authors;
    const Json authorships = get(work, "authorships", Json::array());
    for (const Json& authorship : as_list(authorships, "authorships")) {
      const Json author = get(authorship, "author", Json::object());
      const Json name = get(author, "display_name", "");
      if (truthy(name)) authors.push_back(text_of(name, "an author's display_name"));
    }

    const std::optional<DateTime> date = work_date(work);

    Json doi = get(work, "doi", "");
    if (truthy(doi)) {
      std::string d = text_of(doi, "doi");
      if (text::starts_with(d, DOI_RESOLVER_PREFIX)) doi = text::replace_all(d, DOI_RESOLVER_PREFIX, "");
    }

    const Json location = or_empty_map(get(work, "primary_location", Json::object()));
    const Json venue = or_empty_map(get(location, "source", Json::object()));
    const Json journal = get(venue, "display_name", "");

    const Json open_access = or_empty_map(get(work, "open_access", Json::object()));
    const Json oa_url = get(open_access, "oa_url", "");
    const Json is_oa = get(open_access, "is_oa", false);

    Json concepts = Json::array();
    const Json concept_list = get(work, "concepts", Json::array());
    const Json& all_concepts = as_list(concept_list, "concepts");
    for (std::size_t i = 0; i < all_concepts.size() && i < 5; ++i) {
      const Json name = get(all_concepts[i], "display_name");
      if (truthy(name)) concepts.push_back(name);
    }

    const Json cited_by_count = get(work, "cited_by_count", 0);

    Json url = get(work, "doi");
    if (!truthy(url)) url = work_id;
    std::string address = text_of(url, "the work's address");
    if (!text::starts_with(address, "http"))
      address = std::string(WORK_PAGE_PREFIX) + last_piece(text_of(work_id, "id"));

    Json metadata = Json::object();
    metadata["openalex_id"] = work_id;
    metadata["doi"] = doi;
    metadata["journal"] = journal;
    metadata["cited_by_count"] = cited_by_count;
    metadata["is_open_access"] = is_oa;
    metadata["open_access_url"] = oa_url;
    metadata["concepts"] = concepts;
    metadata["type"] = get(work, "type", "");
    metadata["publication_year"] = get(work, "publication_year");
    return SourceResult{.title = title,
                        .content = abstract,
                        .url = address,
                        .source = SOURCE_NAME,
                        .authors = authors,
                        .date = date,
                        .metadata = metadata};
  } catch (const std::exception& e) {
    kVoice.log_error(std::string("Error parsing OpenAlex work: ") + e.what());
    return std::nullopt;
  }
}

std::optional<SourceResult> OpenAlexSource::fetch(const std::string& identifier, const Options&) {
  if (std::optional<SourceResult> cached = get_cached(identifier)) return cached;
  // A bare DOI, and anything that is neither an address nor a work id, is taken for a DOI.
  const bool as_is = !text::starts_with(identifier, "10.") &&
                     (text::starts_with(identifier, "http") || text::starts_with(identifier, "W"));
  const std::string normalised = as_is ? identifier : DOI_RESOLVER_PREFIX + identifier;
  std::string endpoint;
  try {
    endpoint = "works/" + safe_path(normalised);
  } catch (const UnsafeIdentifier& e) {
    kVoice.log_error("OpenAlex request failed: refused identifier '" + identifier + "': " + e.what());
    return std::nullopt;
  }
  std::optional<Json> data = _make_request(endpoint);
  if (!data || !truthy(*data)) return std::nullopt;
  std::optional<SourceResult> result = _parse_work(*data);
  if (result) cache_result(normalised, *result);
  return result;
}

std::vector<SourceResult> OpenAlexSource::map_results(const Json& data, std::optional<int> limit) const {
  std::vector<SourceResult> results;
  const Json records = get(data, "results", Json::array());
  const Json& list = as_list(records, "results");
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (limit && i >= static_cast<std::size_t>(std::max(*limit, 0))) break;
    if (std::optional<SourceResult> result = _parse_work(list[i])) results.push_back(std::move(*result));
  }
  return results;
}

std::vector<SourceResult> OpenAlexSource::most_cited(const std::string& filter, int max_results) {
  QueryParams params = {{"filter", filter}, {"per_page", std::min(max_results, 200)}, {"sort", "cited_by_count:desc"}};
  std::optional<Json> data = _make_request("works", std::move(params));
  if (!data || !truthy(*data)) return {};
  return map_results(*data, std::nullopt);
}

std::vector<SourceResult> OpenAlexSource::get_cited_by(const std::string& work_id, int max_results) {
  return most_cited("cites:" + last_piece(work_id), max_results);
}

std::vector<SourceResult> OpenAlexSource::search_by_concept(const std::string& concept_name, int max_results) {
  std::optional<Json> data = _make_request("concepts", {{"search", concept_name}});
  if (!data || !truthy(*data) || !truthy(get(*data, "results"))) return search(concept_name, max_results);
  const Json& concepts = as_list((*data)["results"], "results");
  const Json concept_id = get(concepts.at(0), "id", "");
  if (!truthy(concept_id)) return search(concept_name, max_results);
  return most_cited("concepts.id:" + display(concept_id), max_results);
}

std::vector<SourceResult> OpenAlexSource::get_trending(int days, int max_results) {
  const platform::time::TimePoint end = platform::time::now();
  const platform::time::TimePoint start = end - std::chrono::hours(24) * days;
  // The service filters a date range with the from_ and to_ forms of publication_date; a range
  // written into publication_date itself is refused, and the lookup would never find anything.
  return most_cited("from_publication_date:" + platform::time::strftime(start, "%Y-%m-%d") +
                        ",to_publication_date:" + platform::time::strftime(end, "%Y-%m-%d"),
                    max_results);
}

}  // namespace velmora::sdk::sources
