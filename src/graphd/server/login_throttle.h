// Slows password guessing without locking anyone out: every local client shares one address,
// so a refusal keyed by address would refuse the right password because another process
// guessed wrong. A right password is therefore always accepted at once; after a few failed
// logins in a row from one address, the answer to each further failure from it waits, longer
// with each one, so that a guesser gets few guesses a second. Shared by every connection of a
// server; safe from any thread.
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
    int max_failures = 3;                           // in a row, answered at once
    std::chrono::milliseconds first_delay{500};     // for the next failure, doubling after it
    std::chrono::milliseconds longest_delay{5000};  // at most; failures older than this are forgotten
  };

  LoginThrottle() : LoginThrottle(Settings{}) {}
  explicit LoginThrottle(Settings settings) : settings_(settings) {}

  // Records a failed login from the address; gives how long its answer must wait (zero while
  // the failures in a row are few).
  std::chrono::milliseconds failed(const std::string& address, Clock::time_point now = Clock::now());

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
