// Whether the running statement must stop: its transaction's time is up, the client it runs for
// has gone away, or the database is shutting down. The loops that may run long tick it (each
// row UNWIND hands on, each node a pattern walk reaches, each element a list expression visits,
// each row a writing clause takes); only one tick in kTicksPerCheck reads the flags and the
// clock, so that a tick costs a count down and the statement still stops within milliseconds.
// Walks over values (comparing, hashing, measuring a reply) tick it by the elements they visit,
// as the bound of their thread while the statement runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "graphd/common/value_ops.h"

namespace velmora::graphd::exec {

class Cancellation final : public WalkBound {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint32_t kTicksPerCheck = 1024;

  struct Sources {
    const std::atomic<bool>* client_gone = nullptr;    // raised by whoever serves the client
    const std::atomic<bool>* shutting_down = nullptr;  // raised by the database's owner
    Clock::time_point deadline = Clock::time_point::max();
    std::chrono::milliseconds timeout{0};  // what the deadline was set from, for the message
  };

  Cancellation() = default;
  explicit Cancellation(const Sources& sources) : s_(sources) {}

  void tick() {
    if (--countdown_ == 0) check();
  }
  // `n` ticks at once, for work that visits many elements in one go.
  void tick(size_t n) {
    if (n >= countdown_)
      check();
    else
      countdown_ -= static_cast<uint32_t>(n);
  }
  void visit(size_t elements) override { tick(elements); }
  // Throws CypherError (time-out, or terminated) when the statement must stop.
  void check() {
    countdown_ = kTicksPerCheck;
    if ((s_.client_gone && s_.client_gone->load(std::memory_order_relaxed)) ||
        (s_.shutting_down && s_.shutting_down->load(std::memory_order_relaxed)) ||
        (s_.deadline != Clock::time_point::max() && Clock::now() >= s_.deadline))
      stop();
  }

 private:
  [[noreturn]] void stop() const;

  Sources s_;
  uint32_t countdown_ = kTicksPerCheck;
};

}  // namespace velmora::graphd::exec
