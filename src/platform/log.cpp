#include "platform/log.h"

#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <map>
#include <mutex>
#include <regex>

namespace velmora::platform::log {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<spdlog::sinks::stderr_sink_mt> sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  std::atomic<spdlog::level::level_enum> level{spdlog::level::warn};
};

// Built on first use and never destroyed, so logging from static destructors stays safe.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view module_path) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  if (auto it = r.loggers.find(module_path); it != r.loggers.end()) return it->second;
  auto lg = std::make_shared<spdlog::logger>(std::string(module_path), r.sink);
  lg->set_level(r.level.load());
  lg->set_pattern("%Y-%m-%d %H:%M:%S,%e %l %n: %v");
  // A failing sink or a bad argument must never take the caller down with it.
  lg->set_error_handler([](const std::string&) {});
  r.loggers.emplace(std::string(module_path), lg);
  return lg;
}

void set_level(spdlog::level::level_enum lvl) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.level.store(lvl);
  for (auto& [name, lg] : r.loggers) lg->set_level(lvl);
}

spdlog::level::level_enum level() { return registry().level.load(); }

std::string redact(std::string text) {
  static const std::regex header_line(
      R"(((?:proxy-)?authorization|x-api-key|api-key|x-goog-api-key)(\s*[:=]\s*)[^\r\n]*)", std::regex::icase);
  static const std::regex bearer(R"((bearer)(\s+)[A-Za-z0-9._~+/=\-]+)", std::regex::icase);
  static const std::regex query_key(
      R"((^|[?&;\s,"'])((?:api[_-]?key|key|apikey|token|access[_-]?token|refresh[_-]?token|id[_-]?token|auth[_-]?token|client[_-]?secret|secret|password|passwd|signature)=)([^&\s#"',;]+))",
      std::regex::icase);
  static const std::regex userinfo(R"((://)[^/@\s:]+:[^/@\s]+@)");
  try {
    text = std::regex_replace(text, header_line, "$1$2***");
    text = std::regex_replace(text, bearer, "$1$2***");
    text = std::regex_replace(text, query_key, "$1$2***");
    text = std::regex_replace(text, userinfo, "$1***@");
  } catch (...) {
    // A regex failure (e.g. a pathological input) must not leak the text it was asked to hide.
    return "***";
  }
  return text;
}

}  // namespace velmora::platform::log
