// The event system against a real redis-server: what a record looks like on the channel, the
// bounded recent list and its lifetime, whole-number statistics, two emitting threads, and a
// Redis that is missing, stalls or goes away in the middle of a run.
#include "velmora/core/events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/json.h"
#include "platform/redis.h"
#include "platform/time.h"
#include "support/env_guard.h"
#include "support/redis_server.h"
#include "support/temp_home.h"
#include "velmora/config.h"
#include "velmora/core/workspace.h"

namespace ev = velmora::core::events;
namespace redis = velmora::platform::redis;
using velmora::Json;
using velmora::test::EnvGuard;
using velmora::test::RedisServer;
using velmora::test::TempHome;
using namespace std::chrono_literals;

namespace {

// Starts a separate redis-server for each test, so key counts, statistics and the dropped counter
// begin at zero and a test may stall or kill the server without harming another.
class EventSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RedisServer::available()) GTEST_SKIP() << "redis-server is not installed";
    server_ = std::make_unique<RedisServer>();
    events_ = std::make_unique<ev::EventSystem>(server_->host(), server_->port(), std::chrono::seconds(1),
                                                ev::readable_configuration(velmora::constants::CONFIG_FILE()));
    ASSERT_TRUE(events_->redis_available());
  }

  // A second, plain connection, used to look at the keys directly and to pause the server without
  // going through the event system under test.
  redis::Connection client() { return redis::Connection(server_->host(), server_->port()); }

  // Declared before events_, so it is destroyed after it: the event system shuts down while its
  // server is still running.
  std::unique_ptr<RedisServer> server_;
  std::unique_ptr<ev::EventSystem> events_;
};

// A name with a space, a glob character and a line break: it must stay one key, untouched.
const std::string kOddWorkspace = "lab one*\r\nDEL x";

TEST_F(EventSystemTest, PublishesARecordWithTheStandardFieldsFirstOnTheWorkspaceChannel) {
  // Subscribed before the emit, because Redis delivers a published message only to those already
  // listening.
  auto listener = events_->subscribe({"events:" + kOddWorkspace});
  events_->emit("Found 3 documents", Json{{"type", "sources_found"},
                                          {"workspace", kOddWorkspace},
                                          {"agent", "ResearchAgent"},
                                          {"count", 3},
                                          {"confidence", 0.5}});
  auto message = listener->next(5s);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->channel, "events:" + kOddWorkspace);

  Json record = Json::parse(message->data);
  // Collected in order of appearance. The caller gave type and workspace first, but they move to
  // their standard places, and agent, count and confidence follow in the order they were passed.
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"message", "type", "timestamp", "workspace", "agent", "count", "confidence"}));
  EXPECT_EQ(record["message"], "Found 3 documents");
  EXPECT_EQ(record["type"], "sources_found");
  EXPECT_EQ(record["workspace"], kOddWorkspace);
  EXPECT_EQ(record["count"], 3);
  EXPECT_EQ(record["confidence"], 0.5);
  const std::string ts = record["timestamp"];
  // The date part YYYY-MM-DD fills positions 0 to 9, so the separator stands at position 10.
  EXPECT_EQ(ts.at(10), 'T') << ts;
  EXPECT_TRUE(velmora::platform::time::parse_isoformat(ts).has_value()) << ts;

  // Nothing else was created or deleted by the odd name.
  auto conn = client();
  // Had the name been pasted into the command text, its line break would have split the command in
  // two. Finding the key under the full name shows it was sent as a single argument.
  EXPECT_EQ(conn.command({"EXISTS", "recent:" + kOddWorkspace}).integer, 1);
  EXPECT_EQ(conn.command({"EXISTS", "x"}).integer, 0);
  EXPECT_EQ(conn.command({"DBSIZE"}).integer, 2);  // recent: and stats: of that one workspace
}

// The record as a JSON object would give it: the standard fields in their order, each named
// field after them, a named message or timestamp in the standard one's place.
std::string reference_record(const std::string& message, const Json& fields, const Json& timestamp) {
  // Missing and null fields give the fallback, text is taken as it is, and anything else becomes
  // its JSON text, so type 7 turns into "7". The contains check has to come before fields[key],
  // since reading a missing key of a const object is undefined.
  auto text_of = [&](const char* key, const char* fallback) -> std::string {
    if (!fields.is_object() || !fields.contains(key) || fields[key].is_null()) return fallback;
    return fields[key].is_string() ? fields[key].get<std::string>() : velmora::platform::json::dumps(fields[key]);
  };
  Json record = Json::object();
  // The object keeps insertion order, and assigning to an existing key keeps its position. That is
  // how a message or timestamp named in the fields replaces the standard value without moving to
  // the end.
  record["message"] = message;
  record["type"] = text_of("type", "info");
  record["timestamp"] = timestamp;
  record["workspace"] = text_of("workspace", "default");
  // Fields that are not an object add nothing. Type and workspace are skipped because they are
  // already in as text: copying them again would turn "7" back into the number 7 and "default"
  // into null.
  if (fields.is_object())
    for (const auto& [key, value] : fields.items())
      if (key != "type" && key != "workspace") record[key] = value;
  return velmora::platform::json::dumps(record);
}

TEST_F(EventSystemTest, TheRecordTextIsTheJsonOfItsFieldsWhateverTheyHold) {
  struct Case {
    const char* what;
    std::string message;
    Json fields;
    std::string workspace;  // where it is published
  };
  const std::vector<Case> cases = {
      {"nested values and escapes", "say \"hi\"\n\u00e9t\u00e9 \xF0\x9F\x94\xAC",
       Json{{"type", "progress"},
            {"workspace", "w"},
            {"node_data", {{"a", {1, 2.5, nullptr}}, {"b", true}}},
            {"confidence", 0.1},
            {"text", "tab\t\u0001"}},
       "w"},
      {"named message and timestamp take the standard places", "ignored",
       Json{{"timestamp", "then"}, {"agent", "A"}, {"message", {{"nested", 1}}}, {"workspace", "w"}}, "w"},
      {"a type that is no text, a null workspace", "m", Json{{"type", 7}, {"workspace", nullptr}}, "default"},
      {"fields that are no object", "m", Json::array({1, 2}), "default"},
      {"no fields", "", Json::object(), "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Listens on the channel where the event should end up, which for a null or missing workspace
    // is that of "default" and not one named after the raw field.
    auto listener = events_->subscribe({"events:" + c.workspace});
    events_->emit(c.message, c.fields);
    auto message = listener->next(5s);
    ASSERT_TRUE(message.has_value());
    // The time of the emit cannot be known beforehand, so the received timestamp goes into the
    // reference. Everything else is compared as text, including escapes, number formatting and key
    // order.
    const Json got = Json::parse(message->data);
    EXPECT_EQ(message->data, reference_record(c.message, c.fields, got["timestamp"]));
  }
}

TEST_F(EventSystemTest, AWorkspaceWhoseKeysHoldOtherTypesLosesNoEventOfAnother) {
  auto conn = client();
  // Puts a plain string where the recent list belongs, so Redis refuses the list commands on this
  // key.
  ASSERT_FALSE(conn.command({"SET", "recent:bad", "not a list"}).is_error());
  auto listener = events_->subscribe({"events:bad"});
  events_->emit("to the bad one", Json{{"workspace", "bad"}});
  events_->emit("to the good one", Json{{"workspace", "good"}});
  ASSERT_TRUE(events_->flush());
  EXPECT_TRUE(listener->next(5s).has_value());  // still published
  EXPECT_EQ(events_->dropped(), 0u);
  EXPECT_EQ(events_->get_recent("good", 10).size(), 1u);
  // The refused list command affects nothing beside it: the same event was published and counted,
  // and it is not reported as dropped. The foreign value below is neither overwritten nor deleted.
  EXPECT_EQ(events_->get_stats("bad")["total_events"], 1);
  EXPECT_EQ(conn.command({"GET", "recent:bad"}).str, "not a list");
}

TEST_F(EventSystemTest, AnEventWithoutTypeOrWorkspaceIsAnInfoEventOfTheDefaultWorkspace) {
  events_->emit("hello");
  // There is no flush in between: the test depends on get_recent returning an event that the same
  // thread emitted just before.
  auto recent = events_->get_recent("default", 10);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0]["type"], "info");
  EXPECT_EQ(recent[0]["workspace"], "default");
  EXPECT_EQ(events_->get_stats("default")["type_info"], 1);
}

TEST_F(EventSystemTest, RecentListIsBoundedExpiresInADayAndReadsBackOldestFirst) {
  // Five more than the list may hold, so events 0 to 4 must have been pushed out by the end.
  const int n = static_cast<int>(ev::RECENT_LIMIT) + 5;
  for (int i = 0; i < n; ++i) events_->emit("event " + std::to_string(i), Json{{"workspace", "w"}});
  ASSERT_TRUE(events_->flush());

  auto conn = client();
  EXPECT_EQ(conn.command({"LLEN", "recent:w"}).integer, static_cast<long long>(ev::RECENT_LIMIT));
  long long ttl = conn.command({"TTL", "recent:w"}).integer;
  // Leaves a minute for a slow run, since the time to live has already been counting down when it
  // is read.
  EXPECT_GT(ttl, ev::RECENT_TTL_SECONDS - 60);
  EXPECT_LE(ttl, ev::RECENT_TTL_SECONDS);

  // Asks for the newest three and gets them oldest first: numbers n-3, n-2 and n-1.
  auto last3 = events_->get_recent("w", 3);
  ASSERT_EQ(last3.size(), 3u);
  EXPECT_EQ(last3[0]["message"], "event " + std::to_string(n - 3));
  EXPECT_EQ(last3[2]["message"], "event " + std::to_string(n - 1));

  EXPECT_TRUE(events_->get_recent("nobody", 10).empty());
  EXPECT_TRUE(events_->get_recent("w", 0).empty());
}

TEST_F(EventSystemTest, StatisticsAreWholeNumbersPerTypeAndCategory) {
  const std::vector<std::string> types = {
      "discovery",          "finding_created", "finding_created", "challenge_created",
      "challenge_resolved", "error",           "source_error",    "progress"};
  for (const auto& t : types) events_->emit("m", Json{{"type", t}, {"workspace", "s"}});
  Json stats = events_->get_stats("s");

  // One type can feed two counters. The three discoveries are one "discovery" plus two
  // "finding_created", and the two errors are "error" plus "source_error"; each type also has its
  // own type_ counter.
  const std::vector<std::pair<std::string, int>> expected = {
      {"total_events", 8}, {"discoveries", 3},          {"challenges", 1},    {"resolutions", 1},
      {"errors", 2},       {"type_finding_created", 2}, {"type_progress", 1}, {"type_source_error", 1}};
  for (const auto& [key, count] : expected) {
    ASSERT_TRUE(stats.contains(key)) << key;
    // Redis stores hash values as text, so the reader has to turn the counters back into integers,
    // while last_activity stays a string.
    EXPECT_TRUE(stats[key].is_number_integer()) << key;
    EXPECT_EQ(stats[key], count) << key;
  }
  ASSERT_TRUE(stats["last_activity"].is_string());
  EXPECT_EQ(stats["last_activity"], events_->get_recent("s", 1).at(0)["timestamp"]);
  EXPECT_EQ(events_->get_stats("nobody"), Json::object());
}

TEST_F(EventSystemTest, TwoThreadsEmittingAtOnceLoseNothingAndKeepTheirOwnOrder) {
  // Both bursts are read back from the recent list below, so 2 * 400 = 800 events must fit within
  // RECENT_LIMIT. Raising this number beyond that would make the order check fail.
  constexpr int kPerThread = 400;
  auto burst = [&](const std::string& who) {
    for (int i = 0; i < kPerThread; ++i) events_->emit(std::to_string(i), Json{{"type", who}, {"workspace", "t"}});
  };
  std::thread a(burst, "a"), b(burst, "b");
  a.join();
  b.join();

  EXPECT_EQ(events_->get_stats("t")["total_events"], 2 * kPerThread);
  EXPECT_EQ(events_->dropped(), 0u);
  int next_a = 0, next_b = 0;
  for (const Json& r : events_->get_recent("t", 2 * kPerThread)) {
    // The threads may interleave in whatever way they like. Each has its own counter, so the test
    // demands only that the numbers of one thread come in rising order without a gap.
    int& next = r["type"] == "a" ? next_a : next_b;
    EXPECT_EQ(r["message"], std::to_string(next));
    ++next;
  }
  EXPECT_EQ(next_a, kPerThread);
  EXPECT_EQ(next_b, kPerThread);
}

TEST_F(EventSystemTest, TheEventsCommandsCanClearAWorkspaceThroughTheClient) {
  events_->emit("m", Json{{"workspace", "c"}});
  // The writer must be done before the keys are deleted, or an event still in the queue would
  // create them again after the DEL.
  ASSERT_TRUE(events_->flush());
  // DEL answers with the number of keys it removed, here the recent list and the statistics.
  EXPECT_EQ(events_->command({"DEL", "recent:c", "stats:c"}).integer, 2);
  EXPECT_EQ(events_->command({"DEL", "recent:c"}).integer, 0);  // deleting a missing key is fine
  EXPECT_TRUE(events_->get_recent("c", 10).empty());
}

TEST_F(EventSystemTest, AFlushGivesUpAtItsTimeOutWhileRedisStallsAndTheEventsStillArrive) {
  // Redis holds every command for 400 ms, longer than the first flush may wait but shorter than
  // the writer's own time-out for a reply.
  ASSERT_FALSE(client().command({"CLIENT", "PAUSE", "400"}).is_error());
  for (int i = 0; i < 3; ++i) events_->emit("stalled", Json{{"workspace", "slow"}});
  // False means only that the time ran out. The events stay queued, and the second, longer flush
  // sees them through.
  EXPECT_FALSE(events_->flush(50ms));
  EXPECT_TRUE(events_->flush(5s));
  EXPECT_EQ(events_->dropped(), 0u);
  EXPECT_EQ(events_->get_stats("slow")["total_events"], 3);
}

TEST_F(EventSystemTest, BatchesWaitingForTheirRepliesTogetherLoseNothingAndKeepTheOrder) {
  // While Redis holds its commands, the writer sends batch after batch without their replies, and
  // the events after those wait in the queue.
  ASSERT_FALSE(client().command({"CLIENT", "PAUSE", "300"}).is_error());
  // Far more than one batch and more than the recent list keeps, so the queue, the sending and the
  // trimming are all in use at once.
  constexpr int kEvents = 2500;
  for (int i = 0; i < kEvents; ++i) events_->emit(std::to_string(i), Json{{"workspace", "many"}});
  ASSERT_TRUE(events_->flush(5s));
  EXPECT_EQ(events_->dropped(), 0u);
  EXPECT_EQ(events_->get_stats("many")["total_events"], kEvents);
  const std::vector<Json> recent = events_->get_recent("many", kEvents);
  ASSERT_EQ(recent.size(), ev::RECENT_LIMIT);
  // The list holds the last RECENT_LIMIT events, so the entry at index 0 is number 2500 -
  // RECENT_LIMIT and the last one is 2499.
  for (std::size_t i = 0; i < recent.size(); ++i)
    EXPECT_EQ(recent[i]["message"], std::to_string(kEvents - ev::RECENT_LIMIT + i));
}

TEST_F(EventSystemTest, ARedisThatGoesAwayWithBatchesOnTheirWayCountsEachOfThemLostOnce) {
  // The pause is much longer than the sleep below, so no reply can arrive before the server is
  // taken away.
  ASSERT_FALSE(client().command({"CLIENT", "PAUSE", "3000"}).is_error());
  constexpr int kEvents = 700;  // three batches
  for (int i = 0; i < kEvents; ++i) events_->emit("unanswered", Json{{"workspace", "cut"}});
  std::this_thread::sleep_for(100ms);  // time to send them
  server_.reset();
  // True although nothing was delivered: flush waits until each event is settled, and being
  // counted as lost settles it.
  EXPECT_TRUE(events_->flush(5s));
  EXPECT_FALSE(events_->redis_available());
  // An exact count, so an event that was sent but never answered may not be counted again when its
  // connection fails.
  EXPECT_EQ(events_->dropped(), static_cast<std::uint64_t>(kEvents));
}

TEST_F(EventSystemTest, ARedisThatGoesAwayMidRunOnlyStopsThePublishing) {
  events_->emit("before", Json{{"workspace", "gone"}});
  // Makes sure "before" has been delivered, so the loss counted below comes from the events
  // emitted after the server is gone.
  ASSERT_TRUE(events_->flush());
  server_.reset();

  for (int i = 0; i < 5; ++i) events_->emit("after", Json{{"workspace", "gone"}});
  EXPECT_TRUE(events_->flush());
  EXPECT_FALSE(events_->redis_available());
  EXPECT_GE(events_->dropped(), 5u);
  // Reading without a server gives empty results and no exception, so a caller cannot tell this
  // from a workspace that has no events.
  EXPECT_TRUE(events_->get_recent("gone", 10).empty());
  EXPECT_EQ(events_->get_stats("gone"), Json::object());
}

TEST(EventSystemWithoutRedis, AClosedPortMeansNotAvailableAndNothingElseBreaks) {
  // Construction with nobody on the port does not throw. The object stays usable, and each emit is
  // counted as dropped without reaching the caller as an error.
  ev::EventSystem events("127.0.0.1", velmora::test::free_port(), std::chrono::seconds(1), std::nullopt);
  EXPECT_FALSE(events.redis_available());
  events.emit("nobody listens", Json{{"type", "error"}, {"workspace", "w"}});
  events.emit("odd fields", Json::array({1, 2}));
  // Returns true at once, because dropped events leave nothing to wait for.
  EXPECT_TRUE(events.flush(100ms));
  EXPECT_EQ(events.dropped(), 2u);
  EXPECT_TRUE(events.get_recent("w", 10).empty());
  EXPECT_EQ(events.get_stats("w"), Json::object());
  // Unlike emit and the two readers, the direct calls have no harmless result to offer, so they
  // throw and the caller has to deal with it.
  EXPECT_THROW(events.command({"PING"}), redis::RedisError);
  EXPECT_THROW(events.subscribe({"events:w"}), redis::RedisError);
}

TEST(RedisAddress, EnvironmentFirstThenTheGlobalConfigurationThenTheDefault) {
  TempHome home;
  EnvGuard env;
  env.unset("REDIS_HOST");
  env.unset("REDIS_PORT");
  EXPECT_EQ(ev::redis_address(ev::readable_configuration(velmora::constants::CONFIG_FILE())).host, "localhost");
  EXPECT_EQ(ev::redis_address(ev::readable_configuration(velmora::constants::CONFIG_FILE())).port,
            6379);  // no configuration file at all

  velmora::platform::fs::ensure_dir(home / ".velmora");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the next line reads it.
  std::ofstream(home / ".velmora" / "config.yaml") << "redis:\n  host: localhost\n  port: 16380\n";
  EXPECT_EQ(ev::redis_address(ev::readable_configuration(velmora::constants::CONFIG_FILE())).port, 16380);

  env.set("REDIS_PORT", "16400");
  env.set("REDIS_HOST", "127.0.0.1");
  EXPECT_EQ(ev::redis_address(ev::readable_configuration(velmora::constants::CONFIG_FILE())).port, 16400);
  EXPECT_EQ(ev::redis_address(ev::readable_configuration(velmora::constants::CONFIG_FILE())).host, "127.0.0.1");

  // A bad port in the environment is passed over, and the next source decides: the result is 16380
  // from the file, not the default 6379.
  env.set("REDIS_PORT", "not-a-port");
  EXPECT_EQ(ev::redis_address(ev::readable_configuration(velmora::constants::CONFIG_FILE())).port, 16380);

  // A configuration that cannot be read is none, and the defaults hold.
  std::ofstream(home / ".velmora" / "config.yaml") << "redis: [\n";
  // REDIS_PORT still holds "not-a-port" here, so neither the environment nor the file offers a
  // port and only the default is left.
  const ev::Configuration unreadable = ev::readable_configuration(velmora::constants::CONFIG_FILE());
  EXPECT_FALSE(unreadable.has_value());
  EXPECT_EQ(ev::redis_address(unreadable).port, 6379);
}

// The settings as workspaces and their agents read them: each one left out, empty or no port
// falls back to its default alone, and an environment variable overrides only its own half.
TEST(RedisAddress, EachSettingFallsBackToItsOwnDefault) {
  TempHome home;
  EnvGuard env;
  env.unset("REDIS_HOST");
  env.unset("REDIS_PORT");
  velmora::platform::fs::ensure_dir(home / ".velmora");
  struct Case {
    const char* config;
    const char* host;
    int port;
  };
  // A quoted '16381' is accepted as a number. 70000 lies above the highest port, 65535, and 0 is
  // no usable port, so both give 6379. A bad or missing port leaves a configured host in force.
  for (const Case& c :
       {Case{"redis:\n  host: cache.internal\n  port: '16381'\n", "cache.internal", 16381},
        Case{"redis:\n  host: ''\n  port: 70000\n", "localhost", 6379}, Case{"redis:\n  port: 0\n", "localhost", 6379},
        Case{"redis:\n  host: cache.internal\n", "cache.internal", 6379}, Case{"other: 1\n", "localhost", 6379}}) {
    SCOPED_TRACE(c.config);
    std::ofstream(home / ".velmora" / "config.yaml") << c.config;
    // Created after the file has been written, in each round anew. configured_redis and
    // redis_address reach the settings by different routes and have to agree on every case.
    const velmora::config::Config global;
    EXPECT_EQ(velmora::core::configured_redis(global).host, c.host);
    EXPECT_EQ(velmora::core::configured_redis(global).port, c.port);
    EXPECT_EQ(ev::redis_address(ev::readable_configuration(velmora::constants::CONFIG_FILE())).host, c.host);
    EXPECT_EQ(ev::redis_address(ev::readable_configuration(velmora::constants::CONFIG_FILE())).port, c.port);
  }
  env.set("REDIS_HOST", "127.0.0.1");
  std::ofstream(home / ".velmora" / "config.yaml") << "redis:\n  host: cache.internal\n  port: 16382\n";
  EXPECT_EQ(ev::redis_address(ev::readable_configuration(velmora::constants::CONFIG_FILE())).host, "127.0.0.1");
  EXPECT_EQ(ev::redis_address(ev::readable_configuration(velmora::constants::CONFIG_FILE())).port, 16382);
}

TEST(SharedEventSystem, IsOneObjectMadeFromTheEnvironmentAndTheModuleEmitUsesIt) {
  if (!RedisServer::available()) GTEST_SKIP() << "redis-server is not installed";
  RedisServer server;
  EnvGuard env;
  // Must be set before the first _get_event_system call: the shared object is made once from the
  // environment and then stays. A test in the same process that used it earlier would fix a
  // different address.
  env.set("REDIS_HOST", server.host());
  env.set("REDIS_PORT", std::to_string(server.port()));

  ev::EventSystem* shared = ev::_get_event_system();
  ASSERT_EQ(shared, ev::_get_event_system());
  ASSERT_TRUE(shared->redis_available());
  // Emitted through the module function but read back through the shared object, which shows that
  // both work on the same server.
  ev::emit("from the agent", Json{{"type", "status_change"}, {"workspace", "shared"}, {"agent", "main"}});
  auto recent = shared->get_recent("shared", 5);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0]["agent"], "main");
}

}  // namespace
