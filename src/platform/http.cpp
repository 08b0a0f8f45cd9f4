// The HTTP client's interface: what needs no connection is done here, every transfer goes to the
// libcurl transport (platform/http_transport.h), loaded with the first one.
#include "platform/http.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <string>
#include <utility>

#include "platform/http_transport.h"
#include "platform/module_loader.h"

namespace velmora::platform::http {

namespace {

// The transport, or why it cannot be had; looked for once.
struct Loaded {
  const Transport* transport = nullptr;
  std::string error;
};

const Loaded& loaded() {
  static const Loaded once = [] {
    Loaded l;
    try {
      l.transport = &module_loader::module_symbol<TransportEntry>(kTransportModule, kTransportEntry)();
    } catch (const std::exception& e) {
      l.error = e.what();
    }
    return l;
  }();
  return once;
}

// A missing transport is a transport failure like any other: reported by value.
Response unavailable() {
  Response r;
  r.error = loaded().error;
  return r;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

namespace {

bool is_redirect(const Response& r) { return r.status >= 300 && r.status < 400 && !r.redirect_url.empty(); }

// The request for the next hop, as a browser makes it: 303 asks with GET, and so do 301 and 302
// after a POST; 307 and 308 repeat the request. No credentials travel on.
void to_next_hop(Request& hop, const Response& answer) {
  hop.url = answer.redirect_url;
  std::erase_if(hop.headers, [](const auto& h) { return iequals(h.first, "authorization"); });
  const bool as_get = (answer.status == 303 && !iequals(hop.method, "head")) ||
                      ((answer.status == 301 || answer.status == 302) && iequals(hop.method, "post"));
  if (as_get) {
    hop.method = "GET";
    hop.body.clear();
    std::erase_if(hop.headers, [](const auto& h) { return iequals(h.first, "content-type"); });
  }
}

// Requests with a redirect test are followed here, hop by hop, so that a refused address is never
// contacted; the others are left to the transport. `once` makes one transfer without following.
template <typename Once>
Response follow(const Request& request, Once&& once) {
  if (!request.allow_redirect || !request.follow_redirects) return once(request);
  Request hop = request;
  hop.follow_redirects = false;
  for (int hops = 0;; ++hops) {
    Response response = once(hop);
    if (!is_redirect(response)) return response;
    if (!request.allow_redirect(response.redirect_url)) {
      response.redirect_refused = true;
      return response;
    }
    if (hops >= request.max_redirects) {
      Response r;
      r.error = "more than " + std::to_string(request.max_redirects) + " redirects";
      return r;
    }
    to_next_hop(hop, response);
  }
}

}  // namespace

Response send(const Request& request) {
  const Transport* t = loaded().transport;
  if (t == nullptr) return unavailable();
  return follow(request, [t](const Request& hop) { return t->send(hop); });
}

Response get(const std::string& url, const Headers& headers, std::chrono::milliseconds timeout) {
  Request r;
  r.url = url;
  r.headers = headers;
  r.timeout = timeout;
  return send(r);
}

Response post_json(const std::string& url, const std::string& json_body, const Headers& headers,
                   std::chrono::milliseconds timeout) {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers = headers;
  if (!has_header(r.headers, "Content-Type")) r.headers.emplace_back("Content-Type", "application/json");
  r.body = json_body;
  r.timeout = timeout;
  return send(r);
}

std::string url_encode(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string build_query(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += url_encode(k);
    out.push_back('=');
    out += url_encode(v);
  }
  return out;
}

Response download(const Request& request, const std::filesystem::path& dest, Progress progress) {
  const Transport* t = loaded().transport;
  if (t == nullptr) return unavailable();
  return follow(request, [&](const Request& hop) { return t->download_once(hop, dest, progress); });
}

Response upload(const Request& request, const std::filesystem::path& source) {
  const Transport* t = loaded().transport;
  return t != nullptr ? t->upload(request, source) : unavailable();
}

bool allowed_base_url(std::string_view url) {
  const Transport* t = loaded().transport;
  return t != nullptr && t->allowed_base_url(url);
}

bool same_origin(std::string_view a, std::string_view b) {
  const Transport* t = loaded().transport;
  return t != nullptr && t->same_origin(a, b);
}

std::function<bool(const std::string&)> only_to_origin_of(std::string url) {
  return [url = std::move(url)](const std::string& next) { return same_origin(url, next); };
}

}  // namespace velmora::platform::http
