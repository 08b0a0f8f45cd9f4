// Small helpers for a command that has the reply of a request made with the HTTP client.
#pragma once

#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/json.h"

namespace velmora::utils {

// True for status codes 200 to 299.
bool is_success_response(const platform::http::Response& response);

// The body decoded as JSON, whatever its kind; an empty or undecodable body gives {}.
Json parse_json_response(const platform::http::Response& response);

// "  Error {operation}: {status} - {body}", for the caller to report; the body is given whole.
std::string error_response_line(const platform::http::Response& response, std::string_view operation);

}  // namespace velmora::utils
