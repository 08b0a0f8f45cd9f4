#include "velmora/api/server.h"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/bound.h"
#include "platform/text.h"
#include "velmora/api/guarded_server.h"
#include "velmora/config.h"
#include "velmora/core/finding_queries.h"
#include "velmora/core/workspace.h"

namespace velmora::api::server {

namespace fq = core::finding_queries;

namespace {

void answer(httplib::Response& res, const Answer& a) {
  res.status = a.status;
  res.set_content(json_text(a.body), "application/json");
}

// The bytes of the answers of the graph that are made or still being sent: each holds its share
// until its reply is gone, and one that would take the sum past the bound is not sent.
class AnswersInFlight {
 public:
  class Share {
   public:
    Share(AnswersInFlight& owner, std::uint64_t bytes) : owner_(owner), bytes_(bytes) {}
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() {
      const std::lock_guard<std::mutex> lock(owner_.mutex_);
      owner_.held_ -= bytes_;
    }

   private:
    AnswersInFlight& owner_;
    std::uint64_t bytes_;
  };

  // A share of `bytes`; none when the answers in flight would hold more than bound.max.
  std::shared_ptr<Share> take(std::uint64_t bytes, const platform::Bound& bound) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (bytes > bound.max || held_ > bound.max - bytes) return nullptr;
    held_ += bytes;
    return std::make_shared<Share>(*this, bytes);
  }

  // One answer is made at a time: what it holds while its records are read is bounded by the
  // records of one answer, however many requests come at once.
  std::mutex making;

 private:
  std::mutex mutex_;
  std::uint64_t held_ = 0;
};

AnswersInFlight& in_flight() {
  static AnswersInFlight* answers = new AnswersInFlight();  // lives as long as the servers that use it
  return *answers;
}

// An answer of the graph sent from its share of the bytes in flight, or 503 when there is none.
void send_within_bound(httplib::Response& res, const Answer& a, const Service& service) {
  const platform::Bound bound = config::limit(service.global, config::limits::web_answer_bytes);
  auto body = std::make_shared<std::string>(json_text(a.body));
  auto share = in_flight().take(body->size(), bound);
  if (!share)
    return answer(
        res, {503, Json{{"detail", "The server is busy: " +
                                       platform::excess_text("the answers being sent would hold", bound, "bytes")}}});
  res.status = a.status;
  res.set_content_provider(body->size(), "application/json",
                           [body, share](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(body->data() + offset, length);
                           });
}

// Python's int() of a query value: optional blanks, a sign, decimal digits.
std::optional<std::int64_t> parse_int(const std::string& raw) {
  const std::string s = platform::text::strip(raw);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  const auto [end, ec] = std::from_chars(first, s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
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

Json validation_error(const char* parameter, const char* message, const char* type, const std::string& value) {
  return Json{{"detail",
               Json::array({Json{
                   {"loc", Json::array({"query", parameter})}, {"msg", message}, {"type", type}, {"input", value}}})}};
}

// The workspace a request names, resolved once for the queries that serve it. A name that names no
// workspace keeps the text the routes have always answered with.
core::Workspace requested_workspace(const Service& service, const std::string& name) {
  try {
    return core::Workspace::open(name, service.global, service.runtimes);
  } catch (const core::WorkspaceNotFoundError&) {
    throw core::WorkspaceNotFoundError("No such file or directory: velmora.yaml of workspace '" + name + "'");
  }
}

}  // namespace

std::string json_text(const Json& body) { return body.dump(-1, ' ', false, Json::error_handler_t::replace); }

Answer get_discoveries(const Service& service, const std::string& name, double min_confidence,
                       std::optional<std::int64_t> limit) {
  try {
    const auto most = static_cast<std::int64_t>(
        std::min<std::uint64_t>(config::limit(service.global, config::limits::web_discoveries).max, INT64_MAX));
    const std::int64_t records = std::min(limit.value_or(most), most);
    const std::lock_guard<std::mutex> one_at_a_time(in_flight().making);
    return {200, fq::query_discoveries(requested_workspace(service, name), min_confidence, records)};
  } catch (const core::WorkspaceNotFoundError&) {
    return {404, Json{{"detail", "Workspace " + name + " not found"}}};
  } catch (const std::exception& e) {
    return {500, Json{{"detail", e.what()}}};
  }
}

Answer get_research_tree(const Service& service, const std::string& name) {
  try {
    const std::lock_guard<std::mutex> one_at_a_time(in_flight().making);
    return {200, fq::query_branches(requested_workspace(service, name))};
  } catch (const std::exception& e) {
    return {500, Json{{"detail", e.what()}}};
  }
}

void add_routes(httplib::Server& app, const Service& service) {
  app.Get(R"(/workspace/([^/]+)/discoveries)", [service](const httplib::Request& req, httplib::Response& res) {
    double min_confidence = 0.7;
    if (req.has_param("min_confidence")) {
      const std::string raw = req.get_param_value("min_confidence");
      auto v = parse_float(raw);
      if (!v)
        return answer(res,
                      {422, validation_error("min_confidence", "value is not a valid float", "type_error.float", raw)});
      min_confidence = *v;
    }
    std::optional<std::int64_t> limit;
    if (req.has_param("limit")) {
      const std::string raw = req.get_param_value("limit");
      limit = parse_int(raw);
      if (!limit || *limit < 1)
        return answer(res,
                      {422, validation_error("limit", "value is not a positive integer", "type_error.integer", raw)});
    }
    send_within_bound(res, get_discoveries(service, req.matches[1].str(), min_confidence, limit), service);
  });
  app.Get(R"(/workspace/([^/]+)/branches)", [service](const httplib::Request& req, httplib::Response& res) {
    send_within_bound(res, get_research_tree(service, req.matches[1].str()), service);
  });
}

std::unique_ptr<httplib::Server> app(const Service& service) {
  auto server = std::make_unique<GuardedServer>(connection_limits(service.global));
  add_routes(*server, service);
  return server;
}

}  // namespace velmora::api::server
