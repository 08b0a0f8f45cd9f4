// A figure against its anchor, both measured in the same run: rounds of the measured work and of
// the anchor alternate (and which of the two goes first alternates too), so that both see the
// machine's load of the moment, and the ratio is the median of the rounds' own ratios.
//
//   auto r = velmora::bench::interleave(9, [&] { return seconds_of(work); },
//                                          [&] { return seconds_of(anchor); });
//   velmora::bench::report(state, r, 1e3, "ms");   // work_ms, anchor_ms, ratio, ratio_low, ratio_high
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace velmora::bench {

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

template <typename F>
double seconds_of(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Seconds a call of `f`, over `calls` calls in a row.
template <typename F>
double seconds_a_call(int calls, F&& f) {
  return seconds_of([&] {
           for (int i = 0; i < calls; ++i) f();
         }) /
         calls;
}

struct Interleaved {
  std::vector<double> work, anchor, ratio;  // seconds, seconds, work over anchor
};

// `work` and `anchor` each run one round and return the seconds it took.
template <typename Work, typename Anchor>
Interleaved interleave(int rounds, Work&& work, Anchor&& anchor) {
  Interleaved r;
  for (int round = 0; round < rounds; ++round) {
    double w, a;
    if (round % 2 == 0) {
      w = work();
      a = anchor();
    } else {
      a = anchor();
      w = work();
    }
    r.work.push_back(w);
    r.anchor.push_back(a);
    r.ratio.push_back(w / a);
  }
  return r;
}

// The medians as counters, in `unit` (`scale` per second): work_<unit>, anchor_<unit>, and the
// ratio with its range over the rounds. `prefix` names a second anchor of the same benchmark.
inline void report(benchmark::State& state, const Interleaved& r, double scale, const std::string& unit,
                   const std::string& prefix = "") {
  if (prefix.empty()) state.counters["work_" + unit] = median(r.work) * scale;
  state.counters[prefix + "anchor_" + unit] = median(r.anchor) * scale;
  state.counters[prefix + "ratio"] = median(r.ratio);
  state.counters[prefix + "ratio_low"] = *std::min_element(r.ratio.begin(), r.ratio.end());
  state.counters[prefix + "ratio_high"] = *std::max_element(r.ratio.begin(), r.ratio.end());
}

}  // namespace velmora::bench
