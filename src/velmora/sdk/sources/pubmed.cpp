/*
 * Finds PubMed articles in two steps and turns their XML into source results. A search first asks
 * for matching PMIDs as JSON, then hands the list to _fetch_details, which requests the articles
 * together and maps them one by one through _parse_article; fetch enters at that second step,
 * after looking in the cache. Both requests go through _make_request, which adds the credentials
 * and keeps the spacing, so a search with hits pauses twice. Failures end as empty or partial
 * lists rather than exceptions: transport errors are reported in _make_request, parse errors are
 * logged where they are caught.
 */
#include "velmora/sdk/sources/pubmed.h"

#include <cctype>
#include <stdexcept>

#include "platform/text.h"

namespace velmora::sdk::sources {

namespace {

namespace text = platform::text;

// Lines from this source may quote the service or the HTTP client; a key that travels in the
// query string must never reach the terminal or the log, which the voice's redaction sees to.
const ServiceVoice kVoice{"PubMed", "PubMed", "velmora.sdk.sources.pubmed", std::nullopt, nullptr};

// An empty string counts as unset, so a blank key or address is neither sent nor, for the key,
// allowed to change the spacing.
bool is_set(const std::optional<std::string>& value) { return value && !value->empty(); }

// Elements of that name anywhere below parent (parent itself not included), in document order.
template <class Visit>
void each_descendant(const pugi::xml_node& parent, const char* name, Visit&& visit) {
  // Walks depth first without recursion, so deep nesting costs no stack. The visitor returns true
  // to go on and false to stop the whole walk.
  for (pugi::xml_node n = parent.first_child(); n;) {
    if (n.type() == pugi::node_element && std::string_view(n.name()) == name) {
      if (!visit(n)) return;
    }
    // Children come before siblings, even below an element that has just matched, so nested
    // elements of the same name are visited too.
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && n != parent && !n.next_sibling()) n = n.parent();
    // Climbing back to parent means its subtree is used up. Without this test the walk would go on
    // into parent's own siblings, for example from one article into the next.
    if (!n || n == parent) return;
    n = n.next_sibling();
  }
}

// Gives a null node when nothing matches; callers test it before use.
pugi::xml_node first_descendant(const pugi::xml_node& parent, const char* name) {
  pugi::xml_node found;
  each_descendant(parent, name, [&](const pugi::xml_node& n) {
    found = n;
    return false;
  });
  return found;
}

// Elements named child whose parent element is named parent_name, anywhere below root.
template <class Visit>
void each_child_path(const pugi::xml_node& root, const char* parent_name, const char* child, Visit&& visit) {
  each_descendant(root, child, [&](const pugi::xml_node& n) {
    pugi::xml_node p = n.parent();
    // The parent element must itself lie below root: a direct child of root does not count, even
    // when root has the wanted name.
    if (p != root && std::string_view(p.name()) == parent_name) return visit(n);
    return true;
  });
}

// Whether node lies within an element of that name below root.
bool inside(const pugi::xml_node& node, const char* name, const pugi::xml_node& root) {
  // Looks only at ancestors strictly between node and root, so neither of the two is tested
  // itself.
  for (pugi::xml_node p = node.parent(); p && p != root; p = p.parent())
    if (std::string_view(p.name()) == name) return true;
  return false;
}

// A decimal integer as the reply writes it, white space around it allowed.
long long read_int(const std::optional<std::string>& value) {
  // Missing, empty and malformed text all throw; publication_date catches this and leaves the
  // article without a date.
  if (!value) throw std::invalid_argument("no number");
  std::string s = text::strip(*value);
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  // At most nine digits are accepted, leading zeros included, which keeps std::stoll far from
  // overflow. " 2023 " gives 2023, while "+" alone is refused because no digit follows the sign.
  if (i == s.size() || s.size() - i > 9) throw std::invalid_argument("not a number: " + s);
  for (std::size_t k = i; k < s.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) throw std::invalid_argument("not a number: " + s);
  return std::stoll(s);
}

// PubMed writes most months as English names ("Mar"); a digit-only month is read as a number.
// Anything else (a range such as "Jul-Aug", a season, no text) counts as January.
long long read_month(const std::optional<std::string>& value) {
  // Empty text has to leave here: the digit test below would hold for it, and std::stoll throws on
  // an empty string.
  if (!value || value->empty()) return 1;
  const std::string& m = *value;
  bool digits = true;
  for (char c : m) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  if (digits) return m.size() > 9 ? 0 : std::stoll(m);  // 0 names no month: no date
  static const char* const names[] = {"january", "february", "march",     "april",   "may",      "june",
                                      "july",    "august",   "september", "october", "november", "december"};
  const std::string lower = text::lower(m);
  for (int i = 0; i < 12; ++i) {
    const std::string full = names[i];
    // Full names and their first three letters match in any case: "Mar", "MARCH" and "march" all
    // give 3.
    if (lower == full || lower == full.substr(0, 3)) return i + 1;
  }
  return 1;
}

// The year of a MedlineDate, the free form PubMed keeps where a date has no separate parts
// ("2023 Nov-Dec", "1998 Dec-1999 Jan", "2000 Spring"): its first run of four digits.
std::optional<DateTime> medline_date(const pugi::xml_node& medline) {
  const std::string value = element_text(medline).value_or("");
  // Adding 4 to i, rather than subtracting it from the size, keeps text shorter than four
  // characters from wrapping the unsigned size around.
  for (std::size_t i = 0; i + 4 <= value.size(); ++i) {
    bool four = true;
    for (std::size_t k = i; k < i + 4; ++k) four = four && std::isdigit(static_cast<unsigned char>(value[k]));
    // A digit on either side rules the run out, so "12345" holds no year. "1998 Dec-1999 Jan"
    // stops at 1998 and gives 1 January 1998; the month or season is not read.
    const bool alone = (i == 0 || !std::isdigit(static_cast<unsigned char>(value[i - 1]))) &&
                       (i + 4 == value.size() || !std::isdigit(static_cast<unsigned char>(value[i + 4])));
    if (four && alone) return DateTime::from_ymd(std::stoll(value.substr(i, 4)), 1, 1);
  }
  return std::nullopt;
}

// Uses the first PubDate in the article and fills missing parts with 1: Year 2021 and Month "Mar"
// without a Day give 1 March 2021. MedlineDate is read only when there is no Year element at all,
// not when Year is present but unreadable.
std::optional<DateTime> publication_date(const pugi::xml_node& article) {
  pugi::xml_node pub = first_descendant(article, "PubDate");
  if (!pub) return std::nullopt;
  pugi::xml_node year = pub.child("Year");
  if (!year) {
    pugi::xml_node medline = pub.child("MedlineDate");
    return medline ? medline_date(medline) : std::nullopt;
  }
  // Caught here so that an unreadable date costs only the date. Passed on, the exception would
  // reach the handler in _parse_article and drop the whole article.
  try {
    long long y = read_int(element_text(year));
    pugi::xml_node month_el = pub.child("Month");
    long long m = month_el ? read_month(element_text(month_el)) : 1;
    pugi::xml_node day_el = pub.child("Day");
    long long d = day_el ? read_int(element_text(day_el)) : 1;
    return DateTime::from_ymd(y, m, d);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

PubMedSource::PubMedSource(std::optional<std::string> key, std::optional<std::string> mail, double spacing,
                           const ServiceSettings& settings)
    : HttpDataSource(settings, "VELMORA_PUBMED_URL", PUBLIC_EUTILS_URL),
      api_key(std::move(key)),
      email(std::move(mail)) {
  // The key takes precedence over the spacing passed in. This is decided once: assigning api_key
  // later sends the key but leaves rate_limit as it was.
  rate_limit = is_set(api_key) ? 0.1 : spacing;
  _last_request = 0.0;
}

// The caller's params are changed in place. A successful reply may still have an empty body, so
// callers test for both nullopt and empty.
std::optional<std::string> PubMedSource::_make_request(const std::string& url, QueryParams& params) {
  if (is_set(api_key)) set_param(params, "api_key", *api_key);
  if (is_set(email)) set_param(params, "email", *email);
  _rate_limit_wait();
  const std::string address = url + "?" + form_encode(params);
  HttpOutcome reply = http_get(address, {{"User-Agent", SOURCES_USER_AGENT}});
  if (reply.kind == HttpOutcome::Kind::ok) return std::move(reply.body);
  kVoice.to(terminal()).report(reply);
  return std::nullopt;
}

std::vector<SourceResult> PubMedSource::search(const std::string& query, std::optional<int> max_results,
                                               const Options& options) {
  // Options that are not a JSON object are treated as if none had been given.
  const Options opts = options.is_object() ? options : Options::object();
  QueryParams params = {{"db", "pubmed"},
                        {"term", query},
                        {"retmax", max_results.value_or(10)},
                        {"retmode", "json"},
                        {"sort", opts.value("sort", Json("relevance"))}};
  // Empty or null date limits are left out of the query instead of being sent as blank parameters.
  for (const char* name : {"mindate", "maxdate"})
    if (opts.contains(name) && truthy(opts[name])) params.emplace_back(name, opts[name]);

  std::optional<std::string> body = _make_request(esearch_url(), params);
  if (!body || body->empty()) return {};
  try {
    Json data = platform::json::parse(*body);
    // A reply without "esearchresult" or "idlist" falls back to empty values and ends as a search
    // with no results, not as a parse error.
    Json result = get(data, "esearchresult", Json::object());
    Json ids = get(result, "idlist", Json::array());
    // Errors named in the reply are only printed; PMIDs that came with them are still fetched.
    if (Json error = get(result, "ERROR"); truthy(error))
      kVoice.to(terminal()).print("[PubMed ERROR] API error: " + display(error));
    if (Json errors = get(result, "errorlist"); truthy(errors))
      kVoice.to(terminal()).print("[PubMed ERROR] Error list: " + display(errors));
    if (!truthy(ids)) {
      kVoice.log_info("PubMed search '" + query + "' returned no results");
      return {};
    }
    // A non-empty value of another type, such as a string, gets past the emptiness test above and
    // is turned into a logged parse error here.
    if (!ids.is_array()) throw std::runtime_error("idlist is not a list");
    std::vector<std::string> pmids;
    for (const Json& id : ids) pmids.push_back(text_of(id, "a PMID"));
    kVoice.log_info("PubMed search '" + query + "' found " + std::to_string(pmids.size()) + " results");
    // Results follow the order of the articles in the second reply; they are not sorted back into
    // the order of pmids.
    return _fetch_details(pmids);
  } catch (const std::exception& e) {
    kVoice.log_error(std::string("PubMed search parse error: ") + e.what());
    return {};
  }
}

std::vector<SourceResult> PubMedSource::_fetch_details(const std::vector<std::string>& pmids) {
  if (pmids.empty()) return {};
  QueryParams params = {{"db", "pubmed"}, {"id", text::join(pmids, ",")}, {"retmode", "xml"}, {"rettype", "abstract"}};
  std::optional<std::string> body = _make_request(efetch_url(), params);
  if (!body || body->empty()) return {};

  // Declared outside the try so that articles mapped before an exception are still returned.
  std::vector<SourceResult> results;
  try {
    pugi::xml_document doc;
    std::string error;
    if (!parse_xml(doc, *body, error)) throw std::runtime_error(error);
    each_descendant(doc.document_element(), "PubmedArticle", [&](const pugi::xml_node& article) {
      if (std::optional<SourceResult> result = _parse_article(article)) {
        // The copy for the caller has to be made before the cache call below, which moves the
        // result away.
        results.push_back(*result);
        // The conditional yields a copy of the PMID, kept alive by the reference, so the key does
        // not depend on result while it is being moved.
        const Json& pmid = result->metadata.contains("pmid") ? result->metadata["pmid"] : Json("");
        cache_result(pmid.is_string() ? pmid.get<std::string>() : std::string(), std::move(*result));
      }
      return true;
    });
  } catch (const std::exception& e) {
    kVoice.log_error(std::string("PubMed parse error: ") + e.what());
  }
  return results;
}

std::optional<SourceResult> PubMedSource::_parse_article(const pugi::xml_node& article) const {
  try {
    pugi::xml_node pmid_el = first_descendant(article, "PMID");
    const std::string pmid = pmid_el ? element_text(pmid_el).value_or("") : "";

    // Titles and abstracts carry inline markup (<i>HBB</i>, <sup>, <sub>); their text reads
    // through it.
    std::optional<std::string> title = "Unknown Title";
    // "Unknown Title" stands only when the element is missing; an element that is present replaces
    // it, even if it has no text.
    if (pugi::xml_node t = first_descendant(article, "ArticleTitle")) title = element_full_text(t);

    // A structured abstract has several parts, joined by spaces with their labels in front: label
    // "METHODS" and text "We measured" give "METHODS: We measured".
    std::vector<std::string> parts;
    each_descendant(article, "AbstractText", [&](const pugi::xml_node& a) {
      const std::string label = a.attribute("Label") ? a.attribute("Label").value() : "";
      const std::string body = element_full_text(a).value_or("");
      parts.push_back(label.empty() ? body : label + ": " + body);
      return true;
    });
    std::string abstract = text::join(parts, " ");
    if (abstract.empty()) abstract = "No abstract available";

    std::vector<std::string> authors;
    each_descendant(article, "Author", [&](const pugi::xml_node& author) {
      pugi::xml_node last = author.child("LastName");
      if (!last) {
        // A consortium or study group signs as one author.
        if (pugi::xml_node group = author.child("CollectiveName")) {
          const std::string name = text::strip(element_full_text(group).value_or(""));
          if (!name.empty()) authors.push_back(name);
        }
        return true;
      }
      // Builds "ForeName LastName". If one of the two is empty the other stands alone, and an
      // author with neither is left out.
      std::string name = element_text(last).value_or("");
      if (pugi::xml_node fore = author.child("ForeName")) {
        const std::string given = element_text(fore).value_or("");
        if (!given.empty()) name = name.empty() ? given : given + " " + name;
      }
      if (!name.empty()) authors.push_back(name);
      return true;
    });

    std::string journal;
    // Requiring Journal as the parent keeps out Title elements used elsewhere; the first match
    // ends the walk.
    each_child_path(article, "Journal", "Title", [&](const pugi::xml_node& t) {
      journal = element_text(t).value_or("");
      return false;
    });

    // The article's own identifiers; those of the works in its reference list name other papers.
    std::string doi;
    each_descendant(article, "ArticleId", [&](const pugi::xml_node& id) {
      // Returning true passes over this identifier and keeps looking. An ArticleId without an
      // IdType compares as empty text and is passed over as well.
      if (std::string_view(id.attribute("IdType").value()) != "doi" || inside(id, "Reference", article)) return true;
      doi = element_text(id).value_or("");
      return false;
    });

    Json mesh = Json::array();
    each_child_path(article, "MeshHeading", "DescriptorName", [&](const pugi::xml_node& d) {
      std::optional<std::string> term = element_text(d);
      if (term && !term->empty()) mesh.push_back(*term);
      return true;
    });

    Json metadata = Json::object();
    // _fetch_details reads this entry back as the cache key, so the name and the string type must
    // stay in step with it.
    metadata["pmid"] = pmid;
    metadata["doi"] = doi;
    metadata["journal"] = journal;
    metadata["mesh_terms"] = mesh;
    return SourceResult{.title = title,
                        .content = abstract,
                        .url = std::string(ARTICLE_PAGE_PREFIX) + pmid + "/",
                        .source = SOURCE_NAME,
                        .authors = authors,
                        .date = publication_date(article),
                        .metadata = metadata};
  } catch (const std::exception& e) {
    // Only this article is lost: _fetch_details skips the nullopt and goes on with the next one.
    kVoice.log_error(std::string("Error parsing PubMed article: ") + e.what());
    return std::nullopt;
  }
}

std::optional<SourceResult> PubMedSource::fetch(const std::string& identifier, const Options&) {
  // A cached article costs no request and no pause. Otherwise _fetch_details stores what it maps,
  // so a repeated fetch of the same PMID can be answered from here.
  if (std::optional<SourceResult> cached = get_cached(identifier)) return cached;
  std::vector<SourceResult> results = _fetch_details({identifier});
  if (results.empty()) return std::nullopt;
  return results.front();
}

std::vector<SourceResult> PubMedSource::search_mesh(const std::string& mesh_term, int max_results) {
  // The quotes keep a term of several words together as one phrase: Sickle Cell Trait becomes
  // "Sickle Cell Trait"[MeSH Terms].
  return search("\"" + mesh_term + "\"[MeSH Terms]", max_results);
}

std::vector<SourceResult> PubMedSource::search_clinical_trials(const std::string& query, int max_results) {
  // The first parentheses keep a query with its own OR as one operand of AND; the second let
  // either publication type satisfy the filter.
  return search("(" + query + ") AND (Clinical Trial[pt] OR Randomized Controlled Trial[pt])", max_results);
}

}  // namespace velmora::sdk::sources
