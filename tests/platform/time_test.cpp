#include "platform/time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include "support/env_guard.h"

namespace ptime = velmora::platform::time;
using ptime::TimePoint;
using std::chrono::microseconds;

namespace {

// A zone for the life of a test; POSIX rules need no zone database.
class Zone {
 public:
  explicit Zone(const char* tz) : guard_(std::in_place, "TZ", std::string(tz)) { tzset(); }
  ~Zone() {
    guard_.reset();
    tzset();
  }

 private:
  std::optional<velmora::test::EnvGuard> guard_;
};

// 2026-12-19T03:42:57.123456Z
constexpr long long kSample = 1797651777123456LL;

TimePoint at(long long us) { return TimePoint(microseconds(us)); }

TEST(TimeFormat, IsoformatInTheLocalZoneWithoutOffset) {
  {
    Zone z("UTC0");
    EXPECT_EQ(ptime::isoformat(at(kSample)), "2026-12-19T03:42:57.123456");
    EXPECT_EQ(ptime::isoformat(at(kSample - 123456)), "2026-12-19T03:42:57");  // no fraction when zero
    EXPECT_EQ(ptime::isoformat(at(kSample - 123455)), "2026-12-19T03:42:57.000001");
    EXPECT_EQ(ptime::isoformat(at(-1)), "1969-12-31T23:59:59.999999");
  }
  {
    Zone z("IST-5:30");
    EXPECT_EQ(ptime::isoformat(at(kSample)), "2026-12-19T09:12:57.123456");
    EXPECT_EQ(ptime::utc_isoformat_z(at(kSample)), "2026-12-19T03:42:57.123456Z");
    EXPECT_EQ(ptime::utc_isoformat_z(at(kSample - 123456)), "2026-12-19T03:42:57Z");
    EXPECT_EQ(ptime::strftime(at(kSample), "%Y%m%d_%H%M%S"), "20261219_091257");
    EXPECT_EQ(ptime::strftime(at(kSample), "%B %d, %Y"), "December 19, 2026");
  }
}

TEST(TimeParse, ReadsTheWrittenFormsAndRefusesOthers) {
  Zone z("IST-5:30");
  for (long long us : {kSample, kSample - 123456, 0LL, 1000000LL * 86400 * 366 * 60}) {
    auto back = ptime::parse_isoformat(ptime::isoformat(at(us)));
    ASSERT_TRUE(back.has_value()) << ptime::isoformat(at(us));
    EXPECT_EQ(*back, at(us));
  }
  EXPECT_EQ(ptime::parse_isoformat("2026-12-19T03:42:57.123456Z"), at(kSample));
  EXPECT_EQ(ptime::parse_isoformat("2026-12-19T04:42:57.123456+01:00"), at(kSample));
  EXPECT_EQ(ptime::parse_isoformat("2026-12-19 09:12:57.123456"), at(kSample));
  EXPECT_EQ(ptime::parse_isoformat("2026-12-19T09:12:57.123"), at(kSample - 456));
  EXPECT_EQ(ptime::parse_isoformat("2026-12-19"),
            at(kSample - (3 * 3600 + 42 * 60 + 57) * 1000000LL - 123456 - (5 * 3600 + 30 * 60) * 1000000LL));
  for (const char* bad : {"", "abc", "2026-02-30T00:00:00", "2025-02-29", "2026-13-01", "2026-12-19T24:00:00",
                          "2026-12-19T03:42:57x", "2026-12-19T03:60:00", "19.12.2026"}) {
    EXPECT_FALSE(ptime::parse_isoformat(bad).has_value()) << bad;
  }
  EXPECT_TRUE(ptime::parse_isoformat("2024-02-29").has_value());
}

TEST(TimeClock, InjectableClock) {
  ptime::set_clock([] { return at(kSample); });
  EXPECT_EQ(ptime::now(), at(kSample));
  ptime::reset_clock();
  auto real = std::chrono::time_point_cast<microseconds>(std::chrono::system_clock::now());
  EXPECT_LE(std::chrono::abs(ptime::now() - real), std::chrono::seconds(5));
}

TEST(TimeUniqueNow, StrictlyIncreasingInABurstAndAcrossThreads) {
  // A frozen clock is the hardest case: every call after the first must step on by itself.
  ptime::set_clock([] { return at(kSample); });
  TimePoint prev = ptime::unique_now();
  for (int i = 0; i < 100000; ++i) {
    TimePoint t = ptime::unique_now();
    ASSERT_GT(t, prev);
    prev = t;
  }
  ptime::reset_clock();
  // The real clock, two threads at once: no value may be handed out twice.
  std::vector<TimePoint> a, b;
  auto run = [](std::vector<TimePoint>& out) {
    out.reserve(50000);
    for (int i = 0; i < 50000; ++i) out.push_back(ptime::unique_now());
  };
  std::thread ta(run, std::ref(a)), tb(run, std::ref(b));
  ta.join();
  tb.join();
  EXPECT_TRUE(std::is_sorted(a.begin(), a.end()));
  EXPECT_TRUE(std::is_sorted(b.begin(), b.end()));
  std::vector<TimePoint> all(a);
  all.insert(all.end(), b.begin(), b.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_GT(ptime::unique_now(), all.back());
}

}  // namespace
