/*
 * Shows, follows, summarises and deletes the events a workspace publishes through Redis. Three
 * commands build an EventSystem from the invocation's configuration and hand it to their callback,
 * which checks that Redis is reachable before it does anything else. Records from the recent list
 * and from the live channel take the same path: an optional type filter, then _format_event, with
 * a malformed record turned into a warning. Following shares one process-wide flag between the
 * SIGINT handler and the polling loop, and the handler is installed only while the loop's scope
 * lives. Text taken from records is cleaned of control characters before colour codes are added
 * around it.
 */
#include "velmora/commands/events.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cli.h"
#include "platform/log.h"
#include "platform/redis.h"
#include "platform/text.h"
#include "velmora/core/events.h"
#include "velmora/core/command_context.h"

namespace velmora::commands::events {

namespace cli = platform::cli;
namespace redis = platform::redis;
using core::events::EventSystem;

namespace {

// How long one wait for a published event lasts before the interrupt flag is looked at again.
constexpr std::chrono::milliseconds FOLLOW_POLL{100};

// Set by the signal handler and read by the loop in follow_events. It has to be a global, because
// a signal handler receives no context pointer.
std::atomic<bool> interrupted{false};
// A signal handler may touch an atomic only if it is lock-free: with a hidden lock, a signal
// arriving while the loop held it could deadlock.
static_assert(std::atomic<bool>::is_always_lock_free);

// Does nothing but store the flag, since echoing, allocating or throwing is not permitted in a
// signal handler. C linkage gives it the type that sigaction expects.
extern "C" void on_interrupt(int) { interrupted.store(true); }

// Catches Ctrl+C for the life of a follow and puts the previous handling back afterwards.
class InterruptScope {
 public:
  InterruptScope() {
    // Cleared before the handler goes in: a value left by an earlier follow would end this one at
    // once, and clearing it afterwards could lose a Ctrl+C that had just arrived.
    interrupted.store(false);
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART, a blocking system call hit by the signal can return early with EINTR
    // instead of resuming its wait.
    action.sa_flags = 0;
    sigaction(SIGINT, &action, &previous_);
  }
  // Runs on the exception paths of follow_events too, so a lost connection also gives Ctrl+C its
  // former effect back.
  ~InterruptScope() { sigaction(SIGINT, &previous_, nullptr); }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  struct sigaction previous_ {};
};

// Anyone who can write to Redis writes these texts, so control characters (escape sequences in
// particular) are not passed to the terminal: line breaks and tabs become spaces, the rest "?".
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The comparisons below need an unsigned byte. With a signed char, each byte of a multi-byte
    // UTF-8 character would be negative, pass the test for less than 0x20 and come out as "?".
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r' || c == '\t') {
      out += ' ';
    } else if (c < 0x20 || c == 0x7f) {
      out += '?';
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += '?';  // a C1 control character (U+0080 to U+009F)
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Left-aligned in at least `width` code points; never cut.
std::string pad(const std::string& text, std::size_t width) {
  // Counted in code points, not bytes, so that accented names line up: a four-letter name with one
  // two-byte letter still gets six spaces at width 10.
  std::size_t n = platform::text::code_points(text);
  return n >= width ? text : text + std::string(width - n, ' ');
}

std::string sgr(int code) { return "\x1b[" + std::to_string(code) + "m"; }

// Expects the upper-cased label. Any other label gives 0, which sgr turns into the reset sequence,
// so it is printed in the terminal's default colour.
int colour_of(const std::string& label) {
  if (label == "DISCOVERY") return 92;
  if (label == "CHALLENGE") return 93;
  if (label == "ERROR") return 91;
  if (label == "PROGRESS") return 94;
  return 0;
}

[[noreturn]] void malformed(const std::string& why) { throw cli::CommandError("Malformed event record: " + why); }

// A text field of the record: its value, `fallback` when absent, an error for another type.
std::string text_field(const Json& event, const char* key, const std::optional<std::string>& fallback) {
  // A `fallback` of nullopt makes the field mandatory. The fallback covers absence alone: a field
  // that is present but null or a number is still an error.
  auto it = event.find(key);
  if (it == event.end()) {
    if (!fallback) malformed(std::string("no '") + key + "' field");
    return *fallback;
  }
  if (!it->is_string()) malformed(std::string("'") + key + "' is not text");
  return it->get<std::string>();
}

// The clock time of an ISO-8601 date-time: the part after the first "T", before a fractional part.
std::string clock_time(const std::string& timestamp) {
  auto t = timestamp.find('T');
  if (t == std::string::npos) return timestamp;
  std::string rest = timestamp.substr(t + 1);
  // Example: "2025-03-01T09:15:02.123Z" leaves "09:15:02.123Z" after the first "T" and "09:15:02"
  // after the cut at the point. Without a fraction, a zone suffix stays: "09:15:02Z".
  rest = rest.substr(0, rest.find('T'));
  return rest.substr(0, rest.find('.'));
}

// No filter, or an empty one, accepts every record. Otherwise the stored text is compared exactly,
// before _format_event upper-cases it, and a record whose type is missing or not text does not
// match.
bool type_matches(const Json& event, const std::optional<std::string>& type) {
  if (!type || type->empty()) return true;
  auto it = event.find("type");
  return it != event.end() && it->is_string() && it->get<std::string>() == *type;
}

// The viewer is useless without Redis; say so and end with status 1.
void require_redis(EventSystem& system, bool with_advice) {
  if (system.redis_available()) return;
  // A refusal reported by the event system takes precedence over the general message and its
  // advice.
  if (const std::string refusal = system.refusal(); !refusal.empty()) throw cli::CommandError(refusal);
  // The advice stands on standard error, below the error line.
  std::string message = "Redis is not available";
  if (with_advice)
    message +=
        "\nPlease ensure Redis is running:\n  docker run -d -p 6379:6379 redis:7-alpine\n"
        "Or set REDIS_HOST and REDIS_PORT environment variables";
  throw cli::CommandError(message);
}

// One bad record (another program's, an older version's) must not hide the rest of the list.
void warn_skipped(cli::Console& console, const std::string& why) {
  console.echo("Warning: skipped a malformed event record: " + why, true);
}

// Turns the exception for a bad record into a warning and nullopt, so callers can go on to the
// next record. The common prefix is stripped because warn_skipped writes its own introduction:
// "Malformed event record: no 'message' field" is reported as "no 'message' field".
std::optional<std::string> formatted_or_warned(cli::Console& console, const Json& event) {
  try {
    return _format_event(event);
  } catch (const cli::CommandError& e) {
    std::string why = e.what();
    const std::string prefix = "Malformed event record: ";
    warn_skipped(console, why.rfind(prefix, 0) == 0 ? why.substr(prefix.size()) : why);
    return std::nullopt;
  }
}

// Text is returned without the quotes that dump() would put around it; other values appear as
// JSON, so 5 gives "5".
std::string value_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

void follow_events(cli::Console& console, EventSystem& system, const std::string& workspace,
                   const std::optional<std::string>& type) {
  // Declared before the subscription is made, so a Ctrl+C during connection sets the flag and the
  // loop below is not entered.
  InterruptScope interrupt;
  std::unique_ptr<redis::Subscriber> listener;
  try {
    listener = system.subscribe({"events:" + workspace});
  } catch (const redis::RedisError& e) {
    throw cli::CommandError(std::string("Could not follow events: ") + e.what());
  }
  console.echo("Following events from '" + workspace + "'... (Ctrl+C to stop)");
  console.echo("");
  while (!interrupted.load()) {
    std::optional<redis::Message> message;
    try {
      message = listener->next(FOLLOW_POLL);
    } catch (const redis::RedisError& e) {
      throw cli::CommandError(std::string("Lost the connection to Redis: ") + e.what());
    }
    // Nothing arrived within FOLLOW_POLL; going round again is what gets the interrupt flag
    // checked on a quiet channel.
    if (!message) continue;
    // Published data is parsed without trusting its form: anything but a JSON object costs one
    // warning, not the whole session.
    auto event = platform::json::try_parse(message->data);
    if (!event || !event->is_object()) {
      warn_skipped(console, "the data published on '" + printable(message->channel) + "' is not a JSON object");
      continue;
    }
    if (!type_matches(*event, type)) continue;
    if (auto line = formatted_or_warned(console, *event)) console.echo(*line);
  }
  console.echo("\nStopped following events");
  // Closing the listener's own connection ends its subscription on the server.
  listener.reset();
}

}  // namespace

// Builds one line from a record that needs "timestamp" and "message"; "type" and "agent" have
// defaults. A type "discovery" at 09:15:02 gives "[09:15:02] [DISCOVERY ]", then the agent padded
// to 20 and the message. The colour codes are added outside pad and after printable, so they
// neither upset the column widths nor get replaced by "?".
std::string _format_event(const Json& event) {
  if (!event.is_object()) malformed("not a JSON object");
  std::string time = printable(clock_time(text_field(event, "timestamp", std::nullopt)));
  std::string label = printable(platform::text::upper(text_field(event, "type", std::string("info"))));
  std::string agent = printable(text_field(event, "agent", std::string("unknown")));
  std::string message = printable(text_field(event, "message", std::nullopt));
  // Optional, but if the key is present its value must be a number; an explicit null makes the
  // record malformed.
  if (auto it = event.find("confidence"); it != event.end()) {
    if (!it->is_number()) malformed("'confidence' is not a number");
    message += " (confidence: " + platform::text::fixed(it->get<double>(), 2) + ")";
  }
  return "[" + time + "] " + sgr(colour_of(label)) + "[" + pad(label, 10) + "]" + sgr(0) + " " + pad(agent, 20) + " " +
         message;
}

// Lets the CommandError for a malformed record reach the caller, unlike the list and the live
// follow, which warn and continue.
void _display_event(cli::Console& console, const Json& event) { console.echo(_format_event(event)); }

void show_events(cli::Console& console, EventSystem& system, const std::string& workspace, bool follow, int limit,
                 const std::optional<std::string>& type) {
  require_redis(system, true);
  // Following shows what is published from now on; `limit` and the stored list play no part in it.
  if (follow) {
    follow_events(console, system, workspace, type);
    return;
  }
  // The limit is applied here, before the type filter, so a limit of 20 with 3 matching records
  // among those fetched shows 3 lines.
  std::vector<Json> events = system.get_recent(workspace, limit);
  if (events.empty()) {
    console.echo("No recent events for workspace '" + workspace + "'");
    console.echo("Hint: Events are stored in Redis with a 24-hour TTL");
    return;
  }
  if (type && !type->empty()) {
    std::erase_if(events, [&](const Json& event) { return !type_matches(event, type); });
    if (events.empty()) {
      console.echo("No '" + *type + "' events found for workspace '" + workspace + "'");
      return;
    }
  }
  // All lines are formatted before the heading is printed, so the count in it leaves out skipped
  // records and the warnings come ahead of the list.
  std::vector<std::string> lines;
  lines.reserve(events.size());
  for (const Json& event : events)
    if (auto line = formatted_or_warned(console, event)) lines.push_back(std::move(*line));
  console.echo("Recent events for '" + workspace + "' (showing " + std::to_string(lines.size()) + "):");
  console.echo("");
  for (const std::string& line : lines) console.echo(line);
}

void show_stats(cli::Console& console, EventSystem& system, const std::string& workspace, bool output_json) {
  require_redis(system, false);
  Json stats = system.get_stats(workspace);
  if (!stats.is_object() || stats.empty()) {
    console.echo("No statistics available for workspace '" + workspace + "'");
    console.echo("Hint: Statistics are generated as events are emitted");
    return;
  }
  if (output_json) {
    platform::json::DumpOptions options;
    options.indent = 2;
    console.echo(platform::json::dumps(stats, options));
    return;
  }

  // The pointers refer to values inside `stats`, which must stay alive and unmodified until the
  // counts are printed.
  std::vector<std::pair<std::string, const Json*>> types;
  for (const auto& [key, value] : stats.items()) {
    if (key.rfind("type_", 0) != 0) continue;
    // The sort below calls get<double>() on each entry, which would throw for a value that is not
    // a number.
    if (!value.is_number()) {
      console.echo("Warning: skipped a malformed statistics entry: '" + printable(key) + "' is not a number", true);
      continue;
    }
    types.emplace_back(platform::text::replace_all(key, "type_", ""), &value);
  }
  // Highest count first; being stable, the sort leaves equal counts in the order in which `stats`
  // yields them.
  std::stable_sort(types.begin(), types.end(), [](const auto& a, const auto& b) {
    return a.second->template get<double>() > b.second->template get<double>();
  });

  // A counter that is absent is shown as "0". One that is present is printed whatever its type,
  // cleaned because it comes from Redis.
  auto counter = [&](const char* key) {
    auto it = stats.find(key);
    return it == stats.end() ? std::string("0") : printable(value_text(*it));
  };
  console.echo("");
  console.echo("Statistics for '" + workspace + "'");
  console.echo("");
  console.echo("  Total Events:  " + counter("total_events"));
  console.echo("  Discoveries:   " + counter("discoveries"));
  console.echo("  Challenges:    " + counter("challenges"));
  console.echo("  Resolutions:   " + counter("resolutions"));
  console.echo("  Errors:        " + counter("errors"));
  if (!types.empty()) {
    console.echo("");
    console.echo("  Event Types:");
    for (const auto& [name, count] : types) console.echo("    " + printable(name) + ": " + count->dump());
  }
  if (auto it = stats.find("last_activity"); it != stats.end()) {
    console.echo("");
    console.echo("  Last Activity: " + printable(value_text(*it)));
  }
  console.echo("");
}

void clear_events(cli::Console& console, EventSystem& system, const std::string& workspace, bool force) {
  require_redis(system, false);
  // With `force` the question is not asked at all. Declining returns normally, so the command does
  // not fail.
  if (!force &&
      !console.confirm("Are you sure you want to clear all events for '" + workspace + "'?", false, false, "--force")) {
    console.echo("Cancelled");
    return;
  }
  try {
    // The keys are deleted one after the other, not in a transaction: if the second DEL is
    // refused, the recent list is already gone. DEL on a missing key is no error in Redis, so
    // clearing an empty workspace succeeds.
    for (const std::string& key : {"recent:" + workspace, "stats:" + workspace}) {
      redis::Reply reply = system.command({"DEL", key});
      // A refused write (read-only replica, missing permission) is a failure, not a success.
      if (reply.is_error()) throw std::runtime_error(reply.str);
    }
    console.echo("✓ Cleared event history for '" + workspace + "'");
  } catch (const std::exception& e) {
    throw cli::CommandError(e.what());
  }
}

}  // namespace velmora::commands::events

namespace events = velmora::commands::events;

namespace {

// The event system of the invocation's configuration. One that cannot be read leaves Redis at
// its defaults, as it does for every program that publishes events.
velmora::core::events::EventSystem invocation_event_system(const velmora::core::CommandContext& context) {
  // Stays default-constructed when the configuration cannot be read, and that is what selects the
  // Redis defaults below.
  velmora::core::events::Configuration global;
  try {
    global = context.global();
  } catch (const velmora::core::WorkspaceConfigError& e) {
    velmora::platform::log::logger("velmora.events")->debug("Redis stays at its defaults: {}", e.what());
  }
  return velmora::core::events::configured_event_system(std::move(global));
}

}  // namespace

// The event system lives in this function's frame; show_events borrows it by reference and has
// finished, a follow included, before it is destroyed.
VELMORA_COMMAND(events_show) {
  auto system = invocation_event_system(context);
  events::show_events(context.console(), system, args.text("workspace"), args.flag("follow"), args.integer("limit"),
                      args.non_empty("type"));
}
VELMORA_COMMAND(events_stats) {
  auto system = invocation_event_system(context);
  events::show_stats(context.console(), system, args.text("workspace"), args.flag("json"));
}
VELMORA_COMMAND(events_clear) {
  auto system = invocation_event_system(context);
  events::clear_events(context.console(), system, args.text("workspace"), args.flag("force"));
}
