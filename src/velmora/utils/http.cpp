#include "velmora/utils/http.h"

namespace velmora::utils {

bool is_success_response(const platform::http::Response& response) {
  return response.status >= 200 && response.status < 300;
}

Json parse_json_response(const platform::http::Response& response) {
  if (response.body.empty()) return Json::object();
  auto parsed = platform::json::try_parse(response.body);
  return parsed ? *parsed : Json::object();
}

namespace {

// A remote body is shown whole, but its control characters (other than line breaks and tabs)
// are escaped, so a hostile reply cannot drive the terminal.
std::string printable(const std::string& body) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(body.size());
  for (unsigned char c : body) {
    if ((c < 0x20 && c != '\n' && c != '\t' && c != '\r') || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string error_response_line(const platform::http::Response& response, std::string_view operation) {
  return "  Error " + std::string(operation) + ": " + std::to_string(response.status) + " - " +
         printable(response.body);
}

}  // namespace velmora::utils
