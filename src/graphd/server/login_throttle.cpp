#include "graphd/server/login_throttle.h"

namespace velmora::graphd::server {

namespace {
// Past this many addresses, those whose failures no longer lock anything are dropped.
constexpr std::size_t kForgetAbove = 4096;
}  // namespace

bool LoginThrottle::allows(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(address);
  return it == failures_.end() || it->second.count < settings_.max_failures ||
         now - it->second.last >= settings_.lock_time;
}

bool LoginThrottle::record(const std::string& address, bool succeeded, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (succeeded) {
    failures_.erase(address);
    return false;
  }
  if (failures_.size() >= kForgetAbove) forget_expired(now);
  Failures& f = failures_[address];
  ++f.count;
  f.last = now;
  return f.count >= settings_.max_failures;
}

void LoginThrottle::forget_expired(Clock::time_point now) {
  std::erase_if(failures_, [&](const auto& kv) { return now - kv.second.last >= settings_.lock_time; });
}

}  // namespace velmora::graphd::server
