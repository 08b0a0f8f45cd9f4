// The HTTP API over the workspace graphs: the discoveries and the research branches of a named
// workspace as JSON. It holds no address or port, starts nothing and reads no configuration of
// its own; whoever hosts it hands it what it serves from and serves app() (the web command adds
// the routes to its own server).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/json.h"

namespace httplib {
class Server;
}

namespace velmora::config {
class Config;
}

namespace velmora::utils {
class Runtimes;
}

namespace velmora::api::server {

// What the routes serve from, handed down by their host and outliving every server it is given
// to: the global configuration the workspaces are opened with, whose limits bound the answers,
// and the runtimes that reach the workspaces' databases.
struct Service {
  const config::Config& global;
  utils::Runtimes& runtimes;
};

struct Answer {
  int status = 200;
  Json body;
};

// GET /workspace/{name}/discoveries?min_confidence=0.7&limit=N: 200 with the first `limit`
// discovery records, never more than limits.web.discoveries (its value when no limit is given);
// 404 {"detail": "Workspace <name> not found"} when the workspace does not exist; 500 {"detail":
// <error text>} for any other failure. One answer is read at a time.
Answer get_discoveries(const Service& service, const std::string& name, double min_confidence = 0.7,
                       std::optional<std::int64_t> limit = std::nullopt);
// GET /workspace/{name}/branches: 200 with the branch records; 500 {"detail": <error text>} for
// any failure, a missing workspace included. One answer of the graph is read at a time.
Answer get_research_tree(const Service& service, const std::string& name);

// Adds the two GET routes to a server, in this order; a min_confidence that is no number, or a
// limit that is no positive whole number, is answered 422 without calling the handler. An
// answer that would take the bytes of the answers being sent past limits.web.answer_bytes is
// answered 503 {"detail": ...} instead.
void add_routes(httplib::Server& app, const Service& service);

// The application object: a server with the two routes, its connections held to the limits of
// the service's configuration (guarded_server.h). Throws std::runtime_error for a limit that is
// not a positive whole number.
std::unique_ptr<httplib::Server> app(const Service& service);

// The JSON text of an answer's body (invalid UTF-8 in graph text replaced, never an error).
std::string json_text(const Json& body);

}  // namespace velmora::api::server
