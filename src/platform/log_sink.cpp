// spdlog's side of the loggers (log_sink.h).
#include "platform/log_sink.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace velmora::platform::log {

namespace {

struct Writers {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> by_name;
  std::shared_ptr<spdlog::sinks::stderr_sink_mt> sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
};

// Built on first use and never destroyed, so logging from static destructors stays safe.
Writers& writers() {
  static Writers* w = new Writers();
  return *w;
}

// The level check is the logger's; spdlog's writer takes every message it is given.
std::shared_ptr<spdlog::logger> writer(std::string_view name) {
  Writers& w = writers();
  std::lock_guard<std::mutex> lock(w.mu);
  if (auto it = w.by_name.find(name); it != w.by_name.end()) return it->second;
  auto lg = std::make_shared<spdlog::logger>(std::string(name), w.sink);
  lg->set_level(spdlog::level::trace);
  lg->set_pattern("%Y-%m-%d %H:%M:%S,%e %l %n: %v");
  // A failing sink must never take the caller down with it.
  lg->set_error_handler([](const std::string&) {});
  w.by_name.emplace(std::string(name), lg);
  return lg;
}

void write(Level level, std::string_view name, std::string_view text) {
  try {
    writer(name)->log(static_cast<spdlog::level::level_enum>(level), spdlog::string_view_t(text.data(), text.size()));
  } catch (...) {
  }
}

void flush() {
  try {
    writers().sink->flush();
  } catch (...) {
  }
}

}  // namespace

}  // namespace velmora::platform::log

extern "C" __attribute__((visibility("default"))) const velmora::platform::log::Sink& velmora_log_sink() {
  namespace log = velmora::platform::log;
  static_assert(static_cast<int>(log::Level::critical) == spdlog::level::critical &&
                static_cast<int>(log::Level::off) == spdlog::level::off);
  static const log::Sink sink{log::write, log::flush};
  return sink;
}
