// Reading and writing the temporal types in ISO-8601 form, as Cypher's temporal functions do.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "graphd/value.h"

namespace velmora::graphd::temporal {

int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day);

// Offset of the machine's local zone at the given local wall-clock time (seconds since epoch, read as UTC).
int32_t local_offset_at_local(int64_t local_seconds);
// Offset of the machine's local zone at the given instant.
int32_t local_offset_at_instant(int64_t utc_seconds);

// Text without an offset is read in the machine's local zone. nullopt when the text is not ISO-8601.
std::optional<DateTime> parse_datetime(std::string_view text);
std::optional<LocalDateTime> parse_local_datetime(std::string_view text);
std::optional<Date> parse_date(std::string_view text);

std::string format_date(const Date& d);
std::string format_local_datetime(const LocalDateTime& d);
std::string format_datetime(const DateTime& d);

DateTime now_datetime();

}  // namespace velmora::graphd::temporal
