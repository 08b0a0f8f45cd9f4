/*
 * Hands out one shared logger per module path from a process-wide registry and delivers the
 * messages that pass a logger's level. A message goes first to the sink, or to stderr when none
 * could be loaded, and then to the logger's taps. One mutex guards the registry's map and another,
 * in each logger, its taps, so delivering a message never waits on the registry. Redaction is a
 * separate text filter that the write path does not call.
 */
#include "platform/log.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>

#include "platform/log_sink.h"
#include "platform/module_loader.h"

namespace velmora::platform::log {

namespace {

struct Registry {
  std::mutex mu;
  // The transparent comparator lets logger() look up a string_view without building a string.
  std::map<std::string, std::shared_ptr<Logger>, std::less<>> loggers;
  std::atomic<Level> level{Level::warn};
};

// Built on first use and never destroyed, so logging from static destructors stays safe.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// The writer, loaded with the first message; nothing when its library cannot be loaded.
const Sink* sink() {
  // A static's initializer runs once even with competing threads, and a failed load is remembered
  // as null, so it is not tried again.
  static const Sink* loaded = []() -> const Sink* {
    try {
      return &module_loader::module_symbol<SinkEntry>(kSinkModule, kSinkEntry)();
    } catch (...) {
      return nullptr;
    }
  }();
  return loaded;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "trace";
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warn: return "warning";
    case Level::err: return "error";
    case Level::critical: return "critical";
    case Level::off: return "off";
  }
  return "off";
}

void Logger::write(Level level, std::string_view text) {
  if (const Sink* s = sink())
    s->write(level, name_, text);
  else
    // terminal: the logger's own sink when none is loaded: where every log line ends
    std::fprintf(stderr, "%s %s: %.*s\n", std::string(level_name(level)).c_str(), name_.c_str(),
                 static_cast<int>(text.size()), text.data());
  // Taps run on a copy, outside the lock, so a tap may add or remove taps without deadlock; the
  // shared pointers keep one alive that is removed meanwhile.
  std::vector<std::shared_ptr<Tap>> taps;
  {
    std::lock_guard<std::mutex> lock(taps_mu_);
    taps = taps_;
  }
  for (const auto& tap : taps) {
    try {
      (*tap)(level, text);
    } catch (...) {
    }
  }
}

void Logger::flush() {
  if (const Sink* s = sink()) s->flush();
}

void Logger::add_tap(std::shared_ptr<Tap> tap) {
  std::lock_guard<std::mutex> lock(taps_mu_);
  taps_.push_back(std::move(tap));
}

void Logger::remove_tap(const std::shared_ptr<Tap>& tap) {
  std::lock_guard<std::mutex> lock(taps_mu_);
  // Matches by pointer, so a tap added twice loses both entries.
  taps_.erase(std::remove(taps_.begin(), taps_.end(), tap), taps_.end());
}

std::shared_ptr<Logger> logger(std::string_view module_path) {
  Registry& r = registry();
  // Held from lookup to insertion: two threads get the same logger, and set_level() cannot run
  // between reading the level and registering the logger.
  std::lock_guard<std::mutex> lock(r.mu);
  if (auto it = r.loggers.find(module_path); it != r.loggers.end()) return it->second;
  auto lg = std::make_shared<Logger>(std::string(module_path), r.level.load());
  r.loggers.emplace(std::string(module_path), lg);
  return lg;
}

void set_level(Level lvl) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.level.store(lvl);
  for (auto& [name, lg] : r.loggers) lg->set_level(lvl);
}

Level level() { return registry().level.load(); }

std::string redact(std::string text) {
  static const std::regex header_line(
      R"(((?:proxy-)?authorization|x-api-key|api-key|x-goog-api-key)(\s*[:=]\s*)[^\r\n]*)", std::regex::icase);
  static const std::regex bearer(R"((bearer)(\s+)[A-Za-z0-9._~+/=\-]+)", std::regex::icase);
  // A key counts only at the start or after a delimiter, so "monkey=1" stays.
  static const std::regex query_key(
      R"((^|[?&;\s,"'])((?:api[_-]?key|key|apikey|token|access[_-]?token|refresh[_-]?token|id[_-]?token|auth[_-]?token|client[_-]?secret|secret|password|passwd|signature)=)([^&\s#"',;]+))",
      std::regex::icase);
  static const std::regex userinfo(R"((://)[^/@\s:]+:[^/@\s]+@)");
  try {
    text = std::regex_replace(text, header_line, "$1$2***");
    // Must precede query_key: "token=Bearer abc" becomes "token=Bearer ***", then "token=*** ***";
    // the other way round, "abc" would survive.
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
