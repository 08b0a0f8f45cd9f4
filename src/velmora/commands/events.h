// The `events` command group: the events a workspace's research publishes, read from the event
// system's Redis store (recent list, live follow, statistics) and the removal of that store.
#pragma once

#include <optional>
#include <string>

#include "platform/json.h"

#pragma GCC visibility push(default)

namespace velmora::core::events {
class EventSystem;
}

namespace velmora::platform::cli {
class Console;
}

namespace velmora::commands::events {

// The callbacks of `show`, `stats` and `clear`. Each ends with cli::CommandError "Redis is not
// available" (and, for show, its advice) when there is no Redis, and clear_events with the reason
// of a failed deletion. A malformed record or a connection lost
// while following ends the command through cli::CommandError. Each prints and asks on `console`
// and reads and writes through `system`.
void show_events(platform::cli::Console& console, core::events::EventSystem& system, const std::string& workspace,
                 bool follow, int limit, const std::optional<std::string>& type);
void show_stats(platform::cli::Console& console, core::events::EventSystem& system, const std::string& workspace,
                bool output_json);
void clear_events(platform::cli::Console& console, core::events::EventSystem& system, const std::string& workspace,
                  bool force);

// Prints one event record as one line on the console's standard output.
void _display_event(platform::cli::Console& console, const Json& event);
// The line that _display_event prints, colour codes included. Control characters of the record's
// texts are replaced, so that data from Redis cannot drive the terminal.
std::string _format_event(const Json& event);

}  // namespace velmora::commands::events

#pragma GCC visibility pop
