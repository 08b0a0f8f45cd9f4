// Collects what one module logger writes during a test, as "<level> <message>" lines, and
// detaches again when it goes out of scope.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"

namespace velmora::test {

// The tap holds a pointer to this object, so the object must stay at one address, hence no copies.
// The mutex lets another thread log while the test reads.
class LogCapture {
 public:
  explicit LogCapture(const std::string& module_path)
      : logger_(velmora::platform::log::logger(module_path)),
        tap_(std::make_shared<velmora::platform::log::Logger::Tap>(
            [this](velmora::platform::log::Level level, std::string_view text) {
              std::lock_guard<std::mutex> lock(mu_);
              stream_ << velmora::platform::log::level_name(level) << ' ' << text << '\n';
            })),
        old_level_(logger_->level()) {
    // The old level was saved in the initializer list, before trace replaces it here.
    logger_->add_tap(tap_);
    logger_->set_level(velmora::platform::log::Level::trace);
  }
  ~LogCapture() {
    // The tap goes first, as its callback writes to members that are about to be destroyed.
    logger_->remove_tap(tap_);
    logger_->set_level(old_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "<level> <message>" per line, e.g. "warning Attempt 1 failed: ...".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // text() takes the lock itself; holding mu_ here as well would deadlock. A message containing
    // a newline yields several lines.
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return stream_.str();
  }
  bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }

 private:
  // Members are initialized in this order, so logger_ is set before old_level_ reads from it.
  mutable std::mutex mu_;
  std::ostringstream stream_;
  std::shared_ptr<velmora::platform::log::Logger> logger_;
  std::shared_ptr<velmora::platform::log::Logger::Tap> tap_;
  velmora::platform::log::Level old_level_;
};

}  // namespace velmora::test
