/*
 * Checks time, text and digest helpers against fixed strings and numbers, many of them what Python
 * prints for the same input. The time tests change state outside themselves, the TZ variable and
 * the injected clock, and put it back. The rest are plain calls on literals.
 */
#include <cstdlib>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/digest.h"
#include "platform/text.h"
#include "platform/time.h"

namespace velmora::platform {
namespace {

// Switches the process to UTC for one scope and restores the earlier zone on exit, also when TZ
// was not set. Setting the variable is not enough: tzset makes the C library read it again.
struct UtcZone {
  UtcZone() {
    // Copied into a string because the pointer from getenv may go stale once setenv runs.
    old = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~UtcZone() {
    if (old)
      setenv("TZ", old->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> old;
};

TEST(Time, IsoTextLikePython) {
  UtcZone utc;
  time::TimePoint t{std::chrono::microseconds(1797651777123456LL)};
  EXPECT_EQ(time::isoformat(t), "2026-12-19T03:42:57.123456");
  EXPECT_EQ(time::isoformat(time::TimePoint{std::chrono::seconds(1797651777)}), "2026-12-19T03:42:57");
  EXPECT_EQ(time::utc_isoformat_z(t), "2026-12-19T03:42:57.123456Z");
  EXPECT_EQ(time::strftime(t, "%Y%m%d_%H%M%S"), "20261219_034257");
  EXPECT_EQ(time::parse_isoformat("2026-12-19T03:42:57.123456"), t);
  // 05:42:57 at +02:00 is 03:42:57 UTC, the same instant as t.
  EXPECT_EQ(time::parse_isoformat("2026-12-19T05:42:57.123456+02:00"), t);
  EXPECT_FALSE(time::parse_isoformat("yesterday").has_value());
  EXPECT_FALSE(time::parse_isoformat("2026-13-01").has_value());
}

TEST(Time, InjectedClockAndStrictlyIncreasingTimes) {
  time::TimePoint fixed{std::chrono::seconds(1000)};
  // The clock stands still here, so distinct results can only come from unique_now stepping
  // forward by itself.
  time::set_clock([fixed] { return fixed; });
  EXPECT_EQ(time::now(), fixed);
  std::set<time::TimePoint> seen;
  for (int i = 0; i < 100000; ++i) seen.insert(time::unique_now());
  EXPECT_EQ(seen.size(), 100000u);
  time::reset_clock();

  // Each thread fills its own vector, so no lock is needed here; a time handed out twice would
  // shrink the merged set below 40000.
  std::vector<time::TimePoint> a, b;
  std::thread t1([&] {
    for (int i = 0; i < 20000; ++i) a.push_back(time::unique_now());
  });
  std::thread t2([&] {
    for (int i = 0; i < 20000; ++i) b.push_back(time::unique_now());
  });
  t1.join();
  t2.join();
  std::set<time::TimePoint> both(a.begin(), a.end());
  both.insert(b.begin(), b.end());
  EXPECT_EQ(both.size(), 40000u);
}

TEST(Text, CodePointsNeverBytes) {
  EXPECT_EQ(text::code_points("héllo😀"), 6u);
  // The limit counts the kept code points and the suffix comes on top: four characters, then three
  // dots.
  EXPECT_EQ(text::truncate("héllo wörld", 4), "héll...");
  EXPECT_EQ(text::truncate("héllo", 5), "héllo");
  EXPECT_EQ(text::truncate("😀😀😀", 2, ""), "😀😀");
  EXPECT_EQ(text::slice("aéb😀c", 1, 3), "éb😀");
  // The literal is split because the c would otherwise be read as a third hex digit of the escape.
  // Each stray byte counts as one code point: 2 + 2 + 1 = 5.
  std::string broken =
      "ab\xff\xfe"
      "c";
  EXPECT_EQ(text::code_points(broken), 5u);
  EXPECT_EQ(text::truncate(broken, 3, ""), "ab\xff");
}

TEST(Text, NumbersLikePython) {
  // Ties go to the even digit: 12.5 gives 12 and 87.5 gives 88.
  struct Case {
    double x;
    int decimals;
    const char* pct;
  } cases[] = {{0.125, 0, "12%"},   {0.5, 0, "50%"},  {0.875, 0, "88%"},
               {0.994, 1, "99.4%"}, {1.0, 0, "100%"}, {0.0, 0, "0%"}};
  for (const auto& tc : cases) EXPECT_EQ(text::percent(tc.x, tc.decimals), tc.pct) << tc.x;
  EXPECT_EQ(text::fixed(0.125, 2), "0.12");
  // The double nearest 2.675 lies slightly below it, so this is no tie and rounds down.
  EXPECT_EQ(text::fixed(2.675, 2), "2.67");
  EXPECT_EQ(text::strip("  \t x y \n"), "x y");
  EXPECT_EQ(text::split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(text::replace_all("aaa", "a", "bb"), "bbbbbb");
}

TEST(Digest, KnownValues) {
  EXPECT_EQ(digest::md5_hex("demo").substr(0, 4), "fe01");
  EXPECT_EQ(digest::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest::sha3_256_hex(""), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  digest::Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.hex_digest(), digest::sha256_hex("abc"));
}

}  // namespace
}  // namespace velmora::platform
