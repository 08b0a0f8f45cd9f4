#include "platform/time.h"

#include <ctime>
#include <mutex>
#include <regex>

namespace velmora::platform::time {

namespace {

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}

std::function<TimePoint()>& clock_fn() {
  static std::function<TimePoint()> fn;
  return fn;
}

std::string format_tm(const std::tm& tm, const char* fmt) {
  char buf[256];
  size_t n = std::strftime(buf, sizeof(buf), fmt, &tm);
  return std::string(buf, n);
}

std::string with_micros(const std::string& base, long long micros) {
  if (micros == 0) return base;
  char frac[16];
  std::snprintf(frac, sizeof(frac), ".%06lld", micros);
  return base + frac;
}

void split(TimePoint tp, std::time_t& secs, long long& micros) {
  auto us = tp.time_since_epoch().count();
  long long s = us / 1000000;
  long long rem = us % 1000000;
  if (rem < 0) {
    rem += 1000000;
    --s;
  }
  secs = static_cast<std::time_t>(s);
  micros = rem;
}

}  // namespace

TimePoint now() {
  std::function<TimePoint()> fn;
  {
    std::lock_guard<std::mutex> lock(clock_mutex());
    fn = clock_fn();
  }
  if (fn) return fn();
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

void set_clock(std::function<TimePoint()> clock) {
  std::lock_guard<std::mutex> lock(clock_mutex());
  clock_fn() = std::move(clock);
}

void reset_clock() { set_clock(nullptr); }

TimePoint unique_now() {
  static std::mutex m;
  static TimePoint last{};
  TimePoint t = now();
  std::lock_guard<std::mutex> lock(m);
  if (t <= last) t = last + std::chrono::microseconds(1);
  last = t;
  return t;
}

// The local calendar fields of tp, and its microseconds.
static std::tm local_tm(TimePoint tp, long long& micros) {
  std::time_t secs;
  split(tp, secs, micros);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

std::string isoformat(TimePoint tp) {
  long long micros;
  std::tm tm = local_tm(tp, micros);
  return with_micros(format_tm(tm, "%Y-%m-%dT%H:%M:%S"), micros);
}

std::string utc_isoformat_z(TimePoint tp) {
  std::time_t secs;
  long long micros;
  split(tp, secs, micros);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return with_micros(format_tm(tm, "%Y-%m-%dT%H:%M:%S"), micros) + "Z";
}

std::string isoformat_offset(TimePoint tp) {
  long long micros;
  std::tm tm = local_tm(tp, micros);
  std::string out = with_micros(format_tm(tm, "%Y-%m-%dT%H:%M:%S"), micros);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char buf[32];  // room for any long, though an offset takes 6
  long a = off < 0 ? -off : off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  return out + buf;
}

std::string with_local_offset(const std::string& text) {
  if (text.empty() || text.back() == 'Z' || text.find('+', 10) != std::string::npos ||
      text.find('-', 10) != std::string::npos)
    return text;
  auto tp = parse_isoformat(text);
  return tp ? isoformat_offset(*tp) : text;
}

std::string strftime(TimePoint tp, const std::string& format) {
  long long micros;
  return format_tm(local_tm(tp, micros), format.c_str());
}

std::optional<TimePoint> parse_isoformat(std::string_view text) {
  static const std::regex re(
      R"((\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,6})\d*)?)?)?(Z|[+-]\d{2}:?\d{2})?)");
  std::cmatch m;
  std::string s(text);
  if (!std::regex_match(s.c_str(), m, re)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = m[4].matched ? std::stoi(m[4]) : 0;
  tm.tm_min = m[5].matched ? std::stoi(m[5]) : 0;
  tm.tm_sec = m[6].matched ? std::stoi(m[6]) : 0;
  static const int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int year = tm.tm_year + 1900;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > month_days[tm.tm_mon] ||
      (tm.tm_mon == 1 && tm.tm_mday == 29 && !leap) || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59)
    return std::nullopt;
  long long micros = 0;
  if (m[7].matched) {
    std::string frac = m[7].str();
    frac.resize(6, '0');
    micros = std::stoll(frac);
  }
  std::time_t secs;
  if (m[8].matched) {
    secs = timegm(&tm);
    std::string off = m[8].str();
    if (off != "Z") {
      int sign = off[0] == '-' ? -1 : 1;
      std::string digits;
      for (char c : off.substr(1))
        if (c != ':') digits += c;
      int minutes = std::stoi(digits.substr(0, 2)) * 60 + std::stoi(digits.substr(2, 2));
      secs -= sign * minutes * 60;
    }
  } else {
    tm.tm_isdst = -1;
    secs = mktime(&tm);
  }
  return TimePoint(std::chrono::microseconds(static_cast<long long>(secs) * 1000000 + micros));
}

}  // namespace velmora::platform::time
