// Logging: one logger per dotted module path ("velmora.sdk.dedup.duplicate_guard"), all writing
// warnings and above to stderr unless the level is changed. Log calls never throw.
//
// A message is formatted here, in the caller (fmt, header-only), and only when it passes its
// logger's level. spdlog, which writes it, is a library of its own (log_sink.h) loaded with the
// first message written, so a command that logs nothing never loads it.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::platform::log {

// spdlog's levels, in its order.
enum class Level { trace, debug, info, warn, err, critical, off };

// spdlog's name of a level: "trace", "debug", "info", "warning", "error", "critical", "off".
std::string_view level_name(Level level);

class Logger {
 public:
  Logger(std::string name, Level level) : name_(std::move(name)), level_(level) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  Level level() const { return level_.load(); }
  void set_level(Level level) { level_.store(level); }
  bool should_log(Level level) const { return level != Level::off && level >= level_.load(); }

  // The text as it stands, with no formatting (as spdlog takes a message without arguments).
  void log(Level level, std::string_view text) {
    if (should_log(level)) write(level, text);
  }
  template <typename... Args>
  void log(Level level, fmt::format_string<Args...> format, Args&&... args) {
    if (!should_log(level)) return;
    std::string text;
    try {
      text = fmt::format(format, std::forward<Args>(args)...);
    } catch (...) {
      return;  // a bad argument must never take the caller down with it
    }
    write(level, text);
  }

  void trace(std::string_view text) { log(Level::trace, text); }
  void debug(std::string_view text) { log(Level::debug, text); }
  void info(std::string_view text) { log(Level::info, text); }
  void warn(std::string_view text) { log(Level::warn, text); }
  void error(std::string_view text) { log(Level::err, text); }
  void critical(std::string_view text) { log(Level::critical, text); }
  template <typename... Args>
  void trace(fmt::format_string<Args...> format, Args&&... args) {
    log(Level::trace, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void debug(fmt::format_string<Args...> format, Args&&... args) {
    log(Level::debug, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void info(fmt::format_string<Args...> format, Args&&... args) {
    log(Level::info, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void warn(fmt::format_string<Args...> format, Args&&... args) {
    log(Level::warn, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void error(fmt::format_string<Args...> format, Args&&... args) {
    log(Level::err, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void critical(fmt::format_string<Args...> format, Args&&... args) {
    log(Level::critical, format, std::forward<Args>(args)...);
  }

  // Writes what is pending on stderr.
  void flush();

  // Tests: every message this logger writes also goes to each tap, as its level and text.
  using Tap = std::function<void(Level, std::string_view)>;
  void add_tap(std::shared_ptr<Tap> tap);
  void remove_tap(const std::shared_ptr<Tap>& tap);

 private:
  // The message past the level check: to stderr (loading the sink first) and to the taps.
  void write(Level level, std::string_view text);

  std::string name_;
  std::atomic<Level> level_;
  std::mutex taps_mu_;
  std::vector<std::shared_ptr<Tap>> taps_;
};

// The logger for module_path, created on first use; safe from any thread.
std::shared_ptr<Logger> logger(std::string_view module_path);

// Sets the level of every logger, present and future.
void set_level(Level level);
Level level();

// Hides secrets in text meant for logs and error messages: values of query-string keys such as
// key=, api_key=, token=, the rest of an "Authorization:" header line and "Bearer <token>".
std::string redact(std::string text);

}  // namespace velmora::platform::log
