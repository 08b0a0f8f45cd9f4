#include "velmora/sdk/sources/arxiv.h"

#include <pugixml.hpp>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "platform/http.h"
#include "platform/log.h"
#include "platform/text.h"

namespace velmora::sdk::sources {

namespace arxiv {

namespace {

namespace http = platform::http;

std::string_view local_name(const pugi::xml_node& n) {
  std::string_view name = n.name();
  std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node child_named(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c) == name) return c;
  return {};
}

// The feed wraps long titles and abstracts over several lines.
std::string collapse_spaces(const std::string& s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

std::optional<std::string> child_text(const pugi::xml_node& parent, std::string_view name) {
  pugi::xml_node c = child_named(parent, name);
  if (!c) return std::nullopt;
  std::optional<std::string> t = element_text(c);
  if (!t) return std::nullopt;
  return platform::text::strip(*t);
}

// "2023-01-12T18:59:59Z" or with an offset.
std::optional<DateTime> atom_time(const std::optional<std::string>& text) {
  static const std::regex pattern(
      R"(([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})(\.[0-9]+)?(Z|[+-][0-9]{2}:[0-9]{2}))");
  std::smatch m;
  if (!text || !std::regex_match(*text, m, pattern)) return std::nullopt;
  auto num = [&](int i) { return std::atoi(m[i].str().c_str()); };
  std::optional<DateTime> d = DateTime::from_ymd(num(1), num(2), num(3));
  if (!d || num(4) > 23 || num(5) > 59 || num(6) > 59) return std::nullopt;
  d->hour = num(4);
  d->minute = num(5);
  d->second = num(6);
  const std::string zone = m[8].str();
  d->utc_offset = zone == "Z" ? 0
                              : (zone[0] == '-' ? -1 : 1) * (std::atoi(zone.substr(1, 2).c_str()) * 3600 +
                                                             std::atoi(zone.substr(4, 2).c_str()) * 60);
  return d;
}

const char* sort_word(SortCriterion c) {
  switch (c) {
    case SortCriterion::SubmittedDate: return "submittedDate";
    case SortCriterion::LastUpdatedDate: return "lastUpdatedDate";
    default: return "relevance";
  }
}

double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The query API's address: the setting, else VELMORA_ARXIV_URL, else the public API.
std::string query_address(const AtomClient::Settings& settings) {
  const char* env = std::getenv("VELMORA_ARXIV_URL");
  std::string url = settings.query_url && !settings.query_url->empty() ? *settings.query_url
                    : env != nullptr && *env != '\0'                   ? std::string(env)
                                                                       : AtomClient::PUBLIC_QUERY_URL;
  if (!http::allowed_base_url(url))
    throw std::invalid_argument("refused arXiv address '" + platform::log::redact(url) +
                                "': only https (plain http for loopback hosts) is allowed");
  return url;
}

class BuiltinPackage : public ClientPackage {
 public:
  // A refused address is a setting error, told when the source is made rather than at its first search.
  explicit BuiltinPackage(AtomClient::Settings settings) : settings_(std::move(settings)) { query_address(settings_); }
  void load() override {}
  std::unique_ptr<Client> make_client() override { return std::make_unique<AtomClient>(settings_); }

 private:
  AtomClient::Settings settings_;
};

}  // namespace

std::vector<Result> parse_feed(const std::string& xml, long* total_results) {
  pugi::xml_document doc;
  std::string error;
  if (!parse_xml(doc, xml, error)) throw ClientError("unreadable arXiv reply: " + error);
  pugi::xml_node feed = doc.document_element();
  if (local_name(feed) != "feed") throw ClientError("the arXiv reply is not an Atom feed");
  if (total_results != nullptr) {
    std::optional<std::string> total = child_text(feed, "totalResults");
    *total_results = total ? std::atol(total->c_str()) : 0;
  }
  std::vector<Result> out;
  for (pugi::xml_node entry = feed.first_child(); entry; entry = entry.next_sibling()) {
    if (entry.type() != pugi::node_element || local_name(entry) != "entry") continue;
    Result r;
    r.entry_id = child_text(entry, "id").value_or("");
    // The service reports a bad query as a feed whose one entry is the error.
    if (r.entry_id.find("/api/errors") != std::string::npos)
      throw ClientError("arXiv query error: " + child_text(entry, "summary").value_or("unknown"));
    r.title = collapse_spaces(child_text(entry, "title").value_or(""));
    r.summary = child_text(entry, "summary").value_or("");
    r.published = atom_time(child_text(entry, "published"));
    r.updated = atom_time(child_text(entry, "updated"));
    for (pugi::xml_node c = entry.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      const std::string_view name = local_name(c);
      if (name == "author") {
        r.authors.push_back(Author{child_text(c, "name").value_or("")});
      } else if (name == "category") {
        r.categories.emplace_back(c.attribute("term").value());
      } else if (name == "primary_category") {
        r.primary_category = c.attribute("term").value();
      } else if (name == "link" && std::string_view(c.attribute("title").value()) == "pdf") {
        r.pdf_url = c.attribute("href").value();
      } else if (name == "comment" || name == "journal_ref" || name == "doi") {
        std::optional<std::string> value = element_text(c);
        if (value) value = platform::text::strip(*value);
        (name == "comment" ? r.comment : name == "journal_ref" ? r.journal_ref : r.doi) = value;
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

AtomClient::AtomClient() : AtomClient(Settings{}) {}

AtomClient::AtomClient(Settings settings) : settings_(std::move(settings)), clock_(wall_clock) {
  query_url_ = query_address(settings_);
  settings_.timeout = configured_timeout(settings_.timeout);
  if (settings_.page_size < 1) settings_.page_size = 1;
  sleeper_ = [](double s) {
    if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
  };
}

void AtomClient::results(const Search& search, const std::function<bool(const Result&)>& visit) {
  long start = 0;
  long yielded = 0;
  const long wanted = search.max_results ? std::max(*search.max_results, 0) : -1;
  while (wanted < 0 || yielded < wanted) {
    const long page = wanted < 0 ? settings_.page_size : std::min<long>(settings_.page_size, wanted - yielded);
    QueryParams params = {{"search_query", search.query},
                          {"id_list", platform::text::join(search.id_list, ",")},
                          {"sortBy", sort_word(search.sort_by)},
                          {"sortOrder", "descending"},
                          {"start", start},
                          {"max_results", page}};
    if (last_request_ > 0) {
      double elapsed = clock_() - last_request_;
      if (elapsed < settings_.page_delay) sleeper_(settings_.page_delay - elapsed);
    }
    last_request_ = clock_();
    http::Request request;
    request.url = query_url_ + "?" + form_encode(params);
    request.headers = {{"User-Agent", SOURCES_USER_AGENT}};
    request.timeout = std::chrono::milliseconds(static_cast<long long>(*settings_.timeout * 1000));
    request.connect_timeout = request.timeout;
    http::Response response = http::send(request);
    if (response.status == 0) throw ClientError("arXiv request failed: " + platform::log::redact(response.error));
    if (!response.ok())
      throw ClientError("arXiv HTTP error " + std::to_string(response.status) + ": " + reason_phrase(response.status));
    long total = 0;
    std::vector<Result> records = parse_feed(response.body, &total);
    for (const Result& r : records) {
      ++yielded;
      if (!visit(r)) return;
      if (wanted >= 0 && yielded >= wanted) return;
    }
    start += static_cast<long>(records.size());
    if (records.empty() || start >= total || !search.id_list.empty()) return;
  }
}

std::shared_ptr<ClientPackage> builtin_package(AtomClient::Settings settings) {
  return std::make_shared<BuiltinPackage>(std::move(settings));
}

}  // namespace arxiv

namespace {

std::shared_ptr<velmora::platform::log::Logger> logger() { return platform::log::logger("velmora.sdk.sources.arxiv"); }

// The arXiv identifier that an identifier or an address ends in. A new-style one
// ("2301.12345v2") is the last "/"-separated piece. An old-style one keeps its archive
// ("hep-ex/0307015v1", "math.GT/0309136"): its number alone names no paper, and the same number
// exists in several archives.
std::string arxiv_identifier(const std::string& s) {
  const std::size_t slash = s.rfind('/');
  if (slash == std::string::npos) return s;
  std::string number = s.substr(slash + 1);
  static const std::regex old_number("[0-9]{7}(v[0-9]+)?");
  static const std::regex archive("[a-z]+(-[a-z]+)*(\\.[A-Z]{2})?");
  if (slash > 0 && std::regex_match(number, old_number)) {
    const std::size_t before = s.rfind('/', slash - 1);
    const std::string name = s.substr(before == std::string::npos ? 0 : before + 1,
                                      before == std::string::npos ? slash : slash - before - 1);
    if (name != "abs" && name != "pdf" && std::regex_match(name, archive)) return name + "/" + number;
  }
  return number;
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json category_list(const arxiv::Result& r) {
  Json out = Json::array();
  for (const std::string& c : r.categories) out.push_back(c);
  return out;
}

SourceResult to_result(const arxiv::Result& r, Json metadata) {
  std::vector<std::string> authors;
  for (const arxiv::Author& a : r.authors)
    if (!a.name.empty()) authors.push_back(a.name);
  return SourceResult{.title = r.title.empty() ? "Unknown Title" : r.title,
                      .content = r.summary.empty() ? "No abstract available" : r.summary,
                      .url = r.entry_id,
                      .source = ArXivSource::SOURCE_NAME,
                      .authors = authors,
                      .date = r.published,
                      .metadata = std::move(metadata)};
}

}  // namespace

ArXivSource::ArXivSource(std::shared_ptr<arxiv::ClientPackage> package)
    : package_(package ? std::move(package) : arxiv::builtin_package()) {}

arxiv::Client* ArXivSource::_get_client() {
  if (_client) return _client.get();
  try {
    package_->load();
    _client = package_->make_client();
  } catch (const arxiv::ClientNotInstalled&) {
    logger()->warn("The arXiv client is not installed. Install it with: scripts/setup (it builds the arXiv client)");
    return nullptr;
  }
  return _client.get();
}

bool ArXivSource::is_available() {
  try {
    package_->load();
    return true;
  } catch (const arxiv::ClientNotInstalled&) {
    return false;
  }
}

std::vector<SourceResult> ArXivSource::search(const std::string& query, std::optional<int> max_results,
                                              const Options& options) {
  arxiv::Client* client = _get_client();
  if (client == nullptr) {
    logger()->error("ArXiv client not available");
    return {};
  }
  try {
    const Options opts = options.is_object() ? options : Options::object();
    const Json word = opts.value("sort_by", Json("relevance"));
    arxiv::SortCriterion criterion = arxiv::SortCriterion::Relevance;
    if (word == "submitted")
      criterion = arxiv::SortCriterion::SubmittedDate;
    else if (word == "updated")
      criterion = arxiv::SortCriterion::LastUpdatedDate;

    arxiv::Search request{.query = query, .id_list = {}, .max_results = max_results.value_or(10), .sort_by = criterion};
    std::vector<SourceResult> results;
    client->results(request, [&](const arxiv::Result& r) {
      Json metadata = Json::object();
      metadata["arxiv_id"] = arxiv_identifier(r.entry_id);
      metadata["categories"] = category_list(r);
      metadata["pdf_url"] = optional_text(r.pdf_url);
      metadata["primary_category"] = optional_text(r.primary_category);
      metadata["comment"] = optional_text(r.comment);
      metadata["journal_ref"] = optional_text(r.journal_ref);
      metadata["doi"] = optional_text(r.doi);
      SourceResult result = to_result(r, metadata);
      results.push_back(result);
      cache_result(metadata["arxiv_id"].get<std::string>(), std::move(result));
      return true;
    });
    logger()->info("{}", platform::log::redact("ArXiv search '" + query + "' returned " +
                                               std::to_string(results.size()) + " results"));
    return results;
  } catch (const std::exception& e) {
    logger()->error("{}", platform::log::redact(std::string("ArXiv search error: ") + e.what()));
    return {};
  }
}

std::optional<SourceResult> ArXivSource::fetch(const std::string& identifier, const Options&) {
  if (std::optional<SourceResult> cached = get_cached(identifier)) return cached;
  arxiv::Client* client = _get_client();
  if (client == nullptr) return std::nullopt;
  try {
    const std::string id = arxiv_identifier(identifier);
    arxiv::Search request{
        .query = "", .id_list = {id}, .max_results = std::nullopt, .sort_by = arxiv::SortCriterion::Relevance};
    std::optional<SourceResult> found;
    client->results(request, [&](const arxiv::Result& r) {
      Json metadata = Json::object();
      metadata["arxiv_id"] = id;
      metadata["categories"] = category_list(r);
      metadata["pdf_url"] = optional_text(r.pdf_url);
      metadata["primary_category"] = optional_text(r.primary_category);
      found = to_result(r, metadata);
      return false;
    });
    if (!found) return std::nullopt;
    cache_result(id, *found);
    return found;
  } catch (const std::exception& e) {
    logger()->error("{}", platform::log::redact(std::string("ArXiv fetch error: ") + e.what()));
    return std::nullopt;
  }
}

std::vector<SourceResult> ArXivSource::search_by_category(const std::string& category,
                                                          const std::optional<std::string>& query, int max_results) {
  std::string full = "cat:" + category;
  if (query && !query->empty()) full += " AND " + *query;
  return search(full, max_results);
}

std::vector<SourceResult> ArXivSource::get_recent(const std::string& category, int max_results) {
  return search("cat:" + category, max_results, Options{{"sort_by", "submitted"}});
}

}  // namespace velmora::sdk::sources
