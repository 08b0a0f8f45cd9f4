// Reading and writing the temporal types in ISO-8601 form, as Cypher's temporal functions do.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "graphd/value.h"
#include "platform/calendar.h"

namespace velmora::graphd::temporal {

using platform::calendar::civil_from_days;
using platform::calendar::days_from_civil;

// Text without an offset is read in the default zone, UTC, as Neo4j 5 does whatever the
// machine's zone. nullopt when the text is not ISO-8601.
std::optional<DateTime> parse_datetime(std::string_view text);
std::optional<LocalDateTime> parse_local_datetime(std::string_view text);
std::optional<Date> parse_date(std::string_view text);

std::string format_date(const Date& d);
std::string format_local_datetime(const LocalDateTime& d);
std::string format_datetime(const DateTime& d);

// The current instant, in UTC.
DateTime now_datetime();

}  // namespace velmora::graphd::temporal
