// Offsets of named time zones ("Europe/London") from the system's tz database, read by hand from
// its TZif files (versions 1 to 3, with the POSIX TZ rule of the footer for instants past the
// table). The C library can only answer for the process's own zone, and switching that zone
// (TZ) is not safe while other threads read the clock; the server and the driver both need the
// offset of any zone at any instant, so they share this reader instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::platform::zoneinfo {

// The offset from UTC, in seconds, of `zone` at the UTC instant `utc_seconds`; nullopt when the
// name is not a zone of the database (or not a well-formed zone name at all).
std::optional<std::int32_t> offset_at(std::string_view zone, std::int64_t utc_seconds);

// The offset that makes `local_seconds` (a wall-clock reading in `zone`) an instant, as java.time
// resolves it: in an overlap the earlier offset, in a gap the offset before the gap, so that the
// wall-clock reading moves on by the gap's length.
std::optional<std::int32_t> offset_for_local(std::string_view zone, std::int64_t local_seconds);

}  // namespace velmora::platform::zoneinfo
