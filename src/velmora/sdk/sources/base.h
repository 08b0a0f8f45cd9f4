// The data-source contract: the result record every source returns, the abstract source with its
// per-object result cache, and what the sources that speak HTTP themselves share (request pacing,
// form encoding, one GET with its failure classes, safe path segments, reply field reading).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http.h"
#include "platform/json.h"
#include "velmora/errors.h"

namespace pugi {
class xml_document;
class xml_node;
}  // namespace pugi

namespace velmora::sdk::sources {

using Json = velmora::Json;

// A calendar date-time as a source reports it. Without utc_offset it is a naive (local) value;
// a source that knows the zone sets the offset (seconds east of UTC).
struct DateTime {
  int year = 1;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  std::optional<int> utc_offset;

  // Midnight of that day, or nullopt when the numbers name no calendar day (year 1 to 9999).
  static std::optional<DateTime> from_ymd(long long year, long long month, long long day);
  // "2021-07-15" with a four-digit year and a one- or two-digit month and day, the whole text,
  // naming a real day; anything else gives nullopt.
  static std::optional<DateTime> parse_ymd(std::string_view text);

  // "2021-07-15T00:00:00", with ".ffffff" when there are microseconds and "+HH:MM" with a zone.
  std::string isoformat() const;

  bool operator==(const DateTime&) const = default;
};

// The local date and time now, without a zone.
DateTime local_now();

// One item found by a source. Built once with every field named, never changed afterwards.
// title and content are absent only where a service hands over a null (see each source).
struct SourceResult {
  std::optional<std::string> title;
  std::optional<std::string> content;
  std::string url;
  std::string source;
  std::vector<std::string> authors;
  std::optional<DateTime> date;
  Json metadata = Json::object();  // keys per source; text, integers, flags, lists of text, null
};

// Named options of search and fetch, a JSON object; a source reads those it knows and ignores
// the rest.
using Options = Json;

class DataSource {
 public:
  DataSource() = default;
  virtual ~DataSource() = default;
  DataSource(const DataSource&) = delete;
  DataSource& operator=(const DataSource&) = delete;

  // The name copied into the source field of every result ("pubmed", "openalex", ...).
  virtual std::string source_name() const = 0;

  // At most max_results items for the query (absent: the source's own default). Outside failures
  // give an empty list; only a reply of an unexpected shape may raise, where a source says so.
  virtual std::vector<SourceResult> search(const std::string& query, std::optional<int> max_results = std::nullopt,
                                           const Options& options = Options::object()) = 0;
  // The item the identifier names, or nullopt when it cannot be had.
  virtual std::optional<SourceResult> fetch(const std::string& identifier,
                                            const Options& options = Options::object()) = 0;
  // Whether the source can be used at all; sends no request.
  virtual bool is_available() = 0;

  // The per-object cache: the key is used exactly as given; a later result replaces an earlier.
  void cache_result(const std::string& key, SourceResult result);
  std::optional<SourceResult> get_cached(const std::string& key) const;

  // Where the source's own lines go: the terminal of the program that runs it, handed in by that
  // program before the first search; none (the default) leaves them to the log alone.
  void set_terminal(std::ostream* terminal) { terminal_ = terminal; }
  std::ostream* terminal() const { return terminal_; }

 private:
  std::map<std::string, SourceResult, std::less<>> cache_;
  std::ostream* terminal_ = nullptr;
};

// ---- shared by the sources that speak HTTP themselves ---------------------------------------

// The address of the public DOI resolver; a DOI in address form is this followed by the DOI.
inline constexpr const char* DOI_RESOLVER_PREFIX = "https://doi.org/";

// The User-Agent every literature source sends.
inline constexpr const char* SOURCES_USER_AGENT = "Mozilla/5.0 (compatible; velmora-http/1.0)";

// Query parameters in the order they are sent. A value is text, an integer, or a list of those
// (one pair per element, under the same name).
using QueryParams = std::vector<std::pair<std::string, Json>>;

// Sets name to value: in its place when present, else at the end.
void set_param(QueryParams& params, const std::string& name, Json value);
// HTML form encoding: letters, digits and _ . - ~ kept, space as "+", every other byte %XX.
std::string form_encode(const QueryParams& params);

// Thrown by safe_path when outside text would change which resource a request names.
class UnsafeIdentifier : public VelmoraError {
 public:
  explicit UnsafeIdentifier(const std::string& message) : VelmoraError(message, platform::ErrorKind::invalid_input) {}
};

// An identifier from outside (a DOI, a work id, an author id), made fit to stand in a request
// path: each "/"-separated segment percent-encoded (keeping the characters a path segment may
// hold as they are). Refused: control characters, white space, "?", "#", "." and ".." segments
// (also percent-encoded ones), and "/" unless allow_slash.
std::string safe_path(std::string_view identifier, bool allow_slash = true);

// How one GET ended, in the three failure classes the sources report apart.
struct HttpOutcome {
  enum class Kind { ok, http_error, unreachable, failed };
  Kind kind = Kind::failed;
  long status = 0;
  std::string reason;  // http_error: the status's reason phrase
  std::string body;    // ok: the body, valid UTF-8
  std::string error;   // unreachable and failed: what went wrong, secrets removed
};

// The standard reason phrase of a status code ("Too Many Requests"), empty when unknown.
std::string reason_phrase(long status);

// Strict UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool valid_utf8(std::string_view s);

// How a source names itself in its lines: "[<print_tag> ERROR] ..." written to the sink and
// "<log_tag> ..." logged at error level. The secret (a service key) never appears in either;
// other secret-looking values are redacted as well, since a key may travel in a query string.
struct ServiceVoice {
  std::string print_tag;
  std::string log_tag;
  std::string logger;
  std::optional<std::string> secret;
  std::ostream* sink = nullptr;  // the source's terminal; none: the line is dropped, the log kept

  // This voice speaking to sink.
  ServiceVoice to(std::ostream* terminal) const;

  // One line on the sink, scrubbed and without terminal escapes (a reply's text may carry them).
  void print(const std::string& line) const;
  void log_error(const std::string& line) const;
  void log_info(const std::string& line) const;
  std::string scrub(std::string line) const;

  // "Request failed: <why>": a broken exchange or a reply that cannot be read.
  void request_failed(const std::string& why) const;
  // "URL error: <why>": the service was never reached.
  void url_error(const std::string& why) const;
  // A GET that did not end ok, in its class; an error status as "HTTP <code>: <reason>".
  void report(const HttpOutcome& outcome) const;
};

// Where an HTTP source sends its requests and how long one may take. An unset base_url comes from
// the environment variable the source names, else the public service; an unset timeout from
// VELMORA_SOURCES_TIMEOUT (seconds), else 30 seconds.
struct ServiceSettings {
  std::optional<std::string> base_url;
  std::optional<double> timeout;  // seconds
};

// The time-out in seconds: value when set and positive, else VELMORA_SOURCES_TIMEOUT, else 30.
double configured_timeout(std::optional<double> value);

// A source that paces and sends its own requests. rate_limit and _last_request are the spacing
// the source's documentation describes; the clock and the sleep are seams for tests.
class HttpDataSource : public DataSource {
 public:
  using Clock = std::function<double()>;        // wall-clock seconds
  using Sleeper = std::function<void(double)>;  // sleeps that many seconds

  double rate_limit = 0.0;
  double _last_request = 0.0;

  void set_clock(Clock clock) { clock_ = std::move(clock); }
  void set_sleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }

  // Sleeps for what is left of rate_limit since the last request let through, then stamps now.
  void _rate_limit_wait();

  const std::string& base_url() const { return base_url_; }
  double timeout() const { return timeout_; }

  // Only the HTTP client is needed, and it is part of every installation.
  bool is_available() override { return true; }

 protected:
  // Resolves the settings: an explicit value, else env_var, else public_base; a base that is
  // not https (plain http only for loopback hosts) is refused with std::invalid_argument.
  HttpDataSource(const ServiceSettings& settings, const char* env_var, const char* public_base);

  // One GET with the given headers (redirects followed, the source's time-out). Never throws.
  HttpOutcome http_get(const std::string& url, const platform::http::Headers& headers) const;
  double now() const { return clock_(); }
  void sleep(double seconds) const { sleeper_(seconds); }

 private:
  std::string base_url_;
  double timeout_ = 30.0;
  Clock clock_;
  Sleeper sleeper_;
};

// ---- reading decoded replies --------------------------------------------------------------------
// Services send maps whose members may be missing, null or of another kind; these read them the
// way the sources describe. A read from a value that is not a map raises std::runtime_error.

// false for null, false, 0, 0.0, "", [] and {}; true for everything else.
bool truthy(const Json& value);
// The member, null when present as null, dflt when missing.
Json get(const Json& map, std::string_view key, const Json& dflt = nullptr);
// The member when truthy, else dflt.
Json get_or(const Json& map, std::string_view key, const Json& dflt);
// The text of a value that must be text (a mapping failure otherwise).
std::string text_of(const Json& value, std::string_view what);
// Text for messages: a string as it is, anything else in compact JSON.
std::string display(const Json& value);
// A value that must be a list (a mapping failure otherwise).
const Json& as_list(const Json& value, std::string_view what);
// A whole number as Python's int() reads a reply value: integers, floats without their fraction,
// flags as 0 and 1, decimal text with white space around it; nullopt for anything else.
std::optional<long long> whole_number(const Json& value);
// The cache key of an identifier from a reply: its text, empty for null, else compact JSON.
std::string cache_key(const Json& value);

// ---- XML replies ----------------------------------------------------------------------------------

// Parses a reply into doc. A document type declaration is skipped, never read: no DTD is loaded
// and no entity it declares is expanded. False, with the parser's description, when the text is
// not well-formed XML.
bool parse_xml(pugi::xml_document& doc, std::string_view text, std::string& error);
// The character data directly inside an element before its first child element; nullopt when the
// element is empty or begins with a child element.
std::optional<std::string> element_text(const pugi::xml_node& element);
// All the character data inside an element, that of its child elements included, in document
// order: the text of a title or abstract with inline markup (<i>, <sup>, <sub>). nullopt when the
// element holds no character data at all.
std::optional<std::string> element_full_text(const pugi::xml_node& element);

}  // namespace velmora::sdk::sources
