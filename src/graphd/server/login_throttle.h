// Slows password guessing: after a few failed logins in a row from one client address, that
// address may not try again until a lock time has passed since its last failure. Shared by
// every connection of a server; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velmora::graphd::server {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Settings {
    int max_failures = 3;                       // in a row, before the address is locked
    std::chrono::milliseconds lock_time{5000};  // from the last failure
  };

  LoginThrottle() : LoginThrottle(Settings{}) {}
  explicit LoginThrottle(Settings settings) : settings_(settings) {}

  // True when the address may try a password now.
  bool allows(const std::string& address, Clock::time_point now = Clock::now());
  // Records the outcome of a password check; a success forgets the address's failures. True
  // when this failure locks the address.
  bool record(const std::string& address, bool succeeded, Clock::time_point now = Clock::now());

 private:
  struct Failures {
    int count = 0;
    Clock::time_point last;
  };
  void forget_expired(Clock::time_point now);

  Settings settings_;
  std::mutex mu_;
  std::unordered_map<std::string, Failures> failures_;
};

}  // namespace velmora::graphd::server
