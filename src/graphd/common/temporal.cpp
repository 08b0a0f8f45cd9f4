#include "graphd/common/temporal.h"

#include <chrono>
#include <cstdio>

#include "platform/zoneinfo.h"

namespace velmora::graphd::temporal {

namespace {

using platform::calendar::floor_div;

struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool done() const { return i >= s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }
  bool digits(int n, int64_t& out) {
    if (i + n > s.size()) return false;
    int64_t v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += n;
    out = v;
    return true;
  }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
};

bool parse_date_part(Cursor& c, int64_t& days) {
  int64_t y, m, d;
  if (!c.digits(4, y) || !c.eat('-') || !c.digits(2, m) || !c.eat('-') || !c.digits(2, d)) return false;
  if (m < 1 || m > 12 || d < 1 || d > 31) return false;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[m - 1] || (m == 2 && d == 29 && !leap)) return false;
  days = days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  return true;
}

bool parse_time_part(Cursor& c, int64_t& seconds, int32_t& nanos) {
  int64_t h, mi, s = 0;
  if (!c.digits(2, h)) return false;
  if (!c.eat(':') || !c.digits(2, mi)) return false;
  nanos = 0;
  if (c.eat(':')) {
    if (!c.digits(2, s)) return false;
    if (c.eat('.') || c.eat(',')) {
      int n = 0;
      int64_t frac = 0;
      while (!c.done() && c.peek() >= '0' && c.peek() <= '9') {
        if (n < 9) {
          frac = frac * 10 + (c.peek() - '0');
          ++n;
        }
        ++c.i;
      }
      if (n == 0) return false;
      while (n < 9) {
        frac *= 10;
        ++n;
      }
      nanos = static_cast<int32_t>(frac);
    }
  }
  if (h > 23 || mi > 59 || s > 59) return false;
  seconds = h * 3600 + mi * 60 + s;
  return true;
}

// Local date[Ttime]; the time defaults to midnight.
bool parse_local(Cursor& c, int64_t& local_seconds, int32_t& nanos, bool& had_time) {
  int64_t days;
  if (!parse_date_part(c, days)) return false;
  int64_t secs = 0;
  nanos = 0;
  had_time = false;
  if (c.eat('T') || c.eat('t') || c.eat(' ')) {
    if (!parse_time_part(c, secs, nanos)) return false;
    had_time = true;
  }
  local_seconds = days * 86400 + secs;
  return true;
}

}  // namespace

std::optional<Date> parse_date(std::string_view text) {
  Cursor c{text};
  int64_t days;
  if (!parse_date_part(c, days)) {
    // A full date-time text also yields its date.
    return std::nullopt;
  }
  if (!c.done()) {
    if (c.peek() != 'T') return std::nullopt;
    auto dt = parse_local_datetime(text);
    if (!dt) {
      auto z = parse_datetime(text);
      if (!z) return std::nullopt;
      return Date{floor_div(z->seconds + z->offset_seconds, 86400)};
    }
  }
  return Date{days};
}

std::optional<LocalDateTime> parse_local_datetime(std::string_view text) {
  Cursor c{text};
  int64_t secs;
  int32_t nanos;
  bool had_time;
  if (!parse_local(c, secs, nanos, had_time) || !c.done()) return std::nullopt;
  return LocalDateTime{secs, nanos};
}

std::optional<DateTime> parse_datetime(std::string_view text) {
  Cursor c{text};
  int64_t local;
  int32_t nanos;
  bool had_time;
  if (!parse_local(c, local, nanos, had_time)) return std::nullopt;
  DateTime out;
  out.nanos = nanos;
  bool has_offset = false;
  int32_t offset = 0;
  if (c.eat('Z') || c.eat('z')) {
    has_offset = true;
  } else if (c.peek() == '+' || c.peek() == '-') {
    if (!had_time) return std::nullopt;
    int sign = c.peek() == '-' ? -1 : 1;
    ++c.i;
    int64_t oh, om = 0;
    if (!c.digits(2, oh)) return std::nullopt;
    if (c.eat(':')) {
      if (!c.digits(2, om)) return std::nullopt;
    } else if (!c.done() && c.peek() >= '0' && c.peek() <= '9') {
      if (!c.digits(2, om)) return std::nullopt;
    }
    if (oh > 18 || om > 59) return std::nullopt;
    offset = sign * static_cast<int32_t>(oh * 3600 + om * 60);
    has_offset = true;
  }
  if (c.eat('[')) {
    size_t close = text.find(']', c.i);
    if (close == std::string_view::npos || close == c.i) return std::nullopt;
    std::string zone(text.substr(c.i, close - c.i));
    c.i = close + 1;
    if (has_offset) {
      // An offset beside the name must be one the zone has at that wall-clock time.
      auto actual = platform::zoneinfo::offset_at(zone, local - offset);
      if (!actual || *actual != offset) return std::nullopt;
    } else {
      auto resolved = platform::zoneinfo::offset_for_local(zone, local);
      if (!resolved) return std::nullopt;
      // A wall-clock time in a gap moves on by the gap: the instant is read at the offset before
      // it and shown at the offset after it.
      out.seconds = local - *resolved;
      out.offset_seconds = *platform::zoneinfo::offset_at(zone, out.seconds);
      out.zone_id = std::make_shared<const std::string>(std::move(zone));
      return c.done() ? std::optional<DateTime>(std::move(out)) : std::nullopt;
    }
    out.zone_id = std::make_shared<const std::string>(std::move(zone));
  }
  if (!c.done()) return std::nullopt;
  out.offset_seconds = offset;
  out.seconds = local - offset;
  return out;
}

std::string format_date(const Date& d) { return platform::calendar::format_date(d.days); }

std::string format_local_datetime(const LocalDateTime& d) {
  return platform::calendar::format_local_seconds(d.seconds, d.nanos);
}

std::string format_datetime(const DateTime& d) {
  std::string out = platform::calendar::format_local_seconds(d.seconds + d.offset_seconds, d.nanos) +
                    platform::calendar::format_offset(d.offset_seconds);
  if (d.zone_id) out += "[" + *d.zone_id + "]";
  return out;
}

DateTime now_datetime() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  DateTime d;
  d.seconds = floor_div(ns, 1000000000);
  d.nanos = static_cast<int32_t>(ns - d.seconds * 1000000000);
  return d;
}

}  // namespace velmora::graphd::temporal
