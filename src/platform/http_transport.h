// The door between the HTTP client's interface (platform/http.h) and its libcurl transport.
// libcurl brings the longest chain of shared libraries of all (TLS, Kerberos, LDAP, SSH), so the
// transport is a library of its own, velmora_platform_http_transport, that the interface loads
// through the module loader when a request is first sent or an address first checked: a process
// that reaches no network never loads it.
//
//   auto* open = module_loader::module_symbol<http::TransportEntry>("platform/http_transport",
//                                                                    http::kTransportEntry);
//   const http::Transport& transport = open();
#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>

#include "platform/http.h"

namespace velmora::platform::http {

// send and download_once make one transfer each: curl follows redirects as the request says, while
// following a request with an allow_redirect test, hop by hop, is the interface's part.
struct Transport {
  Response (*send)(const Request& request);
  Response (*download_once)(const Request& request, const std::filesystem::path& dest, Progress& progress);
  Response (*upload)(const Request& request, const std::filesystem::path& source);
  bool (*allowed_base_url)(std::string_view url);
  bool (*same_origin)(std::string_view a, std::string_view b);
};

using TransportEntry = const Transport&();
inline constexpr const char* kTransportModule = "platform/http_transport";
inline constexpr const char* kTransportEntry = "velmora_http_transport";

// Header names compare case-insensitively, on both sides of the door.
inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

inline bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

}  // namespace velmora::platform::http
