// What push and fetch share of the hosted knowledge registry: names that may become paths,
// the token and where it may go, and the judging and reporting of replies.
#include <stdexcept>

#include "platform/cli.h"
#include "platform/text.h"
#include "velmora/config.h"
#include "velmora/commands/knowledge.h"
#include "velmora/commands/knowledge_internal.h"

namespace velmora::commands::knowledge {

namespace cli = platform::cli;
namespace http = platform::http;

// Segments are encoded one by one and joined afterwards, so the slashes between them stay plain
// separators. The segments a, b and c give base + "/knowledge/a/b/c"; base is used exactly as it
// was passed in.
std::string knowledge_url(const std::string& base, const std::vector<std::string>& segments) {
  std::vector<std::string> encoded;
  encoded.reserve(segments.size());
  for (const std::string& s : segments) encoded.push_back(http::url_encode(s));
  return base + "/knowledge/" + platform::text::join(encoded, "/");
}

// Only builds the text, because the callers differ: require_secure throws it, while push prints it
// for an upload address and goes on to its summary.
std::string insecure_refusal(const char* what) {
  return std::string("Refusing ") + what + " that does not use https (http only on loopback)";
}

// Has to run before the first registry_request to that address, since that call attaches the token
// without looking at the URL. The 0 is the exit status of the refusal.
void require_secure(const std::string& url, const char* what) {
  if (!http::allowed_base_url(url)) throw cli::CommandError(insecure_refusal(what), "", 0);
}

// Throws only when there is no usable reply. An HTTP error status is returned like any other
// reply, so the caller has to test it with is_success_response.
http::Response registry_request(const config::Config& global, const std::string& method, const std::string& url,
                                const std::string& token, const std::string& json_body) {
  http::Request request;
  request.method = method;
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + token}};
  if (method != "GET") {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json_body;
  }
  // A redirect comes back as a plain 3xx reply, which is_success_response counts as a failure; the
  // bearer token is not carried on to another address.
  request.follow_redirects = false;
  request.timeout = std::chrono::seconds(120);
  request.max_bytes = config::limit(global, config::limits::reply_bytes);
  http::Response reply = http::send(request);
  // Tested before the status, so an oversized reply is reported as such and not as an unreachable
  // registry.
  if (reply.too_large) throw std::runtime_error("Refusing the knowledge registry's reply: " + reply.error);
  if (reply.status == 0) throw std::runtime_error("Could not reach the knowledge registry: " + reply.error);
  return reply;
}

Json reply_object(const http::Response& reply, const char* what) {
  const std::string refused = std::string("The knowledge registry's ") + what + " reply is not a JSON object";
  Json body;
  try {
    body = platform::json::parse(reply.body);
  } catch (const platform::json::ParseError& e) {
    throw std::runtime_error(refused + ": " + e.what());
  }
  if (!body.is_object()) throw std::runtime_error(refused);
  return body;
}

// Any other status is a failure, including 204 and the redirects that registry_request does not
// follow.
bool is_success_response(const http::Response& response) { return response.status == 200 || response.status == 201; }

void log_error_response(cli::Console& console, const http::Response& response, std::string_view action) {
  console.echo("Error " + std::string(action) + ": " + std::to_string(response.status),
               true);  // error-text: a push reports each commit it could not send and goes on
  if (response.body.empty()) return;
  // An error body need not be JSON, for instance a proxy's HTML page, so a failed parse falls
  // through to the shortened raw text below.
  auto body = platform::json::try_parse(response.body);
  if (body && body->is_object()) {
    auto detail = body->find("detail");
    if (detail == body->end())
      console.echo("  Details: " + response.body, true);
    else
      console.echo("  Details: " + (detail->is_string() ? detail->get<std::string>() : platform::json::dumps(*detail)),
                   true);
    return;
  }
  console.echo("  Details: " + platform::text::truncate(response.body, 200, ""), true);
}

}  // namespace velmora::commands::knowledge
