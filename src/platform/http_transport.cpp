// The libcurl side of the HTTP client: every transfer, and the parsing of addresses.
#include "platform/http_transport.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/bound.h"
#include "platform/log.h"

namespace velmora::platform::http {

namespace {

// The cast to unsigned char is needed because tolower is undefined for a negative char, which a
// byte above 127 can be. origin_of compares addresses in this form, so case makes no difference
// there.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void ensure_curl_global() {
  // A function-local static is initialised once, and concurrent callers wait for it. perform,
  // download_once and origin_of each come through here before they touch curl.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// Keeps the headers of the last answer only: a redirect or a "100 Continue" starts a new list.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* headers = static_cast<Headers*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon only, so a value with colons of its own, such as a time of day,
    // stays whole. The blank line that closes the headers has no colon and is passed over.
    headers->emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * n;
}

// An answer held in memory, never longer than its limit: the transfer ends at the first block
// past it.
struct BodySink {
  std::string& body;
  std::uint64_t limit;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  // With a limit of 10 and 8 bytes held, a block of 3 would make 11 and is dropped whole; a block
  // of 2 still fits. Returning 0 for a non-empty block makes curl stop with a write error, and the
  // flag tells perform why.
  if (sink->body.size() + size * n > sink->limit) {
    sink->too_large = true;
    return 0;
  }
  sink->body.append(data, size * n);
  return size * n;
}

std::string too_large_error(const Bound& bound) {
  if (bound.setting.empty()) return "the answer holds more than " + std::to_string(bound.max) + " bytes";
  return excess_text("the answer holds", bound, "bytes");
}

// curl refuses an announced Content-Length past the limit before any byte of body is taken.
void limit_body(CURL* c, const std::optional<Bound>& bound) {
  // This is the early refusal only. An answer that announces no length, or grows when decoded, is
  // caught by the counting in the write callbacks.
  if (bound) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(bound->max));
}

// Watches a transfer for a stall (less than kStallBytes moved, either way, within the stall
// bound's seconds) and for its deadline. curl calls the progress function about once a second
// even while nothing arrives.
struct StallWatch {
  // An unset bound switches its own check off; the two work independently.
  std::optional<Bound> bound;
  std::optional<Bound> deadline;
  std::chrono::steady_clock::time_point started{};
  // When the transfer last showed enough movement, and below it the byte count at that moment.
  std::chrono::steady_clock::time_point mark_time{};
  curl_off_t mark_bytes = 0;
  bool stalled = false;
  bool overdue = false;
};

int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* w = static_cast<StallWatch*>(user);
  const auto now = std::chrono::steady_clock::now();
  // Tested before the stall, so a transfer that is both late and stalled is reported as overdue. A
  // nonzero return makes curl abort the transfer.
  if (w->deadline && now - w->started >= std::chrono::seconds(w->deadline->max)) {
    w->overdue = true;
    return 1;
  }
  if (!w->bound) return 0;
  // Measured from the mark, not from the previous call, so small amounts add up. With the mark at
  // 5000 bytes, 5900 leaves it where it is, while 6024 moves it and restarts the stall clock.
  const curl_off_t moved = down + up;
  // A new hop of a followed redirect counts from zero again.
  if (moved < w->mark_bytes || moved - w->mark_bytes >= static_cast<curl_off_t>(kStallBytes)) {
    w->mark_bytes = moved;
    w->mark_time = now;
    return 0;
  }
  if (now - w->mark_time < std::chrono::seconds(w->bound->max)) return 0;
  w->stalled = true;
  return 1;
}

void watch_stall(CURL* c, StallWatch& watch) {
  if (!watch.bound && !watch.deadline) return;
  // Both clocks start here, so this belongs right before the transfer. The handle keeps only a
  // pointer to the watch, which must stay alive until the transfer has ended.
  watch.started = watch.mark_time = std::chrono::steady_clock::now();
  // curl makes no progress calls by default; without this on_progress would never run.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &watch);
}

// The failure of a transfer the watch ended, nullopt when it ended none.
std::optional<Response> watched_failure(const StallWatch& watch) {
  // on_progress sets overdue only when there is a deadline and stalled only when there is a stall
  // bound, so the optionals dereferenced below hold a value.
  if (!watch.stalled && !watch.overdue) return std::nullopt;
  Response r;
  if (watch.overdue) {
    r.error = excess_text("the transfer took", *watch.deadline, "seconds");
    r.overdue = true;
  } else {
    r.error = excess_text("the transfer stalled for", *watch.bound, "seconds");
    r.stalled = true;
  }
  return r;
}

// Everything common to send and download; the caller sets the write callback.
Slist configure(CURL* c, const Request& r, Headers* response_headers, char* errbuf) {
  // The handle keeps pointers to response_headers, errbuf and the request's body, not copies, and
  // needs the returned header list as well. The caller must hold all four until the transfer is
  // over.
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  // Without this curl may use signals for its time-outs, which does not mix with a program running
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Limits the first address and, with the next line, redirects too, so an answer cannot lead the
  // client to a local file or another protocol.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(r.max_redirects));
  // To curl a total time of 0 means no limit, and a connect time of 0 means its own default.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_USERAGENT, "velmora");
  // Loopback services are never reached through a proxy; a proxy set in the environment would
  // otherwise capture them. Setting the option replaces no_proxy, so its hosts are carried over.
  static const std::string no_proxy = [] {
    std::string list = "localhost,127.0.0.0/8,::1";
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
        list = std::string(v) + "," + list;
        break;
      }
    }
    return list;
  }();
  curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, response_headers);

  const std::string method = [&] {
    std::string m = r.method.empty() ? "GET" : r.method;
    for (char& ch : m) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return m;
  }();
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // POST is left to curl's own mode because a custom method name would be repeated on each
    // redirect curl follows, where a plain POST can become a GET after 301, 302 or 303.
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    // An empty POST still sets its fields, since that is what makes the handle a POST. Another
    // method does so only with something to send, so a DELETE without a body stays without one.
    if (method == "POST" || !r.body.empty()) {
      // Stated explicitly because the body may contain NUL bytes, where curl would otherwise stop
      // measuring.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.data());
    }
  }

  curl_slist* list = nullptr;
  for (const auto& [k, v] : r.headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;  // "Name;" sends an empty value
    list = curl_slist_append(list, line.c_str());
  }
  // Waiting for "100 Continue" only slows uploads to servers that never send it.
  if (!has_header(r.headers, "Expect")) list = curl_slist_append(list, "Expect:");
  // In this list a name with a colon and no value, such as the "Expect:" above, removes a header
  // curl would add by itself.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  return Slist(list);
}

std::string transport_error(CURLcode code, const char* errbuf) {
  // curl does not fill the buffer for every failure, so callers zero it beforehand and the general
  // text for the code stands in.
  std::string text = errbuf != nullptr && *errbuf != '\0' ? errbuf : curl_easy_strerror(code);
  return log::redact(std::move(text));
}

Response failed(std::string error) {
  // status keeps its 0, which is how callers tell a transport failure from an HTTP error answer.
  Response r;
  r.error = log::redact(std::move(error));
  return r;
}

std::string redirect_url_of(CURL* easy) {
  char* url = nullptr;
  // The string belongs to the handle and must be copied before cleanup. curl sets it for a
  // redirect it did not follow, and follow() takes its next hop from it.
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &url);
  return url != nullptr ? std::string(url) : std::string();
}

Response too_large(const Bound& bound) {
  Response r = failed(too_large_error(bound));
  r.too_large = true;
  return r;
}

// One request whose answer is collected in memory; `prepare` adds what a kind of request needs.
Response perform(const Request& request, const std::function<void(CURL*)>& prepare = {}) {
  ensure_curl_global();
  Response response;
  Easy easy(curl_easy_init());
  if (!easy) return failed("cannot initialise the HTTP client");
  char errbuf[CURL_ERROR_SIZE] = {0};
  Slist headers = configure(easy.get(), request, &response.headers, errbuf);
  // Runs after configure so that it can override the common options; upload_file depends on this
  // order.
  if (prepare) prepare(easy.get());
  const Bound bound = request.max_bytes.value_or(Bound{kMaxReplyBytes, ""});
  // Blocks go straight into response.body, so after a failure it may hold part of an answer. The
  // failure paths below therefore return a different Response.
  BodySink sink{response.body, bound.max};
  limit_body(easy.get(), bound);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink);
  StallWatch watch{request.stall_seconds, request.deadline_seconds};
  watch_stall(easy.get(), watch);

  CURLcode code = curl_easy_perform(easy.get());
  // The flags are looked at before curl's code, which would say only that a callback stopped the
  // transfer and hide the reason.
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) return too_large(bound);
  if (auto failure = watched_failure(watch)) return *failure;
  if (code != CURLE_OK) {
    Response bad;
    bad.error = transport_error(code, errbuf);
    return bad;
  }
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
  response.redirect_url = redirect_url_of(easy.get());
  return response;
}

// The unit of progress reports only; curl delivers data in pieces of other sizes.
constexpr std::uint64_t kBlockSize = 8192;
constexpr std::size_t kErrorBodyLimit = 64 * 1024;

struct DownloadState {
  CURL* easy = nullptr;
  int fd = -1;
  const Progress* progress = nullptr;
  // Set by the first piece of body; an answer without a body leaves it false.
  bool started = false;
  bool to_file = false;
  bool cancelled = false;
  bool too_large = false;
  int write_errno = 0;
  std::uint64_t limit = 0;  // 0: none
  std::uint64_t bytes = 0;
  std::uint64_t blocks_reported = 0;
  std::int64_t total = -1;
  std::string error_body;  // body of a non-2xx answer, kept short, for the caller's message

  bool report(std::uint64_t blocks) {
    if (progress == nullptr || !*progress) return true;
    return (*progress)(blocks, kBlockSize, total);
  }
};

std::size_t on_download(char* data, std::size_t size, std::size_t n, void* user) {
  auto* st = static_cast<DownloadState*>(user);
  const std::size_t len = size * n;
  // The headers are complete by the first piece of body, so the destination is settled once: the
  // file for a 2xx answer, error_body for any other. The report of 0 blocks tells the caller the
  // total before anything is written and lets it cancel.
  if (!st->started) {
    st->started = true;
    long status = 0;
    curl_easy_getinfo(st->easy, CURLINFO_RESPONSE_CODE, &status);
    st->to_file = status >= 200 && status < 300;
    curl_off_t cl = -1;
    curl_easy_getinfo(st->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
    st->total = cl >= 0 ? static_cast<std::int64_t>(cl) : -1;
    if (st->to_file && !st->report(0)) {
      st->cancelled = true;
      return 0;
    }
  }
  if (st->limit != 0 && st->bytes + len > st->limit) {
    st->too_large = true;
    return 0;
  }
  if (!st->to_file) {
    st->bytes += len;
    // With 65000 bytes kept, a piece of 1000 adds only the 536 that still fit. The full length is
    // returned all the same, so curl carries on to the end of the answer.
    std::size_t room = kErrorBodyLimit - std::min(kErrorBodyLimit, st->error_body.size());
    st->error_body.append(data, std::min(room, len));
    return len;
  }
  const char* p = data;
  std::size_t left = len;
  while (left > 0) {
    // write may take less than it was given, so the loop goes on with the rest. errno is stored at
    // once because download_once looks at it only after curl has returned.
    ssize_t w = ::write(st->fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      st->write_errno = errno;
      return 0;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  st->bytes += len;
  // One piece can complete several blocks, and each gets its own report: going from 8000 to 20000
  // bytes reports blocks 1 and 2.
  while (st->bytes >= (st->blocks_reported + 1) * kBlockSize) {
    ++st->blocks_reported;
    if (!st->report(st->blocks_reported)) {
      st->cancelled = true;
      return 0;
    }
  }
  return len;
}

Response download_once(const Request& request, const std::filesystem::path& dest, Progress& progress) {
  ensure_curl_global();
  const std::filesystem::path dir = dest.parent_path().empty() ? std::filesystem::path(".") : dest.parent_path();
  // Placed in dest's own directory because rename cannot cross file systems; "a.gz" is built under
  // a name like ".a.gz.part-" plus six generated characters.
  std::string templ = (dir / ("." + dest.filename().string() + ".part-XXXXXX")).string();
  // mkostemp writes the generated characters into its argument, hence a mutable copy with a
  // closing NUL.
  std::vector<char> tmpname(templ.begin(), templ.end());
  tmpname.push_back('\0');
  int fd = ::mkostemp(tmpname.data(), O_CLOEXEC);
  if (fd < 0) return failed("cannot write '" + dest.string() + "': " + std::strerror(errno));
  const std::string tmp(tmpname.data());
  // For the exits that give up before the file has its final name. Setting fd to -1 keeps the
  // descriptor from being closed twice.
  auto discard = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(tmp.c_str());
  };

  Response response;
  Easy easy(curl_easy_init());
  if (!easy) {
    discard();
    return failed("cannot initialise the HTTP client");
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  Slist headers = configure(easy.get(), request, &response.headers, errbuf);
  DownloadState st;
  st.easy = easy.get();
  st.fd = fd;
  st.progress = &progress;
  st.limit = request.max_bytes ? request.max_bytes->max : 0;
  limit_body(easy.get(), request.max_bytes);
  // The file is stored byte for byte as served: no transparent decompression of a .gz.
  curl_easy_setopt(easy.get(), CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, on_download);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &st);
  StallWatch watch{request.stall_seconds, request.deadline_seconds};
  watch_stall(easy.get(), watch);

  CURLcode code = curl_easy_perform(easy.get());
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &response.status);
  response.redirect_url = redirect_url_of(easy.get());

  if (code != CURLE_OK) {
    discard();
    if (st.too_large || code == CURLE_FILESIZE_EXCEEDED) return too_large(*request.max_bytes);
    if (auto failure = watched_failure(watch)) return *failure;
    Response bad;
    if (st.cancelled)
      bad.error = "download cancelled";
    else if (st.write_errno != 0)
      bad.error = log::redact("cannot write '" + dest.string() + "': " + std::strerror(st.write_errno));
    else
      bad.error = transport_error(code, errbuf);
    return bad;
  }
  // A redirect that curl was told not to follow also ends here: follow() reads redirect_url and
  // starts the next hop with a new temporary file.
  if (!response.ok()) {
    discard();
    response.body = std::move(st.error_body);
    return response;
  }
  // The last, partial block is reported too, so a caller's bar reaches the end.
  if (st.bytes == 0 && !st.started) st.report(0);
  // At 20000 bytes, blocks 1 and 2 are already reported and 3616 bytes remain, so block 3 is
  // reported here. A refusal still cancels, as dest has not been touched yet.
  if (st.bytes % kBlockSize != 0 && !st.report(st.blocks_reported + 1)) {
    discard();
    return failed("download cancelled");
  }
  // mkostemp creates the file readable by its owner alone, so the mode is widened. The data is
  // synced before the rename, so that the final name does not reach the disk ahead of its
  // contents.
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) {
    // Saved first because the close and unlink in discard can overwrite errno.
    int err = errno;
    discard();
    return failed("cannot write '" + dest.string() + "': " + std::strerror(err));
  }
  if (::close(fd) != 0) {
    int err = errno;
    // After a failed close the descriptor counts as gone; closing it again could hit a file
    // another thread has just opened under the same number.
    fd = -1;
    discard();
    return failed("cannot write '" + dest.string() + "': " + std::strerror(err));
  }
  fd = -1;
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    int err = errno;
    discard();
    return failed("cannot write '" + dest.string() + "': " + std::strerror(err));
  }
  return response;
}

std::size_t on_upload(char* buffer, std::size_t size, std::size_t n, void* user) {
  const int fd = *static_cast<int*>(user);
  for (;;) {
    ssize_t got = ::read(fd, buffer, size * n);
    // 0 at the end of the file is also how curl learns that the body is complete; a real read
    // error aborts the transfer instead of passing for a short file.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

Response upload_file(const Request& request, const std::filesystem::path& source) {
  int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed("cannot read '" + source.string() + "': " + std::strerror(errno));
  // Closes the descriptor on every return below, including a failed fstat.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed("cannot read '" + source.string() + "': " + std::strerror(errno));

  Request r = request;
  r.body.clear();
  // GET is the default of Request, so it is taken to mean that no method was named.
  if (r.method.empty() || r.method == "GET") r.method = "PUT";
  return perform(r, [&](CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_upload);
    // A pointer to a local is enough, since perform returns only once the transfer is over.
    curl_easy_setopt(easy, CURLOPT_READDATA, &fd);
    // Taken from the open descriptor, not from the path, so it describes the very file being read.
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
  });
}

// The scheme, host and port of an absolute URL, lower case, as curl reads it.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(std::string_view url) {
  ensure_curl_global();
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::nullopt;
  const std::string text(url);
  // Without flags curl guesses no scheme, so a relative address or a bare host name yields no
  // origin.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(u.get(), which, &value, flags) != CURLUE_OK) return std::nullopt;
    std::string out = lower(value);
    curl_free(value);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  // Fills in the scheme's own port when none is written, so an https address without a port equals
  // the same one with 443.
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || host->empty() || !port) return std::nullopt;
  return Origin{*scheme, *host, *port};
}

bool origins_match(std::string_view a, std::string_view b) {
  const auto first = origin_of(a);
  // The first test matters when neither address parses: two empty optionals compare equal and
  // would pass for a match.
  return first && first == origin_of(b);
}

bool base_url_allowed(std::string_view url) {
  const auto origin = origin_of(url);
  if (!origin) return false;
  const std::string& s = origin->scheme;
  const std::string& h = origin->host;
  if (s == "https") return true;
  if (s != "http") return false;
  if (h == "localhost" || h == "[::1]") return true;
  // 127.0.0.0/8, written as four decimal octets (curl has already normalised other forms).
  unsigned a = 0, b = 0, c = 0, d = 0;
  char extra = 0;
  if (std::sscanf(h.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) == 4)
    return a == 127 && b <= 255 && c <= 255 && d <= 255;
  return false;
}

Response send_request(const Request& request) { return perform(request); }

}  // namespace

}  // namespace velmora::platform::http

// C linkage keeps the symbol name unmangled and default visibility exports it, so that the module
// loader can find it by name.
extern "C" __attribute__((visibility("default"))) const velmora::platform::http::Transport& velmora_http_transport() {
  namespace http = velmora::platform::http;
  // Static, because http.cpp keeps the address of this table for all later requests.
  static const http::Transport transport{http::send_request, http::download_once, http::upload_file,
                                         http::base_url_allowed, http::origins_match};
  return transport;
}
