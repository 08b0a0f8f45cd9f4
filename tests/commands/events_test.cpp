// The event viewer against a real redis-server: the event line, the recent list with its limit
// and type filter, the statistics, clearing (also when Redis refuses the deletion), the live
// follow ended by Ctrl+C or by a broken connection, and a Redis that is not there at all.
#include "velmora/commands/events.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/cli.h"
#include "platform/redis.h"
#include "support/env_guard.h"
#include "support/redis_server.h"
#include "support/temp_home.h"
#include "velmora/command_core.h"
#include "velmora/core/events.h"

namespace ev = velmora::commands::events;
namespace cli = velmora::platform::cli;
namespace redis = velmora::platform::redis;
using velmora::Json;
using velmora::test::EnvGuard;
using velmora::test::RedisServer;
using velmora::test::TempHome;
using namespace std::chrono_literals;

namespace {

// A console whose output can be read while another thread still writes to it (the live follow
// runs on a thread of its own). Kept as a pipe would receive it: without colour. No question gets
// an answer.
class SharedConsole : public cli::Console {
 public:
  // Returns a copy taken under the lock, so the caller can search the text while the follower
  // thread goes on appending to the original.
  std::string out() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return out_;
  }
  std::string err() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return err_;
  }

 protected:
  // Both streams share one lock, and the escape codes are removed before the text is stored, so
  // expected strings in the follow tests contain plain text only.
  void write(std::string_view text, bool err) override {
    const std::lock_guard<std::mutex> lock(mutex_);
    (err ? err_ : out_) += cli::strip_ansi(text);
  }
  std::optional<std::string> read_line(bool /*hidden*/) override { return std::nullopt; }

 private:
  // Mutable because the const readers have to lock it too.
  mutable std::mutex mutex_;
  std::string out_, err_;
};

using Answers = std::function<std::optional<std::string>()>;
using Handler = std::function<void(cli::Console&)>;

// Runs a handler on a console of its own as the command tree would: what it prints, what it
// throws printed by the boundary, and the exit status it ends with. Each question it asks takes
// the next of `answers`.
cli::Outcome invoke(const Handler& handler, Answers answers = {}) {
  // The console is built on this outcome and fills its output texts while the handler runs; only
  // the status is set here, from what the boundary returns.
  cli::Outcome o;
  cli::OutcomeConsole console(o, std::move(answers));
  o.status = cli::guarded([&] { handler(console); }, console);
  return o;
}

// The default time gives "[14:32:05]" in the expected lines; tests pass a time of their own where
// the record must be told apart by it.
Json record(const std::string& type, const std::string& message,
            const std::string& time = "2026-12-19T14:32:05.123456") {
  Json r = {{"message", message}, {"timestamp", time}, {"workspace", "lab"}, {"agent", "Scout"}};
  // An empty type leaves the field out altogether, which is how the tests get an untyped record. A
  // stored empty string would be a different input.
  if (!type.empty()) r["type"] = type;
  return r;
}

class EventsViewerTest : public ::testing::Test {
 protected:
  // A new server is started for each test, so keys never carry over from one to the next. Without
  // the redis-server program the test is skipped, not failed, and the body does not run. The last
  // check makes sure that the tests start with an event system that has found its Redis.
  void SetUp() override {
    if (!RedisServer::available()) GTEST_SKIP() << "redis-server is not installed";
    server_ = std::make_unique<RedisServer>();
    events_ = std::make_unique<velmora::core::events::EventSystem>(server_->host(), server_->port(),
                                                                   std::chrono::seconds(1), std::nullopt);
    ASSERT_TRUE(events_->redis_available());
  }

  // Opens a new connection on each call, separate from the one of the event system under test, so
  // a test can look at or change the server's state independently.
  redis::Connection client() { return redis::Connection(server_->host(), server_->port()); }

  // Stores records in the recent list as the event system does: newest at the head.
  void store(const std::string& workspace, const std::vector<Json>& records) {
    auto conn = client();
    // LPUSH puts a record at the head, so the last one in the vector ends up as the newest. A
    // failed assertion here leaves only this helper; the calling test goes on with what was stored
    // so far.
    for (const Json& r : records) ASSERT_FALSE(conn.command({"LPUSH", "recent:" + workspace, r.dump()}).is_error());
  }

  long long subscribers(const std::string& channel) {
    // NUMSUB answers with the channel name followed by its subscriber count, hence two elements.
    // Any other shape gives -1, which equals neither of the counts (0 and 1) that the follow tests
    // wait for.
    auto reply = client().command({"PUBSUB", "NUMSUB", channel});
    return reply.elements.size() == 2 ? reply.elements[1].integer : -1;
  }

  // Polls every 10 ms until the condition holds or the limit passes. The monotonic clock keeps the
  // limit right if the system time is changed, and the last call after the loop catches a
  // condition that became true during the final sleep.
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  // Members are destroyed in reverse order: the event system goes first, while its server is still
  // there, then the server, then the home. Keep this order when adding members.
  TempHome home_;
  std::unique_ptr<RedisServer> server_;
  std::unique_ptr<velmora::core::events::EventSystem> events_;
};

// ---- the event line ---------------------------------------------------------------------------

TEST(EventLineTest, FormatsTimeLabelColourAgentAndConfidence) {
  // The colour reset. It stands after the label in each expected line, and also before it for
  // types without a colour of their own, such as info.
  const std::string R = "\x1b[0m";
  struct Case {
    Json event;
    std::string line;
  };
  // The label is upper-cased and padded to 10 characters, the agent to 20: "DISCOVERY" gets one
  // space, "Scout" gets 15 and then the separating one. Longer values are kept whole, not cut. A
  // missing type shows as INFO, a missing agent as unknown, and a timestamp without a time part is
  // printed as it is. Confidence is rounded to two digits (0.856 gives 0.86), and 0 is still
  // printed because the field is present.
  const std::vector<Case> cases = {
      {{{"timestamp", "2026-12-19T14:32:05.123456"},
        {"type", "discovery"},
        {"agent", "Scout"},
        {"message", "Found it"}},
       "[14:32:05] \x1b[92m[DISCOVERY ]" + R + " Scout                Found it"},
      {{{"timestamp", "2026-12-19T14:32:05"}, {"type", "challenge"}, {"agent", "Critic"}, {"message", "Why?"}},
       "[14:32:05] \x1b[93m[CHALLENGE ]" + R + " Critic               Why?"},
      {{{"timestamp", "yesterday"}, {"type", "error"}, {"agent", "A"}, {"message", "boom"}},
       "[yesterday] \x1b[91m[ERROR     ]" + R + " A                    boom"},
      {{{"timestamp", "2026-12-19T01:02:03"}, {"type", "progress"}, {"message", "half"}, {"confidence", 0.856}},
       "[01:02:03] \x1b[94m[PROGRESS  ]" + R + " unknown              half (confidence: 0.86)"},
      {{{"timestamp", "2026-12-19T01:02:03"}, {"agent", "Hypothesizer"}, {"message", "m"}, {"confidence", 0}},
       "[01:02:03] " + R + "[INFO      ]" + R + " Hypothesizer         m (confidence: 0.00)"},
      {{{"timestamp", "2026-12-19T01:02:03"},
        {"type", "focus_challenge"},
        {"agent", "AnAgentNameLongerThanTwenty"},
        {"message", "x"}},
       "[01:02:03] " + R + "[FOCUS_CHALLENGE]" + R + " AnAgentNameLongerThanTwenty x"},
      // Widths count characters, not bytes.
      {{{"timestamp", "2026-12-19T01:02:03"}, {"type", "info"}, {"agent", "Prüfer"}, {"message", "ok"}},
       "[01:02:03] " + R + "[INFO      ]" + R + " Prüfer               ok"},
      // Texts from Redis cannot drive the terminal, and the line stays one line.
      {{{"timestamp", "2026-12-19T01:02:03"},
        {"type", "info"},
        {"agent", "a\x1b[2Jb"},
        {"message", "one\ntwo\x07\xc2\x9b"}},
       "[01:02:03] " + R + "[INFO      ]" + R + " a?[2Jb               one two??"},
  };
  // The event is added to the failure message, since the loop itself does not tell which case went
  // wrong.
  for (const auto& c : cases) EXPECT_EQ(ev::_format_event(c.event), c.line) << c.event.dump();
}

TEST(EventLineTest, MalformedRecordsAreRefusedAsCommandErrors) {
  // Timestamp and message are required, and a message must be text. The optional fields may be
  // absent but not of the wrong kind: a null type is refused although a missing one would show as
  // INFO. The last entry is valid JSON but no object.
  const std::vector<Json> bad = {
      {{"message", "no time"}},
      {{"timestamp", "2026-12-19T01:02:03"}},
      {{"timestamp", "2026-12-19T01:02:03"}, {"message", 5}},
      {{"timestamp", "2026-12-19T01:02:03"}, {"message", "m"}, {"type", nullptr}},
      {{"timestamp", "2026-12-19T01:02:03"}, {"message", "m"}, {"confidence", "high"}},
      Json::array({1, 2}),
  };
  for (const Json& event : bad) EXPECT_THROW(ev::_format_event(event), cli::CommandError) << event.dump();
}

// ---- show -------------------------------------------------------------------------------------

TEST_F(EventsViewerTest, ShowListsTheRecentEventsOldestFirst) {
  // Stored oldest to newest, so the list in Redis holds them the other way round and the viewer
  // has to reverse it. The last two have the same time, so their expected order is that of
  // storing. The fraction in "10:00:00.5" is dropped from the line.
  store("lab",
        {record("progress", "started", "2026-12-19T10:00:00.5"), record("discovery", "found"), record("", "plain")});
  // A record under another workspace, which must not turn up in the output for "lab".
  store("other", {record("error", "elsewhere")});
  auto o =
      invoke([this](cli::Console& console) { ev::show_events(console, *events_, "lab", false, 100, std::nullopt); });
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  // The console keeps what a pipe would receive: the colour codes are left out.
  EXPECT_EQ(o.out,
            "Recent events for 'lab' (showing 3):\n\n"
            "[10:00:00] [PROGRESS  ] Scout                started\n"
            "[14:32:05] [DISCOVERY ] Scout                found\n"
            "[14:32:05] [INFO      ] Scout                plain\n");
}

TEST_F(EventsViewerTest, LimitComesBeforeTheExactTypeFilter) {
  // Seven records, from oldest to newest: one discovery, five progress steps and one untyped. The
  // newest five are the untyped one and steps 4 to 1, so a limit of 5 never reaches the discovery,
  // while 7 does.
  std::vector<Json> records = {record("discovery", "old find")};
  for (int i = 0; i < 5; ++i) records.push_back(record("progress", "step " + std::to_string(i)));
  records.push_back(record("", "untyped"));
  store("lab", records);

  struct Case {
    int limit;
    std::string type, out;
  };
  // The number in the heading counts what is left after the filter: with limit 7 and "discovery"
  // it is 1. The type is compared with its case, so "Discovery" matches nothing.
  const std::vector<Case> cases = {
      {5, "discovery", "No 'discovery' events found for workspace 'lab'\n"},
      {7, "discovery",
       "Recent events for 'lab' (showing 1):\n\n[14:32:05] [DISCOVERY ] Scout                old find\n"},
      {7, "Discovery", "No 'Discovery' events found for workspace 'lab'\n"},
      // The display's "info" default is not a type to filter on.
      {7, "info", "No 'info' events found for workspace 'lab'\n"},
      {2, "",
       "Recent events for 'lab' (showing 2):\n\n[14:32:05] [PROGRESS  ] Scout                step 4\n"
       "[14:32:05] [INFO      ] Scout                untyped\n"},
  };
  for (const auto& c : cases) {
    // An empty type in the table stands for no filter at all, as when the option is not given.
    auto type = c.type.empty() ? std::nullopt : std::optional<std::string>(c.type);
    auto o = invoke([&](cli::Console& console) { ev::show_events(console, *events_, "lab", false, c.limit, type); });
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, c.out) << "-n " << c.limit << " -t " << c.type;
  }
}

TEST_F(EventsViewerTest, UnknownWorkspaceHasNoEventsAndNoStatistics) {
  const std::string no_events =
      "No recent events for workspace 'ghost'\nHint: Events are stored in Redis with a 24-hour TTL\n";
  const std::string no_stats =
      "No statistics available for workspace 'ghost'\nHint: Statistics are generated as events are emitted\n";
  // A type filter is given, yet the general message is expected: with nothing stored at all, the
  // answer is about the workspace and not about the type.
  auto show = invoke([this](cli::Console& console) {
    ev::show_events(console, *events_, "ghost", false, 100, std::string("discovery"));
  });
  auto stats = invoke([this](cli::Console& console) { ev::show_stats(console, *events_, "ghost", false); });
  // Asking for JSON makes no difference when there are no statistics: the same text and hint are
  // printed, not an empty object.
  auto json = invoke([this](cli::Console& console) { ev::show_stats(console, *events_, "ghost", true); });
  for (const auto* o : {&show, &stats, &json}) {
    EXPECT_EQ(o->status, 0);
    EXPECT_EQ(o->err, "");
  }
  EXPECT_EQ(show.out, no_events);
  EXPECT_EQ(stats.out, no_stats);
  EXPECT_EQ(json.out, no_stats);
}

TEST_F(EventsViewerTest, ARecordThatIsNotAnEventIsSkippedWithAWarning) {
  // One unreadable record must not hide the others. It is left out of the count in the heading,
  // its warning goes to the error output, and the command still ends with status 0.
  store("lab", {record("progress", "fine"), Json{{"message", "no timestamp"}}});
  auto o =
      invoke([this](cli::Console& console) { ev::show_events(console, *events_, "lab", false, 100, std::nullopt); });
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "Recent events for 'lab' (showing 1):\n\n"
            "[14:32:05] [PROGRESS  ] Scout                fine\n");
  EXPECT_EQ(o.err, "Warning: skipped a malformed event record: no 'timestamp' field\n");
}

TEST_F(EventsViewerTest, AStatisticThatIsNotANumberIsSkippedWithAWarning) {
  // Redis keeps hash values as text, so a counter has to be parsed. "2" passes; "many" does not
  // and is dropped from the type list with a warning, without making the command fail.
  client().command({"HSET", "stats:lab", "total_events", "2", "type_progress", "2", "type_odd", "many"});
  auto o = invoke([this](cli::Console& console) { ev::show_stats(console, *events_, "lab", false); });
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("  Event Types:\n    progress: 2\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("odd"), std::string::npos) << o.out;
  EXPECT_EQ(o.err, "Warning: skipped a malformed statistics entry: 'type_odd' is not a number\n");
}

// ---- stats ------------------------------------------------------------------------------------

TEST_F(EventsViewerTest, StatsShowsCountersTypesByCountAndLastActivity) {
  auto conn = client();
  // The types are listed by falling count, here 7, 3, 3. The named counters come from fields of
  // their own: "type_error" is 3, but there is no "errors" field, so the Errors line shows 0. The
  // same holds for Challenges and Resolutions.
  conn.command({"HSET", "stats:lab", "total_events", "13", "discoveries", "3", "type_discovery", "3", "type_progress",
                "7", "type_error", "3", "last_activity", "2026-12-19T14:32:05.5"});
  auto o = invoke([this](cli::Console& console) { ev::show_stats(console, *events_, "lab", false); });
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "\nStatistics for 'lab'\n\n"
            "  Total Events:  13\n"
            "  Discoveries:   3\n"
            "  Challenges:    0\n"
            "  Resolutions:   0\n"
            "  Errors:        0\n"
            "\n  Event Types:\n"
            "    progress: 7\n"
            "    discovery: 3\n"
            "    error: 3\n"
            "\n  Last Activity: 2026-12-19T14:32:05.5\n"
            "\n");

  // The JSON form holds just the stored fields, without zeros for missing counters and in the
  // order they were written above. Counters become numbers, while the last activity stays text.
  auto json = invoke([this](cli::Console& console) { ev::show_stats(console, *events_, "lab", true); });
  EXPECT_EQ(json.out,
            "{\n  \"total_events\": 13,\n  \"discoveries\": 3,\n  \"type_discovery\": 3,\n  \"type_progress\": 7,\n"
            "  \"type_error\": 3,\n  \"last_activity\": \"2026-12-19T14:32:05.5\"\n}\n");
}

TEST_F(EventsViewerTest, StatsWithoutTypesOrLastActivityPrintsNeitherSection) {
  // The total is read from its own field and not added up from the others, so it stays 0 beside 2
  // errors.
  client().command({"HSET", "stats:lab", "errors", "2"});
  auto o = invoke([this](cli::Console& console) { ev::show_stats(console, *events_, "lab", false); });
  EXPECT_EQ(o.out,
            "\nStatistics for 'lab'\n\n  Total Events:  0\n  Discoveries:   0\n  Challenges:    0\n"
            "  Resolutions:   0\n  Errors:        2\n\n");
}

TEST_F(EventsViewerTest, StatsOfEmittedEventsCountEveryTypeSeen) {
  // Unlike the tests above, which write the hash by hand, this one lets the event system produce
  // it, so the names it writes and those the viewer reads are checked against each other.
  events_->emit("a", Json{{"workspace", "lab"}, {"type", "discovery"}});
  events_->emit("b", Json{{"workspace", "lab"}, {"type", "discovery"}});
  events_->emit("c", Json{{"workspace", "lab"}, {"type", "progress"}});
  // The statistics are read only after the flush reports success, so the counts do not depend on
  // how far the writing had got when emit returned.
  ASSERT_TRUE(events_->flush());
  auto o = invoke([this](cli::Console& console) { ev::show_stats(console, *events_, "lab", false); });
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("  Total Events:  3\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\n  Event Types:\n    discovery: 2\n    progress: 1\n"), std::string::npos) << o.out;
  // Only the label is checked, because the time is that of the test run.
  EXPECT_NE(o.out.find("  Last Activity: "), std::string::npos) << o.out;
}

// ---- clear ------------------------------------------------------------------------------------

TEST_F(EventsViewerTest, ClearAsksFirstAndDeletesOnlyThatWorkspacesKeys) {
  auto conn = client();
  store("lab", {record("progress", "p")});
  // "labs" begins with "lab": deleting by prefix instead of by exact key would remove it as well.
  store("labs", {record("progress", "p")});
  conn.command({"HSET", "stats:lab", "total_events", "1"});
  // EXISTS on a single key answers 1 or 0, so this asks the server itself and does not rely on
  // what the viewer printed.
  auto exists = [&](const std::string& key) { return client().command({"EXISTS", key}).integer == 1; };

  const auto answer = [](const char* given) { return [given]() -> std::optional<std::string> { return given; }; };
  // Declining is a normal end with status 0. The answer comes from the callback and is not echoed,
  // so "Cancelled" follows the prompt on the same line.
  auto declined =
      invoke([this](cli::Console& console) { ev::clear_events(console, *events_, "lab", false); }, answer("n"));
  EXPECT_EQ(declined.status, 0);
  EXPECT_EQ(declined.out, "Are you sure you want to clear all events for 'lab'? [y/N]: Cancelled\n");
  EXPECT_TRUE(exists("recent:lab"));
  EXPECT_TRUE(exists("stats:lab"));

  // One confirmation covers both keys, the recent list and the statistics.
  auto done = invoke([this](cli::Console& console) { ev::clear_events(console, *events_, "lab", false); }, answer("y"));
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(done.out,
            "Are you sure you want to clear all events for 'lab'? [y/N]: ✓ Cleared event history for 'lab'\n");
  EXPECT_FALSE(exists("recent:lab"));
  EXPECT_FALSE(exists("stats:lab"));
  EXPECT_TRUE(exists("recent:labs"));

  // Forced, it asks nothing; the keys are already gone, which is no error.
  auto forced = invoke([this](cli::Console& console) { ev::clear_events(console, *events_, "lab", true); },
                       []() -> std::optional<std::string> {
                         ADD_FAILURE() << "clear -f asked a question";
                         return "n";
                       });
  EXPECT_EQ(forced.status, 0);
  EXPECT_EQ(forced.out, "✓ Cleared event history for 'lab'\n");
}

TEST_F(EventsViewerTest, ClearThatRedisRefusesOrCannotReachFailsWithStatusOne) {
  store("lab", {record("progress", "p")});
  // A server that accepts no writes answers DEL with an error reply: that is no success.
  ASSERT_FALSE(client().command({"CONFIG", "SET", "min-replicas-to-write", "1"}).is_error());
  auto refused = invoke([this](cli::Console& console) { ev::clear_events(console, *events_, "lab", true); });
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // rest of the server's wording is left open.
  EXPECT_EQ(refused.err.rfind("Error: NOREPLICAS", 0), 0u) << refused.err;
  // The refused deletion must have left the list in place.
  EXPECT_EQ(client().command({"EXISTS", "recent:lab"}).integer, 1);

  // Redis goes away after the viewer found it.
  server_.reset();
  // The event system is still the one that found Redis in SetUp, so the failure shows up in the
  // deletion itself. Its text depends on how the connection breaks, hence only the prefix is
  // checked.
  auto gone = invoke([this](cli::Console& console) { ev::clear_events(console, *events_, "lab", true); });
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(gone.err.rfind("Error: ", 0), 0u) << gone.err;
}

// ---- show --follow ----------------------------------------------------------------------------

std::atomic<int> outer_interrupts{0};
// Counts the interrupts that reach the test's handler instead of the one follow installs. The
// follow tests expect none, so a count above zero means Ctrl+C arrived while follow was not
// handling it.
extern "C" void outer_handler(int) { ++outer_interrupts; }

// Follows "lab" on a thread of its own; once it is subscribed, `act` runs (with the captured
// output so far at hand). The test's own SIGINT handler stays installed around it: follow must
// put it back when it ends, and a stray signal cannot end the test program.
class FollowTest : public EventsViewerTest {
 protected:
  cli::Outcome follow(const std::optional<std::string>& type, const std::function<void(const SharedConsole&)>& act) {
    struct sigaction mine {
    }, old{}, after{};
    mine.sa_handler = outer_handler;
    sigemptyset(&mine.sa_mask);
    // Has to happen before the thread starts, so that this handler is the one follow finds and
    // later puts back. The previous one is kept in `old` for the end of the test.
    sigaction(SIGINT, &mine, &old);
    // The counter is global and may still hold a value from an earlier test.
    outer_interrupts = 0;
    cli::Outcome o;
    SharedConsole console;
    // The thread uses the locals of this function by reference, so it must be joined before they
    // go out of scope. The status is written there and read only after the join, which makes a
    // lock for it unnecessary.
    std::thread follower(
        [&] { o.status = cli::guarded([&] { ev::show_events(console, *events_, "lab", true, 5, type); }, console); });
    // Redis does not keep published messages, so anything sent before the subscription exists
    // would be lost. If the subscription does not appear in time, the interrupt below asks the
    // follower to stop, so that the join does not wait on a running follow.
    const bool subscribed = wait_for([&] { return subscribers("events:lab") == 1; });
    if (subscribed)
      act(console);
    else
      ::kill(::getpid(), SIGINT);
    follower.join();
    o.out = console.out();
    o.err = console.err();
    // Without a new action the call only reads the current handler. This must come before the next
    // line, which puts back the handler from before the test and would hide what follow left
    // behind.
    sigaction(SIGINT, nullptr, &after);
    sigaction(SIGINT, &old, nullptr);
    // These are non-fatal checks, made after the thread has been joined and the signal handler
    // restored, so a failure leaves nothing behind for the next test.
    EXPECT_TRUE(subscribed) << o.err;
    EXPECT_EQ(after.sa_handler, &outer_handler);
    EXPECT_EQ(outer_interrupts.load(), 0);
    // Its subscription ends with it.
    EXPECT_TRUE(wait_for([&] { return subscribers("events:lab") == 0; }));
    return o;
  }
};

TEST_F(FollowTest, ShowsOnlyNewMatchingEventsUntilCtrlC) {
  // Stored before the follow starts, and of the matching type: it would appear if follow printed
  // the recent list first.
  store("lab", {record("discovery", "stored before")});
  auto o = follow(std::string("discovery"), [&](const SharedConsole& console) {
    // One connection publishes all three, so they arrive in this order. Once "live find" is on the
    // console, the progress event before it has already been handled, and its absence from the
    // output means it was filtered.
    auto conn = client();
    conn.command({"PUBLISH", "events:lab", record("progress", "not shown").dump()});
    conn.command({"PUBLISH", "events:labs", record("discovery", "other workspace").dump()});
    conn.command({"PUBLISH", "events:lab", record("discovery", "live find", "2026-12-19T09:08:07.1").dump()});
    // The interrupt is sent only after the line has appeared; sent earlier, it could end the
    // follow before the event is read.
    EXPECT_TRUE(wait_for([&] { return console.out().find("live find") != std::string::npos; }));
    ::kill(::getpid(), SIGINT);
  });
  // Ctrl+C is the normal way to end a follow, so the status is 0 and the closing line goes to the
  // normal output.
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out,
            "Following events from 'lab'... (Ctrl+C to stop)\n\n"
            "[09:08:07] [DISCOVERY ] Scout                live find\n"
            "\nStopped following events\n");
}

TEST_F(FollowTest, EndsWithStatusOneOnABrokenConnection) {
  // Kills just the connections that are in subscriber mode, so the one sending the command is
  // spared. No interrupt is sent: follow has to notice the loss and end by itself, or the join
  // would not return.
  auto o = follow(std::nullopt, [&](const SharedConsole&) { client().command({"CLIENT", "KILL", "TYPE", "pubsub"}); });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.rfind("Error: Lost the connection to Redis", 0), 0u) << o.err;
}

TEST_F(FollowTest, SkipsForeignMessagesWithAWarningAndGoesOn) {
  auto o = follow(std::nullopt, [&](const SharedConsole& console) {
    auto conn = client();
    // The first is not JSON at all and the second is JSON but an array; both give the same
    // warning. The third is an object and gets as far as the check for its timestamp.
    for (const char* foreign : {"hello", "[1]", "{\"message\": \"no timestamp\"}"})
      conn.command({"PUBLISH", "events:lab", foreign});
    // A valid event comes last, so seeing it proves that the follow survived the three before it.
    conn.command({"PUBLISH", "events:lab", record("discovery", "live find", "2026-12-19T09:08:07.1").dump()});
    EXPECT_TRUE(wait_for([&] { return console.out().find("live find") != std::string::npos; }));
    ::kill(::getpid(), SIGINT);
  });
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.out.find("[09:08:07] [DISCOVERY ] Scout                live find\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.err,
            "Warning: skipped a malformed event record: the data published on 'events:lab' is not a JSON object\n"
            "Warning: skipped a malformed event record: the data published on 'events:lab' is not a JSON object\n"
            "Warning: skipped a malformed event record: no 'timestamp' field\n");
}

// ---- the command tree ---------------------------------------------------------------------------

TEST_F(EventsViewerTest, CommandTreeParsesOptionsAndShowsTheExamples) {
  // The newest two records are "d2" and "p1". With -n 2 and -t discovery only "d2" remains,
  // because "d1" is already beyond the limit.
  store("lab", {record("discovery", "d1"), record("progress", "p1"), record("discovery", "d2")});
  // The commands find Redis as the user would point them there.
  EnvGuard env;
  env.set("REDIS_HOST", server_->host());
  env.set("REDIS_PORT", std::to_string(server_->port()));
  // Builds a new command tree and console for each call, so no parsed option or output carries
  // over to the next one.
  auto run = [&](std::vector<std::string> args) {
    auto root = velmora::command_core::build_cli();
    cli::Outcome o;
    cli::OutcomeConsole console(o);
    o.status = cli::run(*root, std::move(args), console);
    return o;
  };

  auto show = run({"events", "show", "lab", "-n", "2", "-t", "discovery"});
  EXPECT_EQ(show.status, 0);
  EXPECT_EQ(show.out, "Recent events for 'lab' (showing 1):\n\n[14:32:05] [DISCOVERY ] Scout                d2\n");

  auto clear = run({"events", "clear", "lab", "-f"});
  EXPECT_EQ(clear.status, 0);
  EXPECT_EQ(clear.out, "✓ Cleared event history for 'lab'\n");

  // The workspace argument is missing. Such a usage error ends with 2, apart from the 1 that the
  // commands give when they fail while running.
  auto missing = run({"events", "stats"});
  EXPECT_EQ(missing.status, 2);

  auto help = run({"events", "show", "--help"});
  EXPECT_EQ(help.status, 0);
  // The help is checked in pieces, so its layout around them may change; the usage line and the
  // block of examples must match exactly.
  EXPECT_NE(help.out.find("Usage: velmora events show [OPTIONS] WORKSPACE\n"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("  View events from workspace.\n\n  Examples:\n\n"
                          "      # Show last 100 events\n      velmora events show my-workspace\n\n"
                          "      # Follow real-time events\n      velmora events show my-workspace -f\n\n"
                          "      # Show last 50 events\n      velmora events show my-workspace -n 50\n\n"
                          "      # Filter by event type\n      velmora events show my-workspace -t discovery\n"),
            std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("-f, --follow"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("-n, --limit INTEGER"), std::string::npos) << help.out;

  auto group = run({"events", "--help"});
  EXPECT_NE(group.out.find("View and monitor agent events"), std::string::npos) << group.out;
  for (const char* line : {"  clear  Clear event history for workspace.\n", "  show   View events from workspace.\n",
                           "  stats  Show statistics for workspace.\n"})
    EXPECT_NE(group.out.find(line), std::string::npos) << group.out;
}

// ---- no Redis ---------------------------------------------------------------------------------

// Through an event system found as the user would point it: REDIS_HOST and REDIS_PORT, here a
// port where nothing listens.
TEST(EventsWithoutRedisTest, EveryCommandSaysSoAndExitsWithStatusOne) {
  TempHome home;
  EnvGuard env;
  env.set("REDIS_HOST", "127.0.0.1");
  env.set("REDIS_PORT", std::to_string(velmora::test::free_port()));
  // Creating the event system must succeed without a server. The missing Redis is reported by the
  // commands, when they are run.
  auto system = velmora::core::events::configured_event_system(std::nullopt);
  // Passed to all the cases below. Being called at all is the failure: a user should not have to
  // confirm a deletion that cannot be carried out.
  const Answers unasked = []() -> std::optional<std::string> {
    ADD_FAILURE() << "clear asked before finding Redis";
    return "y";
  };

  struct Case {
    Handler handler;
    std::string err;
  };
  // Only the show command, with or without follow, adds the advice on starting Redis; statistics
  // and clearing print the first line alone.
  const std::string advice =
      "Error: Redis is not available\nPlease ensure Redis is running:\n  docker run -d -p 6379:6379 redis:7-alpine\n"
      "Or set REDIS_HOST and REDIS_PORT environment variables\n";
  const std::vector<Case> cases = {
      {[&system](cli::Console& console) { ev::show_events(console, system, "lab", false, 100, std::nullopt); }, advice},
      {[&system](cli::Console& console) { ev::show_events(console, system, "lab", true, 100, std::nullopt); }, advice},
      {[&system](cli::Console& console) { ev::show_stats(console, system, "lab", true); },
       "Error: Redis is not available\n"},
      {[&system](cli::Console& console) { ev::clear_events(console, system, "lab", false); },
       "Error: Redis is not available\n"},
  };
  for (const auto& c : cases) {
    const cli::Outcome o = invoke(c.handler, unasked);
    EXPECT_EQ(o.status, 1);
    // Nothing may reach the normal output, so a script that reads the statistics as JSON gets no
    // text mixed into it.
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
}

}  // namespace
