// Local date-times with microseconds: an injectable clock for tests, Python-style ISO text, and
// strictly increasing times within a process (record identifiers hash text and time, so two
// records made in one clock tick must still get different times).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform::time {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// The clock's current time (system clock unless a test set another).
TimePoint now();
void set_clock(std::function<TimePoint()> clock);
void reset_clock();

// Like now(), but never equal to or before an earlier result in this process: when the clock has
// not moved on, the last time plus one microsecond. Thread-safe.
TimePoint unique_now();

// Local time without a zone, as Python's datetime.isoformat(): "2026-12-19T03:42:57.123456",
// or "2026-12-19T03:42:57" when the microseconds are zero.
std::string isoformat(TimePoint tp);
// UTC with a trailing "Z": "2026-12-19T03:42:57.123456Z" (microseconds dropped when zero).
std::string utc_isoformat_z(TimePoint tp);
// Local time with the zone's offset at that instant: "2026-12-19T09:12:57.123456+05:30" (or
// "Z" at offset zero). Text a graph reads as the real instant whatever its default zone.
std::string isoformat_offset(TimePoint tp);
// isoformat text (local, without a zone) as isoformat_offset writes it; other text as it is.
std::string with_local_offset(const std::string& text);
// strftime in the local zone.
std::string strftime(TimePoint tp, const std::string& format);
// Reads the forms isoformat writes (also with a space for "T", and with an offset or "Z", which
// is then honoured); nullopt for anything else.
std::optional<TimePoint> parse_isoformat(std::string_view text);

}  // namespace velmora::platform::time
