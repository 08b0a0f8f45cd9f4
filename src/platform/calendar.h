// Calendar arithmetic and the one text form of every temporal value, shared by the graph engine's
// toString(), the Bolt driver and the shell's plain format, so that the three never disagree. The
// form is Neo4j 5's: "2024-01-20", a time of day "10:30" (seconds only when they or the fraction
// are not zero, a fraction in groups of three digits), "Z" or "+01:00", and durations such as
// "P1Y2M3DT4H5M6.5S" or "PT0S".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace velmora::platform::calendar {

inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithms, exact over
// the whole int64 range of days used here).
inline std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

inline void civil_from_days(std::int64_t z, std::int64_t& year, unsigned& month, unsigned& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = y + (month <= 2);
}

// "2024-01-20"; years outside 0..9999 carry their sign ("+10000-01-01", "-0001-01-01").
inline std::string format_date(std::int64_t days) {
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[48];
  if (y >= 0 && y <= 9999)
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  else
    std::snprintf(buf, sizeof buf, "%+05lld-%02u-%02u", static_cast<long long>(y), m, d);
  return buf;
}

// "HH:MM", then ":SS" unless the seconds and the fraction are zero, then the fraction in
// milli-, micro- or nanoseconds, whichever is the shortest exact one.
inline std::string format_time_of_day(std::int64_t seconds_of_day, std::int32_t nanos) {
  char buf[48];
  const int h = static_cast<int>(seconds_of_day / 3600), m = static_cast<int>(seconds_of_day / 60 % 60),
            s = static_cast<int>(seconds_of_day % 60);
  int n = std::snprintf(buf, sizeof buf, "%02d:%02d", h, m);
  if (s != 0 || nanos != 0) n += std::snprintf(buf + n, sizeof buf - n, ":%02d", s);
  if (nanos != 0) {
    if (nanos % 1000000 == 0)
      std::snprintf(buf + n, sizeof buf - n, ".%03d", nanos / 1000000);
    else if (nanos % 1000 == 0)
      std::snprintf(buf + n, sizeof buf - n, ".%06d", nanos / 1000);
    else
      std::snprintf(buf + n, sizeof buf - n, ".%09d", nanos);
  }
  return buf;
}

// "Z", "+01:00", or "-09:30:15" when the offset has seconds.
inline std::string format_offset(std::int32_t offset) {
  if (offset == 0) return "Z";
  const char sign = offset < 0 ? '-' : '+';
  const std::int64_t a = offset < 0 ? -static_cast<std::int64_t>(offset) : offset;
  char buf[24];
  if (a % 60 == 0)
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, static_cast<long long>(a / 3600),
                  static_cast<long long>(a / 60 % 60));
  else
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld:%02lld", sign, static_cast<long long>(a / 3600),
                  static_cast<long long>(a / 60 % 60), static_cast<long long>(a % 60));
  return buf;
}

// "2024-01-20T10:30:45" of seconds since the epoch read as wall-clock time.
inline std::string format_local_seconds(std::int64_t local_seconds, std::int32_t nanos) {
  const std::int64_t days = floor_div(local_seconds, 86400);
  return format_date(days) + "T" + format_time_of_day(local_seconds - days * 86400, nanos);
}

// "P1Y2M3DT4H5M6.5S": zero parts left out ("PT0S" when all are), years and hours split off the
// months and seconds, the seconds' fraction without trailing zeros. Each part carries its own
// sign ("P-1Y-1M-14D", "PT-0.5S"); nanos is in 0..999,999,999 with seconds taking the sign.
inline std::string format_duration(std::int64_t months, std::int64_t days, std::int64_t seconds, std::int32_t nanos) {
  std::string out = "P";
  auto part = [&out](std::int64_t n, char unit) {
    if (n != 0) out += std::to_string(n) + unit;
  };
  part(months / 12, 'Y');
  part(months % 12, 'M');
  part(days, 'D');
  // -0.5 s arrives as seconds -1 and nanos 500,000,000: show it as -0.5.
  bool negative = seconds < 0;
  std::int64_t whole = seconds;
  std::int32_t frac = nanos;
  if (negative && frac != 0) {
    whole += 1;
    frac = 1'000'000'000 - frac;
  }
  const std::int64_t hours = whole / 3600, minutes = whole / 60 % 60, secs = whole % 60;
  if (hours != 0 || minutes != 0 || secs != 0 || frac != 0) {
    out += 'T';
    part(hours, 'H');
    part(minutes, 'M');
    if (secs != 0 || frac != 0) {
      out += (negative && secs == 0 ? "-" : "") + std::to_string(secs);
      if (frac != 0) {
        char buf[16];
        std::snprintf(buf, sizeof buf, ".%09d", frac);
        std::string f = buf;
        while (f.back() == '0') f.pop_back();
        out += f;
      }
      out += 'S';
    }
  }
  if (out == "P") out = "PT0S";
  return out;
}

}  // namespace velmora::platform::calendar
