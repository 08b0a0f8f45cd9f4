/*
 * Turns parameters and identifiers into encoded query and path text, makes single GET requests,
 * and reads values out of JSON and XML replies, with date handling and a result cache beside them.
 * HttpDataSource settles its address and time-out once, at construction. For each request a caller
 * runs _rate_limit_wait first, since http_get does not wait by itself; http_get then turns the
 * result into an HttpOutcome, which ServiceVoice::report words for terminal and log. The JSON
 * readers differ in how they refuse a value: get, text_of and as_list throw std::runtime_error,
 * while whole_number returns nullopt.
 */
#include "velmora/sdk/sources/base.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

#include <pugixml.hpp>

#include "platform/cli.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/time.h"

namespace velmora::sdk::sources {

namespace http = platform::http;

// ---- DateTime -----------------------------------------------------------------------------------

namespace {

// Century years are leap years only when divisible by 400: 2000 is one, 1900 is not.
bool leap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, because it indexes the table directly; from_ymd checks the month before it
// calls this.
int days_in_month(long long y, long long m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

}  // namespace

// Gives nullopt for a date that does not exist, such as 2023-02-29, instead of rolling over into
// the next month. Only year, month and day are set here; the other fields keep what DateTime
// starts with.
std::optional<DateTime> DateTime::from_ymd(long long year, long long month, long long day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12) return std::nullopt;
  // This has to follow the month check, since days_in_month would read outside its table for month
  // 0 or 13.
  if (day < 1 || day > days_in_month(year, month)) return std::nullopt;
  DateTime d;
  d.year = static_cast<int>(year);
  d.month = static_cast<int>(month);
  d.day = static_cast<int>(day);
  return d;
}

// The pattern checks only the shape and from_ymd the calendar: "2023-2-30" matches the pattern but
// still gives nullopt, and so does year "0000". The whole text must match, so a date followed by a
// time is refused.
std::optional<DateTime> DateTime::parse_ymd(std::string_view text) {
  // The forms strptime's %Y-%m-%d accepts: a four-digit year, a month of one or two digits,
  // a day of one or two digits (or a space and one digit).
  static const std::regex pattern(R"(([0-9]{4})-(1[0-2]|0[1-9]|[1-9])-(3[01]|[12][0-9]|0[1-9]|[1-9]| [1-9]))");
  // The ready-made cmatch and smatch take other iterator types, so the match is declared over
  // string_view's own iterator.
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(text.begin(), text.end(), m, pattern)) return std::nullopt;
  // Each group is copied to a string because atoll needs a terminating null, which a string_view
  // lacks. atoll skips leading white space, so the day " 5" reads as 5.
  auto number = [](const std::string& s) { return std::atoll(s.c_str()); };
  return from_ymd(number(m[1].str()), number(m[2].str()), number(m[3].str()));
}

// The fraction appears only when microsecond is not zero, and the offset only when utc_offset is
// set, so the length of the text varies between values.
std::string DateTime::isoformat() const {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
  std::string out = buf;
  if (microsecond != 0) {
    std::snprintf(buf, sizeof buf, ".%06d", microsecond);
    out += buf;
  }
  // utc_offset is in seconds. The sign is taken off before dividing so that it is written once:
  // -19800 becomes 19800, then 5 hours and 1800 / 60 = 30 minutes, giving "-05:30". Seconds left
  // over in an offset are dropped.
  if (utc_offset) {
    int off = *utc_offset;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

// Local time is obtained by formatting the time point and scanning the text back into the fields.
// utc_offset is not set here, so the result does not say which zone it is in.
DateTime local_now() {
  const platform::time::TimePoint tp = platform::time::now();
  DateTime d;
  std::sscanf(platform::time::strftime(tp, "%Y-%m-%d %H:%M:%S").c_str(), "%d-%d-%d %d:%d:%d", &d.year, &d.month, &d.day,
              &d.hour, &d.minute, &d.second);
  // Taken from the same tp as the fields above, so the fraction belongs to that second. It relies
  // on TimePoint counting in microseconds.
  d.microsecond = static_cast<int>(tp.time_since_epoch().count() % 1000000);
  return d;
}

// ---- DataSource ---------------------------------------------------------------------------------

void DataSource::cache_result(const std::string& key, SourceResult result) {
  // A later result under the same key replaces the earlier one; nothing is evicted here.
  cache_.insert_or_assign(key, std::move(result));
}

// Returns a copy, so a caller may change the result without touching the cached one.
std::optional<SourceResult> DataSource::get_cached(const std::string& key) const {
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  return std::nullopt;
}

// ---- query parameters and paths -------------------------------------------------------------------

void set_param(QueryParams& params, const std::string& name, Json value) {
  // An existing name keeps its place in the list and only its value changes, so the parameter
  // order stays stable. The search stops at the first match; with no match the pair goes to the
  // end.
  for (auto& [k, v] : params) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  params.emplace_back(name, std::move(value));
}

namespace {

// Encodes byte by byte for a form query: a space becomes '+', so a literal '+' has to become
// "%2B", and a two-byte letter such as é becomes "%C3%A9".
std::string quote_plus(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: with a signed char, c >> 4 would be negative for bytes from 0x80 up
  // and index outside hex.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Booleans and null take Python's spelling, so true is sent as "True" and null as "None", whereas
// display gives "true" and "null". Numbers go out as their JSON text.
std::string param_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  return value.dump();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A '%' without two hex digits after it is copied unchanged instead of being an error, so "100%"
// stays "100%" and "%2e" becomes ".".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

// An array repeats its name once per element, and an empty array adds nothing: q = "a b" with tag
// = ["x", "y"] gives "q=a+b&tag=x&tag=y".
std::string form_encode(const QueryParams& params) {
  std::string out;
  auto pair = [&](const std::string& name, const Json& value) {
    // After the first pair out holds at least an '=', even if name and value were empty, so the
    // emptiness test places the separators correctly.
    if (!out.empty()) out.push_back('&');
    out += quote_plus(name);
    out.push_back('=');
    out += quote_plus(param_text(value));
  };
  for (const auto& [name, value] : params) {
    if (value.is_array()) {
      for (const auto& element : value) pair(name, element);
    } else {
      pair(name, value);
    }
  }
  return out;
}

// Checks an identifier and percent-encodes it for use in a URL path, throwing UnsafeIdentifier
// instead of repairing bad input. With allow_slash the slashes stay as separators and each segment
// is checked and encoded by itself; empty segments and an empty identifier pass through.
std::string safe_path(std::string_view identifier, bool allow_slash) {
  for (unsigned char c : identifier) {
    // Bytes from 0x80 up pass this test and are percent-encoded below, so non-ASCII identifiers
    // are accepted.
    if (c < 0x21 || c == 0x7f) throw UnsafeIdentifier("identifier holds white space or a control character");
    // Either character would end the path and start a query or fragment.
    if (c == '?' || c == '#') throw UnsafeIdentifier("identifier holds '?' or '#'");
    if (c == '/' && !allow_slash) throw UnsafeIdentifier("identifier holds '/'");
  }
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = identifier.find('/', start);
    std::string_view segment =
        identifier.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A server that decodes before it resolves dot segments would climb out of the endpoint.
    std::string decoded = percent_decode(percent_decode(segment));
    // Decoding twice also catches doubly encoded dots: "%252e%252e" becomes "%2e%2e" and then
    // "..".
    if (decoded == "." || decoded == "..") throw UnsafeIdentifier("identifier holds a dot segment");
    for (unsigned char c : segment) {
      // '%' is not in the kept set, so an identifier that is already encoded gets encoded once
      // more: "a%2Fb" goes out as "a%252Fb". Callers should therefore pass the plain form.
      bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
      if (keep) {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      }
    }
    // The last segment has no slash after it; leaving here keeps the number of slashes the same as
    // in the input.
    if (end == std::string_view::npos) break;
    out.push_back('/');
    start = end + 1;
  }
  return out;
}

// ---- one GET ------------------------------------------------------------------------------------

std::string reason_phrase(long status) {
  // Built once, on the first call, and shared by later ones.
  static const std::map<long, const char*> phrases = {{100, "Continue"},
                                                      {101, "Switching Protocols"},
                                                      {200, "OK"},
                                                      {201, "Created"},
                                                      {202, "Accepted"},
                                                      {203, "Non-Authoritative Information"},
                                                      {204, "No Content"},
                                                      {205, "Reset Content"},
                                                      {206, "Partial Content"},
                                                      {300, "Multiple Choices"},
                                                      {301, "Moved Permanently"},
                                                      {302, "Found"},
                                                      {303, "See Other"},
                                                      {304, "Not Modified"},
                                                      {305, "Use Proxy"},
                                                      {307, "Temporary Redirect"},
                                                      {308, "Permanent Redirect"},
                                                      {400, "Bad Request"},
                                                      {401, "Unauthorized"},
                                                      {402, "Payment Required"},
                                                      {403, "Forbidden"},
                                                      {404, "Not Found"},
                                                      {405, "Method Not Allowed"},
                                                      {406, "Not Acceptable"},
                                                      {407, "Proxy Authentication Required"},
                                                      {408, "Request Timeout"},
                                                      {409, "Conflict"},
                                                      {410, "Gone"},
                                                      {411, "Length Required"},
                                                      {412, "Precondition Failed"},
                                                      {413, "Request Entity Too Large"},
                                                      {414, "Request-URI Too Long"},
                                                      {415, "Unsupported Media Type"},
                                                      {416, "Requested Range Not Satisfiable"},
                                                      {417, "Expectation Failed"},
                                                      {418, "I'm a Teapot"},
                                                      {421, "Misdirected Request"},
                                                      {422, "Unprocessable Entity"},
                                                      {423, "Locked"},
                                                      {424, "Failed Dependency"},
                                                      {425, "Too Early"},
                                                      {426, "Upgrade Required"},
                                                      {428, "Precondition Required"},
                                                      {429, "Too Many Requests"},
                                                      {431, "Request Header Fields Too Large"},
                                                      {451, "Unavailable For Legal Reasons"},
                                                      {500, "Internal Server Error"},
                                                      {501, "Not Implemented"},
                                                      {502, "Bad Gateway"},
                                                      {503, "Service Unavailable"},
                                                      {504, "Gateway Timeout"},
                                                      {505, "HTTP Version Not Supported"},
                                                      {506, "Variant Also Negotiates"},
                                                      {507, "Insufficient Storage"},
                                                      {508, "Loop Detected"},
                                                      {510, "Not Extended"},
                                                      {511, "Network Authentication Required"}};
  auto it = phrases.find(status);
  // An unlisted status gives an empty phrase, so callers must cope with a reason that has no text.
  return it == phrases.end() ? std::string() : std::string(it->second);
}

// Decodes each sequence instead of only checking bit patterns, so that overlong forms, surrogates
// and values above U+10FFFF are refused too. Empty text is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int extra;
    unsigned cp;
    if (c < 0x80) {
      ++i;
      // The lead byte ranges leave out 0xC0 and 0xC1, which could only start overlong forms of
      // ASCII, and 0xF5 upwards, which would exceed U+10FFFF.
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra, so a sequence cut off by the end of the text
    // is refused before anything past the end is read.
    if (i + extra >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Examples of what the lead byte alone lets through: E0 80 80 decodes to 0, an overlong form;
    // ED A0 80 to the surrogate U+D800; F4 90 80 80 to 0x110000.
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += extra + 1;
  }
  return true;
}

// Both print and the log methods pass their lines through here. The exact secret is replaced
// first, then the general redaction runs.
std::string ServiceVoice::scrub(std::string line) const {
  // A secret under four characters is not replaced, since so short a string would also match parts
  // of ordinary words.
  if (secret && secret->size() >= 4) line = platform::text::replace_all(std::move(line), *secret, "***");
  return platform::log::redact(std::move(line));
}

// Returns a copy with another terminal and leaves this voice unchanged. The stream is held by
// plain pointer, so it must outlive the copy; nullptr silences print but not the log.
ServiceVoice ServiceVoice::to(std::ostream* terminal) const {
  ServiceVoice voice = *this;
  voice.sink = terminal;
  return voice;
}

void ServiceVoice::print(const std::string& line) const {
  if (sink == nullptr) return;
  // One write per line, so that lines of sources searching side by side do not interleave.
  const std::string text = platform::cli::strip_ansi(scrub(line)) + "\n";
  sink->write(text.data(), static_cast<std::streamsize>(text.size()));
  sink->flush();
}

// The line is passed as an argument to "{}" and not as the format itself, so braces in a service's
// message are not taken for placeholders.
void ServiceVoice::log_error(const std::string& line) const { platform::log::logger(logger)->error("{}", scrub(line)); }

void ServiceVoice::log_info(const std::string& line) const { platform::log::logger(logger)->info("{}", scrub(line)); }

// Terminal and log get the same reason, each under its own tag; url_error does likewise with other
// wording.
void ServiceVoice::request_failed(const std::string& why) const {
  print("[" + print_tag + " ERROR] Request failed: " + why);
  log_error(log_tag + " request failed: " + why);
}

void ServiceVoice::url_error(const std::string& why) const {
  print("[" + print_tag + " ERROR] URL error: " + why);
  log_error(log_tag + " URL error: " + why);
}

// Words a failed outcome for terminal and log and stays silent for ok. A 404 prints as "HTTP 404:
// Not Found"; a status unknown to reason_phrase ends after the colon.
void ServiceVoice::report(const HttpOutcome& outcome) const {
  switch (outcome.kind) {
    case HttpOutcome::Kind::ok: break;
    case HttpOutcome::Kind::http_error: {
      const std::string what = std::to_string(outcome.status) + ": " + outcome.reason;
      print("[" + print_tag + " ERROR] HTTP " + what);
      log_error(log_tag + " HTTP error " + what);
      break;
    }
    case HttpOutcome::Kind::unreachable: url_error(outcome.error); break;
    case HttpOutcome::Kind::failed: request_failed(outcome.error); break;
  }
}

namespace {

// The client reports transport failures as text; these beginnings mark a failure to reach the
// service at all (name resolution, connecting, TLS set-up, an address it will not use), as
// against a failure after the exchange began (a read time-out, a broken connection).
bool unreachable(const std::string& error) {
  // Compared with case, from the first character of the message, so new entries must match the
  // transport library's exact wording.
  static const char* const starts[] = {"Could not resolve",
                                       "Couldn't resolve",
                                       "Resolving timed out",
                                       "Failed to connect",
                                       "Couldn't connect",
                                       "Connection timed out",
                                       "Connection refused",
                                       "SSL",
                                       "OpenSSL",
                                       "schannel",
                                       "TLS",
                                       "Unsupported protocol",
                                       "Protocol ",
                                       "URL using bad",
                                       "URL rejected",
                                       "Port number",
                                       "Could not connect",
                                       "Proxy",
                                       "Received HTTP code 407",
                                       "cannot initialise",
                                       "No such host",
                                       "Unsupported proxy",
                                       "Connect"};
  // rfind with position 0 can match only at the very start, so it works as a prefix test without
  // scanning the rest.
  for (const char* s : starts)
    if (error.rfind(s, 0) == 0) return true;
  // Certificate failures are worded in many ways, so this word counts wherever it stands in the
  // message.
  return error.find("certificate") != std::string::npos;
}

double wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void real_sleep(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

// The first usable value wins: the argument, then the environment variable, then 30 seconds. A
// zero or negative value is passed over, not taken to mean "no limit".
double configured_timeout(std::optional<double> value) {
  if (value && *value > 0) return *value;
  if (const char* t = std::getenv("VELMORA_SOURCES_TIMEOUT"); t != nullptr && *t != '\0') {
    char* end = nullptr;
    const double v = std::strtod(t, &end);
    // The whole variable must be a number: "10s" leaves end at the 's', so it is ignored and 30
    // applies.
    if (end != t && *end == '\0' && v > 0) return v;
  }
  return 30.0;
}

HttpDataSource::HttpDataSource(const ServiceSettings& settings, const char* env_var, const char* public_base)
    : clock_(wall_clock), sleeper_(real_sleep) {
  const char* env = env_var != nullptr ? std::getenv(env_var) : nullptr;
  if (settings.base_url && !settings.base_url->empty())
    base_url_ = *settings.base_url;
  else if (env != nullptr && *env != '\0')
    base_url_ = env;
  else
    base_url_ = public_base;
  while (base_url_.size() > 1 && base_url_.back() == '/') base_url_.pop_back();
  // Checked after the choice, so an address from the environment meets the same rule as one from
  // the settings. Throwing here means no source object exists with a refused address.
  if (!http::allowed_base_url(base_url_))
    throw std::invalid_argument("refused service address '" + platform::log::redact(base_url_) +
                                "': only https (plain http for loopback hosts) is allowed");
  timeout_ = configured_timeout(settings.timeout);
}

// Keeps at least rate_limit seconds between requests: with a limit of 3 and 1.2 seconds gone by,
// it sleeps 1.8. It goes through clock_ and sleeper_, so both can be replaced together.
void HttpDataSource::_rate_limit_wait() {
  double elapsed = clock_() - _last_request;
  if (elapsed < rate_limit) sleeper_(rate_limit - elapsed);
  // The clock is read again because the sleep has moved time on; storing the earlier reading would
  // make the next gap too short.
  _last_request = clock_();
}

// Reports failures through the outcome's kind instead of throwing, so callers must look at kind
// before using body. A body is handed over only for ok.
HttpOutcome HttpDataSource::http_get(const std::string& url, const http::Headers& headers) const {
  HttpOutcome out;
  try {
    http::Request request;
    request.method = "GET";
    request.url = url;
    request.headers = headers;
    // One limit serves both connecting and the request, converted to whole milliseconds: 1.5
    // seconds gives 1500.
    const auto limit = std::chrono::milliseconds(static_cast<long long>(timeout_ * 1000.0));
    request.timeout = limit;
    request.connect_timeout = limit;
    http::Response response = http::send(request);
    // Status 0 means that no HTTP reply arrived, so the error text is all there is to tell
    // unreachable from failed.
    if (response.status == 0) {
      out.kind = unreachable(response.error) ? HttpOutcome::Kind::unreachable : HttpOutcome::Kind::failed;
      out.error = platform::log::redact(response.error.empty() ? "no answer from the service" : response.error);
      return out;
    }
    out.status = response.status;
    if (!response.ok()) {
      out.kind = HttpOutcome::Kind::http_error;
      out.reason = reason_phrase(response.status);
      return out;
    }
    // Checked before the body is handed on, because the readers take the text as UTF-8; parse_xml,
    // for one, names that encoding outright.
    if (!valid_utf8(response.body)) {
      out.kind = HttpOutcome::Kind::failed;
      out.error = "the reply is not valid UTF-8";
      return out;
    }
    out.kind = HttpOutcome::Kind::ok;
    out.body = std::move(response.body);
  } catch (const std::exception& e) {
    // Starts again from a fresh outcome, so a status or kind set before the exception does not
    // linger beside the error.
    out = HttpOutcome{};
    out.error = platform::log::redact(e.what());
  }
  return out;
}

// ---- reading decoded replies --------------------------------------------------------------------

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<long long>() != 0;
    case Json::value_t::number_unsigned: return value.get<unsigned long long>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return true;
  }
}

namespace {

const char* kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "NoneType";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::number_float: return "float";
    default: return "int";
  }
}

}  // namespace

// The default stands in only for a missing key; a key that is present with null gives null. The
// value is returned as a copy.
Json get(const Json& map, std::string_view key, const Json& dflt) {
  if (!map.is_object()) throw std::runtime_error(std::string("'") + kind_name(map) + "' object has no attribute 'get'");
  auto it = map.find(key);
  return it == map.end() ? dflt : *it;
}

// Unlike get, this also replaces values that are present but false by truthy: {"n": 0} with
// default 5 gives 5. Use get where 0, false or "" carries meaning.
Json get_or(const Json& map, std::string_view key, const Json& dflt) {
  Json v = get(map, key);
  return truthy(v) ? v : dflt;
}

// For fields that must be text: another type throws, with what naming the field in the message.
// display is the lenient counterpart.
std::string text_of(const Json& value, std::string_view what) {
  if (!value.is_string()) throw std::runtime_error(std::string(what) + " must be text, not " + kind_name(value));
  return value.get<std::string>();
}

// Strings come out without quotes, other values as JSON text, so null reads "null".
std::string display(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// Returns the argument itself, not a copy, so the value must outlive the use: store the result of
// get in a variable before looping over as_list of it.
const Json& as_list(const Json& value, std::string_view what) {
  if (!value.is_array()) throw std::runtime_error(std::string(what) + " must be a list, not " + kind_name(value));
  return value;
}

// Reads a count or year that a service may send as a number, a boolean or text, and gives nullopt
// for what cannot be read as a whole number.
std::optional<long long> whole_number(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    if (u > 1000000000000000ULL) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The range must be checked before the cast, because converting NaN, infinity or a value too
    // large for long long is undefined. Fractions are cut towards zero: 2.9 gives 2 and -2.9 gives
    // -2.
    if (!std::isfinite(d) || std::fabs(d) > 1e15) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.get_ref<const std::string&>();
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  // One sign is allowed and is not counted as a digit, so " +42 " gives 42, while "4.2" and "1e3"
  // are refused below.
  std::size_t digits = b < e && (s[b] == '+' || s[b] == '-') ? b + 1 : b;
  // Refuses empty text and a lone sign, and the limit of 15 digits keeps stoll from overflowing
  // and throwing.
  if (digits == e || e - digits > 15) return std::nullopt;
  for (std::size_t i = digits; i < e; ++i)
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  return std::stoll(s.substr(b, e - b));
}

// Null and the empty string both give "", and the number 5 and the string "5" both give "5".
std::string cache_key(const Json& value) {
  if (value.is_null()) return "";
  return display(value);
}

// ---- XML replies ----------------------------------------------------------------------------------

bool parse_xml(pugi::xml_document& doc, std::string_view text, std::string& error) {
  // Without parse_doctype the declaration (internal subset included) is skipped; pugixml never
  // fetches or expands declared entities. White-space-only text is kept, as element text needs.
  const unsigned flags = pugi::parse_default | pugi::parse_ws_pcdata;
  // load_buffer works on its own copy of the text, so the caller's buffer need not outlive doc.
  // error is written only on failure.
  pugi::xml_parse_result result = doc.load_buffer(text.data(), text.size(), flags, pugi::encoding_utf8);
  if (!result) {
    error = std::string(result.description()) + " at offset " + std::to_string(result.offset);
    return false;
  }
  if (!doc.document_element()) {
    error = "no element found";
    return false;
  }
  return true;
}

// Gives the text before the first child element: "<a>x<b>y</b>z</a>" yields "x". Neighbouring text
// and CDATA pieces are joined. nullopt means there was no text node at all, which differs from an
// empty string.
std::optional<std::string> element_text(const pugi::xml_node& element) {
  std::optional<std::string> text;
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_pcdata && child.type() != pugi::node_cdata) break;
    if (!text) text.emplace();
    *text += child.value();
  }
  return text;
}

// Gives the text of the element and everything below it in document order: "<a>x<b>y</b>z</a>"
// yields "xyz". The walk uses parent links instead of recursion, so deep nesting does not use up
// the stack. As in element_text, nullopt means no text node was found.
std::optional<std::string> element_full_text(const pugi::xml_node& element) {
  std::optional<std::string> text;
  for (pugi::xml_node n = element.first_child(); n;) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
      if (!text) text.emplace();
      *text += n.value();
    }
    // Goes down before moving sideways, which keeps the pieces in document order; a childless
    // element falls through to the climb below.
    if (n.type() == pugi::node_element && n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n != element && !n.next_sibling()) n = n.parent();
    // The climb stops at the starting element even if that has siblings, so text that follows it
    // in the document is not picked up.
    if (n == element) break;
    n = n.next_sibling();
  }
  return text;
}

}  // namespace velmora::sdk::sources
