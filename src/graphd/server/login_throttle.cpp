#include "graphd/server/login_throttle.h"

#include <algorithm>

namespace velmora::graphd::server {

namespace {
// Past this many addresses, those whose failures are forgotten are dropped.
constexpr std::size_t kForgetAbove = 4096;
}  // namespace

std::chrono::milliseconds LoginThrottle::failed(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (failures_.size() >= kForgetAbove) forget_expired(now);
  Failures& f = failures_[address];
  if (f.count > 0 && now - f.last >= settings_.longest_delay) f.count = 0;
  ++f.count;
  const int over = f.count - settings_.max_failures;
  std::chrono::milliseconds wait(0);
  // Doubling, with the shift bounded so that a long run of failures cannot overflow it.
  if (over > 0)
    wait = std::min<std::chrono::milliseconds>(settings_.first_delay * (int64_t{1} << std::min(over - 1, 20)),
                                               settings_.longest_delay);
  // Counted from when the answer goes out: a guesser that waited for it and tries again at once
  // goes on where it was.
  f.last = now + wait;
  return wait;
}

void LoginThrottle::forget_expired(Clock::time_point now) {
  std::erase_if(failures_, [&](const auto& kv) { return now - kv.second.last >= settings_.longest_delay; });
}

}  // namespace velmora::graphd::server
