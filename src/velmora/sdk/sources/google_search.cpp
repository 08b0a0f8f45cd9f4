/*
 * Runs web searches against a JSON search service and maps the returned items to SourceResult
 * records. Every lookup ends in search: fetch, search_scholarly and search_pdfs only shape its
 * query, limit or options. search builds the parameters, and _make_request checks the credentials,
 * waits for the spacing, adds the credentials and sends the request. The API key travels in the
 * query string, so messages go through a ServiceVoice that knows the key and removes it. Failures
 * to send or to read a reply end as an empty list.
 */
#include "velmora/sdk/sources/google_search.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <stdexcept>

#include "platform/text.h"
#include "velmora/sdk/sources/perplexity.h"

namespace velmora::sdk::sources {

namespace {

namespace text = platform::text;

// An empty string counts as not set, the same as an absent one.
bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

// A non-empty argument wins over the environment. A variable that is set but empty comes back as
// an empty string, so callers still test the result with present.
std::optional<std::string> argument_or_env(std::optional<std::string> argument, const char* variable) {
  if (present(argument)) return argument;
  if (const char* env = std::getenv(variable); env != nullptr) return std::string(env);
  return std::nullopt;
}

// A text field of an item: absent when the service sends null, a failure when it is no text.
std::optional<std::string> item_text(const Json& item, const char* key) {
  const Json value = get(item, key, "");
  if (value.is_null()) return std::nullopt;
  return text_of(value, key);
}

// The first meta-tag mapping of a page map, or an empty one.
Json first_meta_tags(const Json& pagemap) {
  const Json tags = get(pagemap, "metatags", Json::array());
  // Absent or empty meta tags are ordinary and simply yield no date, but a first entry of the
  // wrong kind raises and is caught in search.
  if (!tags.is_array() || tags.empty()) return Json::object();
  if (!tags[0].is_object()) throw std::runtime_error("the first metatags entry is not an object");
  return tags[0];
}

// "date" is consulted only when article:published_time is missing or falsy; a published time that
// is present but unreadable gives no date at all.
std::optional<DateTime> publication_time(const Json& meta) {
  Json when = get(meta, "article:published_time");
  if (!truthy(when)) when = get(meta, "date");
  if (!truthy(when) || !when.is_string()) return std::nullopt;
  return parse_publication_time(when.get<std::string>());
}

ServiceVoice google_voice(const std::optional<std::string>& api_key, std::ostream* terminal) {
  return ServiceVoice{"Google", "Google Search", "velmora.sdk.sources.google_search", api_key, terminal};
}

}  // namespace

// Reads a date with optional time, fraction and zone, and the whole text must match.
// "2021-07-15T09:30:05.25+05:30" gives 250000 microseconds and an offset of 19800 seconds;
// "2021-07-15" alone gives midnight without a zone.
std::optional<DateTime> parse_publication_time(std::string_view text) {
  static const std::regex form(
      R"(\s*(\d{4})-(\d{1,2})-(\d{1,2})(?:[T ](\d{1,2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?)?\s*(Z|z|[+-]\d{2}(?::?\d{2})?)?\s*)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(text.begin(), text.end(), m, form)) return std::nullopt;
  // An unmatched group reads as 0, which supplies the missing time parts. The pattern limits these
  // groups to four digits, so atoi cannot overflow.
  auto number = [&](int group) { return m[group].matched ? std::atoi(m[group].str().c_str()) : 0; };
  // The pattern checks only digit counts; from_ymd rejects days that do not exist, such as
  // 2021-02-30.
  std::optional<DateTime> d = DateTime::from_ymd(number(1), number(2), number(3));
  if (!d) return std::nullopt;
  d->hour = number(4);
  d->minute = number(5);
  d->second = number(6);
  if (d->hour > 23 || d->minute > 59 || d->second > 59) return std::nullopt;
  // Padding and cutting to six digits turns the fraction into microseconds: "25" becomes
  // "2500000", then "250000". Digits past the sixth are dropped, not rounded.
  if (m[7].matched) d->microsecond = std::atoi((m[7].str() + "00000").substr(0, 6).c_str());
  if (m[8].matched) {
    const std::string zone = m[8].str();
    if (zone == "Z" || zone == "z") {
      d->utc_offset = 0;
    } else {
      const int hours = std::atoi(zone.substr(1, 2).c_str());
      // The last two characters are the minutes in both "+0530" and "+05:30"; a bare "-08" has
      // three characters, so its minutes are "00" and the offset is -28800.
      const std::string rest = zone.size() > 3 ? zone.substr(zone.size() - 2) : "00";
      const int minutes = std::atoi(rest.c_str());
      if (hours > 23 || minutes > 59) return std::nullopt;
      d->utc_offset = (zone[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    }
  }
  return d;
}

GoogleSearchSource::GoogleSearchSource(std::optional<std::string> key, std::optional<std::string> engine,
                                       double spacing, const ServiceSettings& settings)
    : HttpDataSource(settings, "VELMORA_GOOGLE_SEARCH_URL", PUBLIC_BASE_URL),
      api_key(argument_or_env(std::move(key), "GOOGLE_API_KEY")),
      cx(argument_or_env(std::move(engine), "GOOGLE_CX")) {
  // With the last request stamped at 0, the first wait finds a gap far longer than any ordinary
  // spacing and does not sleep.
  rate_limit = spacing;
  _last_request = 0.0;
}

// Tests only that both credentials are set; whether the service accepts them shows with the first
// request.
bool GoogleSearchSource::is_available() { return present(api_key) && present(cx); }

void GoogleSearchSource::_rate_limit_wait() {
  const double since = now() - _last_request;
  // With a spacing of 1.0 and 0.3 seconds gone, it sleeps 0.7. If the wall clock was set back 5
  // seconds, the remainder would be 6.0, and the minimum caps it at 1.0.
  if (since < rate_limit) sleep(std::min(rate_limit, rate_limit - since));
  // The clock is read again after the sleep, so the next gap counts from when this request was let
  // through.
  _last_request = now();
}

void GoogleSearchSource::report(const std::string& printed, const std::string& logged) const {
  const ServiceVoice voice = google_voice(api_key, terminal());
  voice.print(printed);
  voice.log_error(logged);
}

std::optional<Json> GoogleSearchSource::_make_request(QueryParams params) {
  // Credentials are checked before the wait, so a missing one costs no sleep and leaves the
  // request stamp untouched.
  if (!present(api_key)) {
    report("[Google ERROR] No API key. Set GOOGLE_API_KEY env var.", "Google API key not configured");
    return std::nullopt;
  }
  if (!present(cx)) {
    report("[Google ERROR] No Search Engine ID. Set GOOGLE_CX env var.", "Google CX not configured");
    return std::nullopt;
  }
  _rate_limit_wait();
  params.emplace_back("key", *api_key);
  params.emplace_back("cx", *cx);
  platform::http::Request request;
  request.method = "GET";
  request.url = base_url() + "?" + form_encode(params);
  // The time-out is converted from seconds to whole milliseconds, 30.0 to 30000, and bounds both
  // the connection and the request.
  const auto limit = std::chrono::milliseconds(static_cast<long long>(timeout() * 1000.0));
  request.timeout = limit;
  request.connect_timeout = limit;
  return exchange(request, google_voice(api_key, terminal()));
}

std::vector<SourceResult> GoogleSearchSource::search(const std::string& query, std::optional<int> max_results,
                                                     const Options& options) {
  const int limit = max_results.value_or(10);
  // One request is sent, asking for at most 10 items: a limit of 25 sends num 10 and no further
  // page is requested.
  QueryParams params = {{"q", query}, {"num", std::min(limit, 10)}};
  static const std::pair<const char*, const char*> optional_fields[] = {
      {"date_restrict", "dateRestrict"}, {"site_search", "siteSearch"}, {"file_type", "fileType"}, {"lr", "lr"}};
  // Maps option names to the service's parameter names; an option that is missing, null or empty
  // is not sent.
  for (const auto& [option, field] : optional_fields) {
    const Json value = options.is_object() ? options.value(option, Json()) : Json();
    // NOLINTNEXTLINE(readability-container-size-empty): a JSON value against the empty text, not an empty container
    if (!value.is_null() && value != "") params.emplace_back(field, value);
  }

  const std::optional<Json> reply = _make_request(std::move(params));
  if (!reply || !truthy(*reply)) return {};
  const ServiceVoice voice = google_voice(api_key, terminal());
  // The whole list is mapped inside one try, so a single item of the wrong shape discards the
  // results already built and gives an empty list.
  try {
    const Json items = get(*reply, "items", Json::array());
    if (!items.is_array()) throw std::runtime_error("items is not a list");
    std::vector<SourceResult> results;
    // A negative limit becomes 0 before the cast; cast directly, it would turn into a huge
    // unsigned count and let every item through.
    for (std::size_t i = 0; i < items.size() && i < static_cast<std::size_t>(std::max(limit, 0)); ++i) {
      const Json& item = items[i];
      const std::optional<std::string> title = item_text(item, "title");
      const std::optional<std::string> link = item_text(item, "link");
      const std::optional<std::string> snippet = item_text(item, "snippet");
      const Json pagemap = get(item, "pagemap", Json::object());
      std::optional<DateTime> when = publication_time(first_meta_tags(pagemap));
      Json metadata = Json::object();
      metadata["type"] = "web_result";
      metadata["query"] = query;
      // Positions count from 1 in the order of the reply.
      metadata["position"] = i + 1;
      metadata["display_link"] = get(item, "displayLink", "");
      // An item without a readable publication date carries the local time of the search instead,
      // so a date here does not prove when the page was published.
      results.push_back(SourceResult{
          title, snippet, link.value_or(""), source_name(), {}, when ? *when : local_now(), std::move(metadata)});
    }
    voice.log_info("Google search '" + text::slice(query, 0, 50) + "' returned " + std::to_string(results.size()) +
                   " results");
    return results;
  } catch (const std::exception& e) {
    voice.print(std::string("[Google ERROR] Parse error: ") + e.what());
    voice.log_error(std::string("Google Search parse error: ") + e.what());
  }
  return {};
}

// The identifier is sent as an ordinary query and the first hit is returned, so the result need
// not be the exact page named. The cache is not consulted.
std::optional<SourceResult> GoogleSearchSource::fetch(const std::string& identifier, const Options&) {
  std::vector<SourceResult> results = search(identifier, 1);
  if (results.empty()) return std::nullopt;
  return std::move(results.front());
}

std::vector<SourceResult> GoogleSearchSource::search_scholarly(const std::string& query, int max_results) {
  std::vector<std::string> sites;
  // Two hosts A and B give "query site:A OR site:B", so the restriction is part of the query text
  // and also appears in each result's query metadata.
  for (const char* host : SCHOLARLY_SITES) sites.push_back(std::string("site:") + host);
  return search(query + " " + text::join(sites, " OR "), max_results);
}

std::vector<SourceResult> GoogleSearchSource::search_pdfs(const std::string& query, int max_results) {
  // The option reaches the service as fileType through the table in search.
  return search(query, max_results, Options{{"file_type", "pdf"}});
}

}  // namespace velmora::sdk::sources
