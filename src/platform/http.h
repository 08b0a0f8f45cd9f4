// HTTP client on libcurl. Transport failures come back by value (status 0 and an error text with
// secrets removed), never as exceptions.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bound.h"

namespace velmora::platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  std::chrono::milliseconds timeout{30000};  // whole transfer
  std::chrono::milliseconds connect_timeout{10000};
  bool follow_redirects = true;  // only to http and https
  int max_redirects = 5;
  // When set, redirects are followed one hop at a time: each next address must pass this test
  // before anything is sent to it, and no Authorization header travels past the first hop. A
  // refused hop ends the request with the redirect answer itself (redirect_refused set).
  // only_to_origin_of(url) is the test for a registry's replies.
  std::function<bool(const std::string& next_url)> allow_redirect;
  // The most bytes of body taken, counted as they arrive (after any content decoding); a longer
  // answer ends the transfer as a failure with too_large set and an error that names the bound's
  // setting. Unset: kMaxReplyBytes for an answer held in memory, no limit for a download to a file.
  std::optional<Bound> max_bytes;
  // When set, a transfer that moves less than kStallBytes (either way) in this many seconds ends
  // as a failure with stalled set and an error that names the bound's setting, however much of
  // its time-out is left: a server that stops sending mid-answer is not waited on for hours.
  std::optional<Bound> stall_seconds;
  // When set, a transfer still going this many seconds after it began ends as a failure with
  // overdue set and an error that names the bound's setting: a server that sends just enough
  // never to stall does not keep it going without end. Each hop of a redirect followed by
  // allow_redirect counts its own time.
  std::optional<Bound> deadline_seconds;
};

// What a transfer must move within its stall_seconds to count as going on.
inline constexpr std::uint64_t kStallBytes = 1024;

// The bound of an in-memory answer whose request names none.
inline constexpr std::uint64_t kMaxReplyBytes = 256ull << 20;

struct Response {
  long status = 0;  // 0: no HTTP answer (see error)
  std::string body;
  Headers headers;                // of the final answer, in order received
  std::string error;              // transport error text, secrets redacted
  std::string redirect_url;       // where a redirect answer that was not followed points, made absolute
  bool redirect_refused = false;  // allow_redirect said no to redirect_url
  bool too_large = false;         // the body went past max_bytes (status 0, error says so)
  bool stalled = false;           // the transfer stalled past stall_seconds (status 0, error says so)
  bool overdue = false;           // the transfer went on past deadline_seconds (status 0, error says so)

  bool ok() const { return status >= 200 && status < 300; }
  // First header of that name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

Response send(const Request& request);

Response get(const std::string& url, const Headers& headers = {},
             std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
// POSTs body with Content-Type: application/json (unless headers already name one).
Response post_json(const std::string& url, const std::string& json_body, const Headers& headers = {},
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

// Percent-encodes everything except unreserved characters (RFC 3986).
std::string url_encode(std::string_view text);
// "a=1&b=x%20y" in the given order.
std::string build_query(const std::vector<std::pair<std::string, std::string>>& params);

// Called as blocks arrive; return false to abort the download. total is -1 when unknown.
using Progress = std::function<bool(std::uint64_t blocks, std::uint64_t block_size, std::int64_t total)>;

// Streams the body into a temporary file next to dest and renames it to dest only when the answer
// is 2xx and complete; otherwise nothing is left at dest (an existing dest is kept) and the
// Response says why. The returned body is empty.
Response download(const Request& request, const std::filesystem::path& dest, Progress progress = {});

// Sends the file's bytes as the request body (PUT unless the request names another method),
// read from disk as the transfer asks for them, so a large file is never held in memory whole.
// The request's own body is ignored.
Response upload(const Request& request, const std::filesystem::path& source);

// True for https URLs, and for http only when the host is loopback (127.0.0.0/8, localhost, [::1]).
bool allowed_base_url(std::string_view url);

// True when both absolute URLs name the same scheme, host and port (a scheme's own port counts
// as written); false when either is no URL.
bool same_origin(std::string_view a, std::string_view b);
// The redirect test that lets a request go on only to the origin of `url`.
std::function<bool(const std::string&)> only_to_origin_of(std::string url);

}  // namespace velmora::platform::http
