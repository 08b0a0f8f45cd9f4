#include "platform/zoneinfo.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/calendar.h"

namespace velmora::platform::zoneinfo {
namespace {

using calendar::days_from_civil;
using calendar::floor_div;

// One end of daylight saving time in a POSIX TZ rule: "Jn" (1..365, February 29 never counted),
// "n" (0..365, counted) or "Mm.w.d" (day d of week w of month m, week 5 meaning the last), at
// `time` seconds of local time (which may pass midnight either way).
struct RuleDay {
  enum class Kind { kJulianNoLeap, kJulian, kMonthWeekDay } kind = Kind::kMonthWeekDay;
  int day = 0, week = 0, month = 0;
  std::int64_t time = 7200;
};

// A POSIX TZ rule, offsets east of UTC (the text's own sign is the other way round).
struct PosixRule {
  std::int32_t std_offset = 0;
  bool has_dst = false;
  std::int32_t dst_offset = 0;
  RuleDay start, end;
};

struct Zone {
  std::vector<std::int64_t> transitions;  // UTC instants, ascending
  std::vector<std::int32_t> offsets;      // in force from each transition on
  std::int32_t initial_offset = 0;        // before the first transition
  std::optional<PosixRule> footer;        // after the last transition
};

// ---- POSIX TZ rules ---------------------------------------------------------------------------

class RuleParser {
 public:
  explicit RuleParser(std::string_view text) : s_(text) {}

  std::optional<PosixRule> parse() {
    PosixRule r;
    std::int64_t off;
    if (!name() || !signed_time(off)) return std::nullopt;
    r.std_offset = static_cast<std::int32_t>(-off);
    if (done()) return r;
    if (!name()) return std::nullopt;
    r.has_dst = true;
    r.dst_offset = r.std_offset + 3600;
    if (!done() && s_[i_] != ',') {
      if (!signed_time(off)) return std::nullopt;
      r.dst_offset = static_cast<std::int32_t>(-off);
    }
    if (done()) {
      // No rule given: the United States' rule, as POSIX implementations assume.
      r.start = RuleDay{RuleDay::Kind::kMonthWeekDay, 0, 2, 3, 7200};
      r.end = RuleDay{RuleDay::Kind::kMonthWeekDay, 0, 1, 11, 7200};
      return r;
    }
    if (!eat(',') || !rule_day(r.start) || !eat(',') || !rule_day(r.end) || !done()) return std::nullopt;
    return r;
  }

 private:
  bool done() const { return i_ >= s_.size(); }
  bool eat(char c) {
    if (done() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool digit() const { return !done() && s_[i_] >= '0' && s_[i_] <= '9'; }

  bool number(std::int64_t& out, int max_digits) {
    if (!digit()) return false;
    out = 0;
    for (int n = 0; n < max_digits && digit(); ++n) out = out * 10 + (s_[i_++] - '0');
    return true;
  }

  // "EST" or "<+0530>".
  bool name() {
    if (eat('<')) {
      const std::size_t close = s_.find('>', i_);
      if (close == std::string_view::npos) return false;
      i_ = close + 1;
      return true;
    }
    const std::size_t start = i_;
    while (!done() && ((s_[i_] >= 'A' && s_[i_] <= 'Z') || (s_[i_] >= 'a' && s_[i_] <= 'z'))) ++i_;
    return i_ - start >= 3;
  }

  // "[+-]hh[:mm[:ss]]" in seconds; hours up to 167 for the times of version 3 rules.
  bool signed_time(std::int64_t& out) {
    int sign = 1;
    if (eat('-'))
      sign = -1;
    else
      eat('+');
    std::int64_t h, m = 0, sec = 0;
    if (!number(h, 3) || h > 167) return false;
    if (eat(':')) {
      if (!number(m, 2) || m > 59) return false;
      if (eat(':') && (!number(sec, 2) || sec > 59)) return false;
    }
    out = sign * (h * 3600 + m * 60 + sec);
    return true;
  }

  bool rule_day(RuleDay& d) {
    std::int64_t a, b, c;
    if (eat('J')) {
      if (!number(a, 3) || a < 1 || a > 365) return false;
      d.kind = RuleDay::Kind::kJulianNoLeap;
      d.day = static_cast<int>(a);
    } else if (eat('M')) {
      if (!number(a, 2) || !eat('.') || !number(b, 1) || !eat('.') || !number(c, 1)) return false;
      if (a < 1 || a > 12 || b < 1 || b > 5 || c > 6) return false;
      d.kind = RuleDay::Kind::kMonthWeekDay;
      d.month = static_cast<int>(a);
      d.week = static_cast<int>(b);
      d.day = static_cast<int>(c);
    } else {
      if (!number(a, 3) || a > 365) return false;
      d.kind = RuleDay::Kind::kJulian;
      d.day = static_cast<int>(a);
    }
    d.time = 7200;
    if (eat('/') && !signed_time(d.time)) return false;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

bool leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The local wall-clock second, since the epoch, at which `d` falls in `year`.
std::int64_t rule_local_seconds(const RuleDay& d, std::int64_t year) {
  std::int64_t day = 0;
  switch (d.kind) {
    case RuleDay::Kind::kJulianNoLeap:
      day = days_from_civil(year, 1, 1) + d.day - 1 + (leap_year(year) && d.day >= 60 ? 1 : 0);
      break;
    case RuleDay::Kind::kJulian: day = days_from_civil(year, 1, 1) + d.day; break;
    case RuleDay::Kind::kMonthWeekDay: {
      const std::int64_t first = days_from_civil(year, static_cast<unsigned>(d.month), 1);
      const std::int64_t next = d.month == 12 ? days_from_civil(year + 1, 1, 1)
                                              : days_from_civil(year, static_cast<unsigned>(d.month + 1), 1);
      const std::int64_t first_weekday = ((first + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
      day = first + (d.day - first_weekday + 7) % 7 + (d.week - 1) * 7;
      while (day >= next) day -= 7;
      break;
    }
  }
  return day * 86400 + d.time;
}

std::int32_t rule_offset_at(const PosixRule& r, std::int64_t utc) {
  // Past some hundred million years the rule's arithmetic would overflow; no calendar reaches.
  constexpr std::int64_t kFar = std::int64_t{1} << 53;
  if (!r.has_dst || utc > kFar || utc < -kFar) return r.std_offset;
  std::int64_t year;
  unsigned month, day;
  calendar::civil_from_days(floor_div(utc + r.std_offset, 86400), year, month, day);
  const std::int64_t start = rule_local_seconds(r.start, year) - r.std_offset;
  const std::int64_t end = rule_local_seconds(r.end, year) - r.dst_offset;
  const bool dst = start < end ? (utc >= start && utc < end) : !(utc >= end && utc < start);
  return dst ? r.dst_offset : r.std_offset;
}

// ---- TZif files -------------------------------------------------------------------------------

std::uint32_t be32(const std::string& b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

std::int64_t be64(const std::string& b, std::size_t at) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(be32(b, at)) << 32) | be32(b, at + 4));
}

struct Counts {
  std::uint32_t isut, isstd, leap, time, type, chars;
  std::size_t block(std::size_t time_size) const {
    return time * time_size + time + type * 6 + chars + leap * (time_size + 4) + isstd + isut;
  }
};

std::optional<Counts> header(const std::string& b, std::size_t at) {
  if (b.size() < at + 44 || b.compare(at, 4, "TZif") != 0) return std::nullopt;
  Counts c{be32(b, at + 20), be32(b, at + 24), be32(b, at + 28), be32(b, at + 32), be32(b, at + 36), be32(b, at + 40)};
  if (c.type == 0 || c.time > 100000 || c.type > 256 || c.leap > 10000 || c.chars > 100000) return std::nullopt;
  return c;
}

std::optional<Zone> parse_tzif(const std::string& b) {
  auto c = header(b, 0);
  if (!c) return std::nullopt;
  const char version = b[4];
  std::size_t at = 44;
  std::size_t time_size = 4;
  if (version >= '2') {
    at += c->block(4);
    c = header(b, at);
    if (!c) return std::nullopt;
    at += 44;
    time_size = 8;
  }
  if (b.size() < at + c->block(time_size)) return std::nullopt;
  Zone z;
  std::vector<std::int32_t> type_offsets(c->type);
  const std::size_t indices = at + c->time * time_size, types = indices + c->time;
  for (std::uint32_t t = 0; t < c->type; ++t) type_offsets[t] = static_cast<std::int32_t>(be32(b, types + t * 6));
  z.initial_offset = type_offsets[0];
  for (std::uint32_t t = 0; t < c->time; ++t) {
    const std::int64_t when = time_size == 8 ? be64(b, at + t * 8) : static_cast<std::int32_t>(be32(b, at + t * 4));
    const auto index = static_cast<unsigned char>(b[indices + t]);
    if (index >= c->type || (!z.transitions.empty() && when <= z.transitions.back())) return std::nullopt;
    z.transitions.push_back(when);
    z.offsets.push_back(type_offsets[index]);
  }
  if (version >= '2') {
    const std::size_t footer = at + c->block(time_size);
    if (footer < b.size() && b[footer] == '\n') {
      const std::size_t close = b.find('\n', footer + 1);
      if (close != std::string::npos && close > footer + 1) {
        z.footer = RuleParser(std::string_view(b).substr(footer + 1, close - footer - 1)).parse();
        if (!z.footer) return std::nullopt;
      }
    }
  }
  return z;
}

// Names as the database spells them ("America/Argentina/Buenos_Aires", "Etc/GMT+5"): nothing that
// could lead the path out of the database's folder.
bool well_formed(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/' || name.back() == '/') return false;
  for (char ch : name) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                    ch == '-' || ch == '+' || ch == '/' || ch == '.';
    if (!ok) return false;
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view part = name.substr(start, slash - start);
    if (part.empty() || part.front() == '.') return false;
    start = slash + 1;
  }
  return true;
}

std::string database_dir() {
  const char* dir = std::getenv("TZDIR");
  return dir && *dir ? dir : "/usr/share/zoneinfo";
}

std::shared_ptr<const Zone> load(std::string_view name) {
  if (!well_formed(name)) return nullptr;
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<const Zone>> cache;
  std::string key(name);
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  std::ifstream in(database_dir() + "/" + key, std::ios::binary);
  if (!in) return nullptr;
  std::string bytes;
  char buf[8192];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > (1u << 20)) return nullptr;
  }
  auto zone = parse_tzif(bytes);
  if (!zone) return nullptr;
  auto shared = std::make_shared<const Zone>(std::move(*zone));
  std::lock_guard lock(mu);
  // Only names that are zones get here, and the database holds a few hundred of them.
  if (cache.size() < 4096) cache.emplace(std::move(key), shared);
  return shared;
}

std::int32_t zone_offset_at(const Zone& z, std::int64_t utc) {
  if (z.transitions.empty()) return z.footer ? rule_offset_at(*z.footer, utc) : z.initial_offset;
  if (utc < z.transitions.front()) return z.initial_offset;
  if (utc > z.transitions.back() && z.footer) return rule_offset_at(*z.footer, utc);
  const auto it = std::upper_bound(z.transitions.begin(), z.transitions.end(), utc);
  return z.offsets[static_cast<std::size_t>(it - z.transitions.begin()) - 1];
}

}  // namespace

std::optional<std::int32_t> offset_at(std::string_view zone, std::int64_t utc_seconds) {
  auto z = load(zone);
  if (!z) return std::nullopt;
  return zone_offset_at(*z, utc_seconds);
}

std::optional<std::int32_t> offset_for_local(std::string_view zone, std::int64_t local_seconds) {
  auto z = load(zone);
  if (!z) return std::nullopt;
  // Offsets stay within a day of UTC, and no zone changes twice within that window, so the
  // offsets a day either side are the only candidates.
  if (local_seconds > (std::int64_t{1} << 53) || local_seconds < -(std::int64_t{1} << 53))
    return zone_offset_at(*z, local_seconds);
  const std::int32_t before = zone_offset_at(*z, local_seconds - 86400);
  const std::int32_t after = zone_offset_at(*z, local_seconds + 86400);
  if (zone_offset_at(*z, local_seconds - before) == before) return before;
  if (zone_offset_at(*z, local_seconds - after) == after) return after;
  return before;
}

}  // namespace velmora::platform::zoneinfo
