// The encoder's threads.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::sdk::dedup::detail {

// A fixed set of threads that run the tasks of one job at a time; the calling thread takes part.
// One sentence makes about thirty jobs of a few tens of microseconds each, so the workers wait
// for the next job spinning (a sleep and wake-up costs more than the job), and go to sleep only
// after a pause longer than any gap within a sentence. A job is done when its tasks are, not
// when every worker has reported: on a busy machine a worker that was not scheduled in time
// simply takes no part.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned threads) {
    for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  ~WorkerPool() {
    stop_.store(true);
    publish(0);
    state_.notify_all();
    for (auto& t : workers_) t.join();
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t size() const { return workers_.size() + 1; }

  void run(std::size_t tasks, const std::function<void(std::size_t)>& fn) {
    if (tasks == 0) return;
    if (workers_.empty() || tasks == 1) {
      for (std::size_t i = 0; i < tasks; ++i) fn(i);
      return;
    }
    for (std::size_t first = 0; first < tasks; first += kMaxTasks) {
      const std::size_t count = std::min(kMaxTasks, tasks - first);
      const std::function<void(std::size_t)> part = [&](std::size_t i) { fn(first + i); };
      run_part(count, first == 0 && count == tasks ? fn : part);
    }
  }

 private:
  // The state word: generation (24 bits), the job's task count (20 bits), next task (20 bits).
  // Claiming a task is one compare-and-swap that also proves the job is still the current one.
  static constexpr unsigned kIndexBits = 20;
  static constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kIndexBits) - 1;
  static constexpr std::size_t kMaxTasks = kIndexMask;
  static constexpr unsigned kSpinsBeforeYield = 1u << 12;
  static constexpr auto kSpinTime = std::chrono::microseconds(1000);

  static std::uint64_t generation_of(std::uint64_t s) { return s >> (2 * kIndexBits); }

  static void pause(unsigned spins) {
    if (spins < kSpinsBeforeYield)
      _mm_pause();
    else
      std::this_thread::yield();  // the machine is oversubscribed: let the thread we wait for run
  }

  // Starts a job of `tasks` tasks under the next generation. Sequentially consistent, as is the
  // sleepers' count: a worker either sees the new job or is counted before this looks.
  void publish(std::size_t tasks) {
    const std::uint64_t generation = (generation_of(state_.load()) + 1) & 0xffffff;
    state_.store(generation << (2 * kIndexBits) | std::uint64_t{tasks} << kIndexBits);
  }

  void run_part(std::size_t tasks, const std::function<void(std::size_t)>& fn) {
    job_ = &fn;
    error_ = nullptr;
    done_.store(0, std::memory_order_relaxed);
    publish(tasks);
    if (sleepers_.load() != 0) state_.notify_all();
    drain(generation_of(state_.load(std::memory_order_relaxed)));
    for (unsigned spins = 0; done_.load(std::memory_order_acquire) != tasks; ++spins) pause(spins);
    job_ = nullptr;
    if (error_) std::rethrow_exception(error_);
  }

  // Runs tasks of the job of this generation while any are left.
  void drain(std::uint64_t generation) {
    std::uint64_t s = state_.load(std::memory_order_acquire);
    for (;;) {
      const std::uint64_t next = s & kIndexMask, tasks = (s >> kIndexBits) & kIndexMask;
      if (generation_of(s) != generation || next >= tasks) return;
      if (!state_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
      // The claim holds the job in place: the caller waits for this task before the next job.
      try {
        (*job_)(next);
      } catch (...) {
        std::lock_guard<std::mutex> lock(error_mu_);
        if (!error_) error_ = std::current_exception();
      }
      done_.fetch_add(1, std::memory_order_release);
      s = state_.load(std::memory_order_acquire);
    }
  }

  // Waits until the generation moves past `seen`, spinning first, then asleep; returns the new one.
  std::uint64_t wait_for_job(std::uint64_t seen) {
    const auto give_up = std::chrono::steady_clock::now() + kSpinTime;
    for (unsigned spins = 0;; ++spins) {
      const std::uint64_t s = state_.load(std::memory_order_acquire);
      if (generation_of(s) != seen) return generation_of(s);
      if ((spins & 255) == 255 && std::chrono::steady_clock::now() > give_up) break;
      pause(spins);
    }
    sleepers_.fetch_add(1);
    for (;;) {
      const std::uint64_t s = state_.load();
      if (generation_of(s) != seen) {
        sleepers_.fetch_sub(1);
        return generation_of(s);
      }
      state_.wait(s);
    }
  }

  void work() {
    std::uint64_t seen = 0;
    for (;;) {
      seen = wait_for_job(seen);
      if (stop_.load()) return;
      drain(seen);
    }
  }

  std::vector<std::thread> workers_;
  std::atomic<std::uint64_t> state_{0};
  // Written by the caller before it publishes a job, read only under a claim of one of its tasks.
  const std::function<void(std::size_t)>* job_ = nullptr;
  std::atomic<std::size_t> done_{0};
  std::atomic<unsigned> sleepers_{0};
  std::atomic<bool> stop_{false};
  std::mutex error_mu_;
  std::exception_ptr error_;
};

}  // namespace velmora::sdk::dedup::detail
