// The HTTP API over the workspace graphs: the discoveries and the research branches of a named
// workspace as JSON. It holds no address or port and starts nothing; whoever hosts it serves
// app() (the web command does).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.h"

namespace httplib {
class Server;
}

namespace velmora::api::server {

struct Answer {
  int status = 200;
  Json body;
};

// GET /workspace/{name}/discoveries?min_confidence=0.7&limit=N: 200 with the first `limit`
// discovery records, never more than limits.web.discoveries (its value when no limit is given);
// 404 {"detail": "Workspace <name> not found"} when the workspace does not exist; 500 {"detail":
// <error text>} for any other failure. One answer is read at a time.
Answer get_discoveries(const std::string& name, double min_confidence = 0.7,
                       std::optional<std::int64_t> limit = std::nullopt);
// GET /workspace/{name}/branches: 200 with the branch records; 500 {"detail": <error text>} for
// any failure, a missing workspace included. One answer of the graph is read at a time.
Answer get_research_tree(const std::string& name);

// Adds the two GET routes to a server, in this order; a min_confidence that is no number, or a
// limit that is no positive whole number, is answered 422 without calling the handler. An
// answer that would take the bytes of the answers being sent past limits.web.answer_bytes is
// answered 503 {"detail": ...} instead.
void add_routes(httplib::Server& app);

// The application object: a server with the two routes, its connections held to the configured
// limits (guarded_server.h).
httplib::Server& app();

// The JSON text of an answer's body (invalid UTF-8 in graph text replaced, never an error).
std::string json_text(const Json& body);

}  // namespace velmora::api::server
