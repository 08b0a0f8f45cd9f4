#include "velmora/api/server.h"

#include <httplib.h>

#include <cstdlib>
#include <optional>

#include "platform/text.h"
#include "velmora/api/guarded_server.h"
#include "velmora/core/finding_queries.h"
#include "velmora/core/workspace.h"

namespace velmora::api::server {

namespace fq = core::finding_queries;

namespace {

void answer(httplib::Response& res, const Answer& a) {
  res.status = a.status;
  res.set_content(json_text(a.body), "application/json");
}

// Python's float(): optional blanks, a decimal or exponent form, inf and nan.
std::optional<double> parse_float(const std::string& raw) {
  const std::string s = platform::text::strip(raw);
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  if (s.find_first_of("xXpP") != std::string::npos) return std::nullopt;  // strtod's hexadecimal forms
  return v;
}

Json validation_error(const std::string& value) {
  return Json{{"detail", Json::array({Json{{"loc", Json::array({"query", "min_confidence"})},
                                           {"msg", "value is not a valid float"},
                                           {"type", "type_error.float"},
                                           {"input", value}}})}};
}

// The workspace a request names, resolved once for the queries that serve it. A name that names no
// workspace keeps the text the routes have always answered with.
core::Workspace requested_workspace(const std::string& name) {
  try {
    return core::Workspace::open(name);
  } catch (const core::WorkspaceNotFoundError&) {
    throw core::WorkspaceNotFoundError("No such file or directory: velmora.yaml of workspace '" + name + "'");
  }
}

}  // namespace

std::string json_text(const Json& body) { return body.dump(-1, ' ', false, Json::error_handler_t::replace); }

Answer get_discoveries(const std::string& name, double min_confidence) {
  try {
    return {200, fq::query_discoveries(requested_workspace(name), min_confidence)};
  } catch (const core::WorkspaceNotFoundError&) {
    return {404, Json{{"detail", "Workspace " + name + " not found"}}};
  } catch (const std::exception& e) {
    return {500, Json{{"detail", e.what()}}};
  }
}

Answer get_research_tree(const std::string& name) {
  try {
    return {200, fq::query_branches(requested_workspace(name))};
  } catch (const std::exception& e) {
    return {500, Json{{"detail", e.what()}}};
  }
}

void add_routes(httplib::Server& app) {
  app.Get(R"(/workspace/([^/]+)/discoveries)", [](const httplib::Request& req, httplib::Response& res) {
    double min_confidence = 0.7;
    if (req.has_param("min_confidence")) {
      const std::string raw = req.get_param_value("min_confidence");
      auto v = parse_float(raw);
      if (!v) return answer(res, {422, validation_error(raw)});
      min_confidence = *v;
    }
    answer(res, get_discoveries(req.matches[1].str(), min_confidence));
  });
  app.Get(R"(/workspace/([^/]+)/branches)", [](const httplib::Request& req, httplib::Response& res) {
    answer(res, get_research_tree(req.matches[1].str()));
  });
}

httplib::Server& app() {
  static httplib::Server* server = [] {
    auto* s = new GuardedServer(connection_limits());
    add_routes(*s);
    return s;
  }();
  return *server;
}

}  // namespace velmora::api::server
