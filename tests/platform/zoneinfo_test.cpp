#include "platform/zoneinfo.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <utility>

namespace zi = velmora::platform::zoneinfo;

namespace {

// The expected offsets are Python's zoneinfo module's answers over the same tz database
// (datetime.fromtimestamp(utc, ZoneInfo(zone)).utcoffset()), computed once.
struct Case {
  const char* zone;
  const char* what;
  std::int64_t utc;
  std::int32_t offset;
};

constexpr Case kCases[] = {
    {"Europe/London", "winter", 1705746645, 0},     // 2024-01-20T10:30:45Z
    {"Europe/London", "summer", 1721471445, 3600},  // 2024-07-20T10:30:45Z
    {"Europe/London", "a second before the spring change", 1711846799, 0},
    {"Europe/London", "at the spring change", 1711846800, 3600},  // 2024-03-31T01:00Z
    {"Europe/London", "local mean time before the first change", -5364662400, -75},
    {"America/New_York", "before the autumn change", 1730613599, -14400},
    {"America/New_York", "at the autumn change", 1730613600, -18000},
    {"Asia/Kolkata", "half an hour", 1705746645, 19800},
    {"Asia/Kathmandu", "three quarters", 1719792000, 20700},
    {"Australia/Adelaide", "half an hour, southern summer", 1705276800, 37800},
    {"UTC", "UTC", 1721471445, 0},
    {"America/New_York", "far future, summer by the footer rule", 4118385600, -14400},
    {"America/New_York", "far future, winter by the footer rule", 4102488000, -18000},
    {"Australia/Sydney", "far future, southern summer", 7259328000, 39600},
    {"Australia/Sydney", "far future, southern winter", 7274966400, 36000},
    {"America/Sao_Paulo", "after the end of daylight saving", 1894665600, -10800},
    {"Europe/Dublin", "far future, winter below standard time", 4103697600, 0},
    {"Europe/Dublin", "far future, summer at standard time", 4119336000, 3600},
    {"Australia/Lord_Howe", "far future, half an hour of daylight saving", 4103697600, 39600},
    {"Australia/Lord_Howe", "far future, southern winter", 4119336000, 37800},
    {"America/St_Johns", "far future, half an hour west", 4119336000, -9000},
};

}  // namespace

TEST(ZoneInfo, OffsetsOfZonesAtInstantsMatchAnIndependentReader) {
  for (const Case& c : kCases) {
    EXPECT_EQ(zi::offset_at(c.zone, c.utc), std::optional<std::int32_t>(c.offset)) << c.zone << ", " << c.what;
  }
}

// Wall-clock readings resolve as java.time resolves them (and Python with fold=0): the earlier
// offset in an overlap, the offset before a gap inside it.
TEST(ZoneInfo, WallClockReadingsResolveInGapsAndOverlaps) {
  struct Local {
    const char* zone;
    const char* what;
    std::int64_t local;
    std::int32_t offset;
  } cases[] = {
      {"Europe/London", "winter", 1705746645, 0},
      {"Europe/London", "summer", 1721471445, 3600},
      {"Europe/London", "in the spring gap", 1711848600, 0},         // 2024-03-31T01:30
      {"Europe/London", "in the autumn overlap", 1729992600, 3600},  // 2024-10-27T01:30
      {"Australia/Lord_Howe", "in a half-hour gap", 1728180900, 37800},
  };
  for (const Local& c : cases) {
    EXPECT_EQ(zi::offset_for_local(c.zone, c.local), std::optional<std::int32_t>(c.offset)) << c.zone << ", " << c.what;
  }
}

// Instants at the ends of the 64-bit range (a peer may send any) still give an answer: local
// mean time before the first change, standard time by the footer rule far past the last.
TEST(ZoneInfo, InstantsAtTheEndsOfTheRangeGiveAnAnswer) {
  const std::pair<std::int64_t, std::int32_t> ends[] = {{std::numeric_limits<std::int64_t>::min(), -17762},
                                                        {std::numeric_limits<std::int64_t>::max(), -18000}};
  for (const auto& [t, offset] : ends) {
    EXPECT_EQ(zi::offset_at("America/New_York", t), std::optional<std::int32_t>(offset)) << t;
    EXPECT_EQ(zi::offset_for_local("America/New_York", t), std::optional<std::int32_t>(offset)) << t;
  }
}

TEST(ZoneInfo, NamesOutsideTheDatabaseAreUnknown) {
  for (const char* name : {"Mars/Olympus_Mons", "", "../../etc/passwd", "/etc/localtime", "Europe/../UTC", "Europe",
                           "zone.tab", "Europe/London\n", "europe/london"}) {
    EXPECT_EQ(zi::offset_at(name, 0), std::nullopt) << name;
  }
}
