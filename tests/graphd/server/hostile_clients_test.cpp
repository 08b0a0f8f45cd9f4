// velmora-graphd against clients that try to take it down: statements built to exhaust the
// stack, connections that never log in or never end, oversized messages before login,
// abandoned transactions and password guessing. Each case checks that the server refuses with a
// clear error and keeps serving everyone else.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "graphd/server/login_throttle.h"
#include "graphd/server/peer_text.h"
#include "graphd_process.h"
#include "platform/bolt/chunking.h"
#include "platform/bolt/handshake.h"
#include "platform/bolt/message.h"
#include "platform/neo4j/driver.h"
#include "support/temp_home.h"

namespace velmora::graphd::test {
namespace {

namespace bolt = platform::bolt;
namespace neo = platform::neo4j;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "s3cret-pw";

// A Bolt client that speaks raw messages over loopback, for what a driver never sends.
class RawClient {
 public:
  explicit RawClient(int port) {
    stream_ = std::make_unique<bolt::SocketStream>(connect_loopback(port));
    reader_ = std::make_unique<bolt::MessageReader>(*stream_);
  }

  void handshake() {
    const bolt::VersionRange offer[] = {{{5, 4}, 0}};
    stream_->write_all(bolt::client_handshake(offer));
    char answer[4];
    reader_->read_raw(answer, 4);
  }
  void send(const bolt::Message& m) {
    std::string out;
    bolt::append_message(out, m);
    stream_->write_all(out);
  }
  void send_bytes(std::string_view bytes) { stream_->write_all(bytes); }
  // The next response; nullopt when the server closed the connection.
  std::optional<bolt::Message> receive() {
    std::string bytes;
    try {
      if (!reader_->next(bytes)) return std::nullopt;
    } catch (const bolt::ConnectionError&) {
      return std::nullopt;
    }
    return bolt::decode(bytes);
  }
  // The answer to LOGON, or to HELLO when that failed.
  bolt::Message hello_and_logon(const std::string& password) {
    try {
      handshake();
      send(bolt::hello(bolt::Map{{"user_agent", "hostile-test"}}));
      send(bolt::logon(bolt::Map{{"scheme", "basic"}, {"principal", "neo4j"}, {"credentials", password}}));
    } catch (const bolt::ConnectionError&) {
      return closed();
    }
    auto hello = receive();
    if (!hello || hello->tag != bolt::msg::kSuccess) return hello ? *hello : closed();
    auto logon = receive();
    return logon ? *logon : closed();
  }

 private:
  static bolt::Message closed() { return bolt::failure("closed", "the server closed the connection"); }

  std::unique_ptr<bolt::SocketStream> stream_;
  std::unique_ptr<bolt::MessageReader> reader_;
};

std::string code_of(const bolt::Message& m) { return m.tag == bolt::msg::kFailure ? bolt::failure_of(m).code : ""; }

// Threads of a running process, from /proc.
std::size_t threads_of(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) ++n;
  return n;
}

// Waits up to `limit` for pred to hold.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

std::string repeated(const std::string& first, const std::string& next, int times) {
  std::string out = first;
  out.reserve(first.size() + next.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += next;
  return out;
}

class HostileClients : public ::testing::Test {
 protected:
  velmora::test::TempHome home;
  fs::path data = home / "db";

  std::unique_ptr<GraphdProcess> start(std::vector<std::string> args, int max_open_files = 0) {
    return std::make_unique<GraphdProcess>(data, kPassword, GraphdOptions{std::move(args), max_open_files});
  }
  // A server with small limits of its own and an address space of 2 GiB: a statement it fails
  // to bound ends there instead of taking the machine's memory.
  std::unique_ptr<GraphdProcess> start_bounded() {
    GraphdOptions options{{"--transaction-memory-max", "64m", "--transaction-timeout", "2"}};
    options.max_address_space_mib = 2048;
    return std::make_unique<GraphdProcess>(data, kPassword, options);
  }
  // `io_timeout`: a server that never answers fails the test instead of hanging it.
  static neo::Driver driver_for(const GraphdProcess& server, const std::string& password = kPassword,
                                std::chrono::milliseconds io_timeout = 0ms) {
    neo::DriverConfig config;
    config.connect_timeout = 10s;
    config.io_timeout = io_timeout;
    return neo::Driver(server.uri(), neo::basic_auth("neo4j", password), config);
  }
};

TEST_F(HostileClients, DeepStatementsFailAndTheServerStaysUp) {
  auto server = start({});
  neo::Driver driver = driver_for(*server);
  neo::Session s = driver.session();
  const std::string nested_list = "reduce(acc = [], i IN range(1, 20000) | [acc])";
  const std::string nested_map = "reduce(acc = {}, i IN range(1, 20000) | {a: acc})";
  struct Case {
    std::string what, query, code;
  };
  const std::vector<Case> deep = {
      {"+ chain", "RETURN " + repeated("1", " + 1", 50000), "Neo.ClientError.Statement.SyntaxError"},
      {"AND chain", "RETURN " + repeated("true", " AND true", 100000), "Neo.ClientError.Statement.SyntaxError"},
      {"OR chain", "RETURN " + repeated("false", " OR false", 100000), "Neo.ClientError.Statement.SyntaxError"},
      {"< chain", "RETURN " + repeated("0", " < 1", 100000), "Neo.ClientError.Statement.SyntaxError"},
      {"* chain", "RETURN " + repeated("1", " * 1", 100000), "Neo.ClientError.Statement.SyntaxError"},
      {"^ chain", "RETURN " + repeated("1", " ^ 1", 100000), "Neo.ClientError.Statement.SyntaxError"},
      {"string + chain", "RETURN " + repeated("'a'", " + 'a'", 100000), "Neo.ClientError.Statement.SyntaxError"},
      {".a chain", "WITH {a: 1} AS m RETURN m" + repeated("", ".a", 100000), "Neo.ClientError.Statement.SyntaxError"},
      {"[0] chain", "RETURN [0]" + repeated("", "[0]", 100000), "Neo.ClientError.Statement.SyntaxError"},
      {"nested list returned", "RETURN " + nested_list + " AS x", "Neo.ClientError.Statement.ArgumentError"},
      {"nested list compared", "WITH " + nested_list + " AS x RETURN x = x", "Neo.ClientError.Statement.ArgumentError"},
      {"nested map returned", "RETURN " + nested_map + " AS x", "Neo.ClientError.Statement.ArgumentError"},
  };
  for (const Case& c : deep) {
    try {
      s.run(c.query).consume();
      ADD_FAILURE() << c.what << " ran";
    } catch (const neo::ClientError& e) {
      EXPECT_EQ(e.code(), c.code) << c.what << ": " << e.what();
    }
    // The same connection goes on; the server did not die.
    EXPECT_EQ(s.run("RETURN 1 AS one").single()->get("one").as_int(), 1) << c.what;
  }
  // A parameter deeper than the engine holds, though not deeper than Bolt carries.
  neo::Value deep_parameter = 1;
  for (int i = 0; i < 505; ++i) deep_parameter = neo::List{deep_parameter};
  try {
    s.run("RETURN $p AS p", neo::Map{{"p", deep_parameter}}).consume();
    ADD_FAILURE() << "a parameter nested 505 deep was taken";
  } catch (const neo::ClientError& e) {
    EXPECT_EQ(e.code(), "Neo.ClientError.Statement.ArgumentError") << e.what();
  }

  // Just inside the limits everything still works: long chains, and values as deep as a peer
  // can read them, returned and compared.
  EXPECT_EQ(s.run("RETURN " + repeated("1", " + 1", 990) + " AS n").single()->get("n").as_int(), 991);
  EXPECT_TRUE(s.run("RETURN " + repeated("true", " AND true", 990) + " AS b").single()->get("b").as_bool());
  EXPECT_EQ(s.run("RETURN " + repeated("'a'", " + 'a'", 990) + " AS t").single()->get("t").as_string().size(), 991u);
  EXPECT_EQ(s.run("WITH reduce(acc = 7, i IN range(1, 400) | [acc]) AS x RETURN x" + repeated("", "[0]", 400) + " AS v")
                .single()
                ->get("v")
                .as_int(),
            7);
  auto rec = s.run("WITH reduce(acc = 0, i IN range(1, 500) | [acc]) AS x RETURN x, x = x AS same").single();
  ASSERT_TRUE(rec);
  EXPECT_TRUE((*rec)["same"].as_bool());
  int depth = 0;
  for (const neo::Value* v = &(*rec)["x"]; v->is<neo::List>(); v = &v->as_list().front()) ++depth;
  EXPECT_EQ(depth, 500);
}

TEST_F(HostileClients, TheDescriptorLimitDoesNotWedgeTheServer) {
  // 64 descriptors, far fewer than the default cap on connections needs: the server lowers the
  // cap to what its descriptors hold and keeps some for its own files, so clients cannot take
  // them all.
  auto server = start({}, 64);
  EXPECT_NE(server->log_text().find("the descriptor limit (ulimit -n) holds 16 connections, not 400"),
            std::string::npos)
      << server->log_text();
  neo::Driver driver = driver_for(*server);
  neo::Session writer = driver.session();
  writer.run("RETURN 1").consume();
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 100; ++i) silent.push_back(std::make_unique<RawClient>(server->port()));
  std::this_thread::sleep_for(300ms);
  // The store is still written while silent clients crowd the server.
  writer.run("CREATE (:Crowded {n: 1})").consume();
  // Once they go, the server serves newcomers again.
  silent.clear();
  const auto t0 = Clock::now();
  EXPECT_TRUE(
      eventually([&] { return RawClient(server->port()).hello_and_logon(kPassword).tag == bolt::msg::kSuccess; }));
  EXPECT_LT(Clock::now() - t0, 10s);
  EXPECT_EQ(writer.run("MATCH (c:Crowded) RETURN count(c) AS n").single()->get("n").as_int(), 1);
}

TEST_F(HostileClients, ConnectionsThatNeverLogInAreClosed) {
  auto server = start({"--auth-timeout", "1"});
  const std::size_t threads_before = threads_of(server->pid());
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 50; ++i) silent.push_back(std::make_unique<RawClient>(server->port()));
  // One sends half a handshake, one a handshake and then nothing: neither may hold on.
  silent[0]->send_bytes(std::string_view("\x60\x60\xB0\x17\x00", 5));
  silent[1]->handshake();
  const auto t0 = Clock::now();
  for (auto& c : silent) EXPECT_FALSE(c->receive());  // closed by the server, not by the read's time-out
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_TRUE(eventually([&] { return threads_of(server->pid()) <= threads_before; }))
      << threads_of(server->pid()) << " threads, " << threads_before << " before";
  // Logged-in connections are not timed out.
  neo::Driver driver = driver_for(*server);
  neo::Session s = driver.session();
  s.run("RETURN 1").consume();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(s.run("RETURN 2 AS two").single()->get("two").as_int(), 2);
}

TEST_F(HostileClients, ConnectionsOverTheCapAreRefusedClearly) {
  auto server = start({"--max-connections", "3"});
  // (The start-up probe's connection may take a moment to end.)
  std::vector<std::unique_ptr<RawClient>> served;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(eventually([&] {
      auto c = std::make_unique<RawClient>(server->port());
      if (c->hello_and_logon(kPassword).tag != bolt::msg::kSuccess) return false;
      served.push_back(std::move(c));
      return true;
    }));
  RawClient extra(server->port());
  const auto t0 = Clock::now();
  extra.handshake();
  extra.send(bolt::hello(bolt::Map{{"user_agent", "hostile-test"}}));
  auto answer = extra.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(code_of(*answer), "Neo.TransientError.Request.NoThreadsAvailable");
  EXPECT_NE(bolt::failure_of(*answer).message.find('3'), std::string::npos) << bolt::failure_of(*answer).message;
  EXPECT_FALSE(extra.receive());
  EXPECT_LT(Clock::now() - t0, 2s);

  // A place that frees up is given to the next client.
  served.pop_back();
  EXPECT_TRUE(
      eventually([&] { return RawClient(server->port()).hello_and_logon(kPassword).tag == bolt::msg::kSuccess; }));
}

TEST_F(HostileClients, OnlySmallMessagesBeforeLogin) {
  auto server = start({});
  // Chunks of 64 KB that never end their message: refused at the first one.
  RawClient flood(server->port());
  flood.handshake();
  const std::string chunk = "\xFF\xFF" + std::string(0xFFFF, 'x');
  try {
    for (int i = 0; i < 8; ++i) flood.send_bytes(chunk);
  } catch (const bolt::ConnectionError&) {
    // The server may close before all of it is written.
  }
  auto answer = flood.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(code_of(*answer), "Neo.ClientError.Request.Invalid");
  EXPECT_NE(bolt::failure_of(*answer).message.find("before login"), std::string::npos);
  EXPECT_FALSE(flood.receive());

  // A HELLO bigger than the limit is refused; after login large messages are fine.
  RawClient big(server->port());
  big.handshake();
  big.send(bolt::hello(bolt::Map{{"user_agent", std::string(20000, 'u')}}));
  answer = big.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(code_of(*answer), "Neo.ClientError.Request.Invalid");
  neo::Driver driver = driver_for(*server);
  const std::string text(1 << 20, 't');
  EXPECT_EQ(driver.session().run("RETURN size($t) AS n", neo::Map{{"t", text}}).single()->get("n").as_int(), 1 << 20);
}

TEST_F(HostileClients, AnAbandonedTransactionIsRolledBack) {
  auto server = start({"--transaction-timeout", "1"});
  neo::Driver abandoning = driver_for(*server), other = driver_for(*server);
  neo::Session idle = abandoning.session();
  neo::Transaction tx = idle.begin_transaction();
  tx.run("CREATE (:Abandoned)").consume();
  // Another writer gets through once the abandoned transaction is rolled back.
  const auto t0 = Clock::now();
  other.session().run("CREATE (:Other)").consume();
  EXPECT_LT(Clock::now() - t0, 5s);
  std::this_thread::sleep_for(1200ms);
  try {
    tx.commit();
    ADD_FAILURE() << "a timed-out transaction committed";
  } catch (const neo::ClientError& e) {
    EXPECT_EQ(e.code(), "Neo.ClientError.Transaction.TransactionTimedOut") << e.what();
  }
  neo::Session check = other.session();
  EXPECT_EQ(check.run("MATCH (n:Abandoned) RETURN count(n) AS c").single()->get("c").as_int(), 0);
  EXPECT_EQ(check.run("MATCH (n:Other) RETURN count(n) AS c").single()->get("c").as_int(), 1);
  // The connection that timed out serves its next transaction.
  neo::Transaction again = idle.begin_transaction();
  again.run("CREATE (:Abandoned)").consume();
  again.commit();
  EXPECT_EQ(check.run("MATCH (n:Abandoned) RETURN count(n) AS c").single()->get("c").as_int(), 1);
}

// A statement that would run for minutes if nothing stopped it; it holds the graph while it
// runs, as it writes.
constexpr const char* kRunawayWrite =
    "UNWIND range(1, 20000) AS x UNWIND range(1, 20000) AS y WITH x, y WHERE y < 0 CREATE (:Never)";
constexpr const char* kRunawayRead = "UNWIND range(1, 20000) AS x UNWIND range(1, 20000) AS y RETURN count(*)";

// The code a statement fails with ("" when it succeeds, none when the connection was lost), and
// how long it took.
std::pair<std::string, Clock::duration> outcome_of(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  try {
    f();
  } catch (const neo::DriverError& e) {
    return {e.code(), Clock::now() - t0};
  }
  return {"", Clock::now() - t0};
}

// A list of shared sub-lists: cheap to build, 2^40 elements to any walk over it.
const std::string kSharedList = "WITH reduce(l = [1], i IN range(1, 40) | [l, l]) AS l ";
// A string of 32 MiB, built in 25 steps.
const std::string kLongText = "WITH reduce(s = 'x', i IN range(1, 25) | s + s) AS s ";

constexpr const char* kTimedOut = "Neo.ClientError.Transaction.TransactionTimedOut";
constexpr const char* kMemoryError = "Neo.TransientError.General.MemoryPoolOutOfMemoryError";

// Work on values, not rows: sending, comparing, hashing, storing and string functions, each
// of which would run for hours or take the host's memory if nothing bounded it.
struct ValueRunaway {
  const char* what;
  std::string query;
  const char* code;
};
const ValueRunaway kValueRunaways[] = {
    {"sending a value of shared sub-lists", "RETURN reduce(l = [1], i IN range(1, 40) | [l, l]) AS l", kMemoryError},
    {"sending it inside a map", kSharedList + "RETURN {a: [l]} AS m", kMemoryError},
    {"comparing it with =", kSharedList + "RETURN l = l AS same", kTimedOut},
    {"looking for it with IN", kSharedList + "RETURN l IN [0, l] AS found", kTimedOut},
    {"ordering by it", kSharedList + "UNWIND [l, l] AS x WITH x ORDER BY x RETURN count(*)", kTimedOut},
    {"DISTINCT over it", kSharedList + "UNWIND [l, l] AS x WITH DISTINCT x RETURN count(*)", kTimedOut},
    {"grouping by it", kSharedList + "UNWIND [l, l] AS x WITH x, count(*) AS c RETURN sum(c)", kTimedOut},
    {"a write that compares it", kSharedList + "WHERE l = l CREATE (:Never)", kTimedOut},
    {"storing one list on many nodes", "WITH range(1, 10000) AS l FOREACH (i IN range(1, 2000) | CREATE (:Big {p: l}))",
     kMemoryError},
    {"reversing a long string each step", kLongText + "RETURN size(reduce(t = s, i IN range(1, 1000000) | reverse(t)))",
     kTimedOut},
    {"concatenating a long string each step", kLongText + "RETURN size(reduce(t = s, i IN range(1, 1000000) | t + ''))",
     kTimedOut},
};

TEST_F(HostileClients, WorkOnValuesStaysWithinTheTransactionLimits) {
  auto server = start_bounded();
  neo::Driver driver = driver_for(*server, kPassword, 30s);
  for (const ValueRunaway& r : kValueRunaways) {
    SCOPED_TRACE(r.what);
    neo::Session s = driver.session();
    auto [code, took] = outcome_of([&] { s.run(r.query).consume(); });
    EXPECT_EQ(code, r.code);
    // Two seconds and what a loaded machine adds; left alone, each would run for hours.
    EXPECT_LT(took, 10s);
  }
  // Nothing of the failed writes stayed, and the server serves on.
  neo::Session after = driver.session();
  EXPECT_EQ(after.run("MATCH (n) RETURN count(n) AS c").single()->get("c").as_int(), 0);
  EXPECT_TRUE(platform::process::pid_alive(server->pid()));
}

TEST_F(HostileClients, RunawayStatementsEndAtTheTransactionTimeout) {
  auto server = start({"--transaction-timeout", "1"});
  neo::Driver driver = driver_for(*server);
  for (const char* query : {kRunawayRead, kRunawayWrite}) {
    SCOPED_TRACE(query);
    neo::Session s = driver.session();
    auto [code, took] = outcome_of([&] { s.run(query).consume(); });
    EXPECT_EQ(code, "Neo.ClientError.Transaction.TransactionTimedOut");
    EXPECT_LT(took, 5s);
    std::tie(code, took) = outcome_of([&] {
      neo::Transaction tx = s.begin_transaction();
      tx.run("CREATE (:RolledBack)").consume();
      tx.run(query).consume();
    });
    EXPECT_EQ(code, "Neo.ClientError.Transaction.TransactionTimedOut");
    EXPECT_LT(took, 5s);
  }
  neo::Session after = driver.session();
  EXPECT_EQ(after.run("MATCH (n:RolledBack) RETURN count(n) AS c").single()->get("c").as_int(), 0);
}

// A write that compares a list of shared sub-lists: it holds the write lock while it runs.
const std::string kRunawayValueWrite = kSharedList + "WHERE l = l CREATE (:Never)";

TEST_F(HostileClients, AStatementStopsOnceItsClientHasGone) {
  auto server = start({});
  neo::Driver driver = driver_for(*server, kPassword, 20s);
  for (const std::string& query : {std::string(kRunawayWrite), kRunawayValueWrite}) {
    SCOPED_TRACE(query);
    {
      RawClient leaving(server->port());
      ASSERT_EQ(leaving.hello_and_logon(kPassword).tag, bolt::msg::kSuccess);
      leaving.send(bolt::run(query, {}));
      leaving.send(bolt::pull());
      std::this_thread::sleep_for(300ms);
    }
    // The write held the graph and the write lock; readers and writers get them back soon
    // (they would wait out their lock time of ten seconds, then fail, while it ran on).
    neo::Session s = driver.session();
    for (const char* next : {"MATCH (n) RETURN count(n) AS c", "CREATE (:After)"}) {
      auto [code, took] = outcome_of([&] { s.run(next).consume(); });
      EXPECT_EQ(code, "") << next;
      EXPECT_LT(took, 3s) << next;
    }
  }
}

TEST_F(HostileClients, SigtermEndsRunningStatementsAndKeepsCommittedWork) {
  auto server = start({});
  neo::Driver driver = driver_for(*server, kPassword, 20s);
  driver.session().run("CREATE (:Kept)").consume();
  std::vector<std::thread> runaways;
  for (const std::string& query :
       {std::string(kRunawayRead), kRunawayValueWrite, kSharedList + "RETURN l IN [l] AS found"})
    runaways.emplace_back([&driver, query] { outcome_of([&] { driver.session().run(query).consume(); }); });
  std::this_thread::sleep_for(300ms);
  const auto t0 = Clock::now();
  EXPECT_TRUE(server->stop());  // false: it had to be killed
  EXPECT_LT(Clock::now() - t0, 3s);
  for (std::thread& t : runaways) t.join();
  auto restarted = start({});
  EXPECT_EQ(driver_for(*restarted).session().run("MATCH (n:Kept) RETURN count(n) AS c").single()->get("c").as_int(), 1);
}

TEST_F(HostileClients, SilentConnectionsLeaveRoomForClientsThatLogIn) {
  auto server = start({});
  neo::Driver early = driver_for(*server);
  neo::Session before = early.session();
  before.run("RETURN 1").consume();
  // As many silent sockets as the server has places.
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 400; ++i) silent.push_back(std::make_unique<RawClient>(server->port()));
  std::this_thread::sleep_for(1200ms);  // past the grace a connection has to log in
  const auto t0 = Clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(RawClient(server->port()).hello_and_logon(kPassword).tag, bolt::msg::kSuccess);
  EXPECT_EQ(driver_for(*server).session().run("RETURN 2 AS two").single()->get("two").as_int(), 2);
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_EQ(before.run("RETURN 3 AS three").single()->get("three").as_int(), 3);
}

// Every local client reaches the server from 127.0.0.1: wrong passwords from one process must
// not lock another out. The guesser's own answers wait; the right password is never refused.
TEST_F(HostileClients, WrongPasswordsSlowTheGuesserAndNeverRefuseTheRightOne) {
  auto server = start({});
  std::vector<std::string> codes;
  std::vector<Clock::duration> took;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    codes.push_back(code_of(RawClient(server->port()).hello_and_logon("guess")));
    took.push_back(Clock::now() - t0);
  }
  const std::vector<std::string> expected = {
      "Neo.ClientError.Security.Unauthorized", "Neo.ClientError.Security.Unauthorized",
      "Neo.ClientError.Security.Unauthorized", "Neo.ClientError.Security.AuthenticationRateLimit",
      "Neo.ClientError.Security.AuthenticationRateLimit"};
  EXPECT_EQ(codes, expected);
  EXPECT_GE(took[3], 450ms);
  EXPECT_GE(took[4], 950ms);

  // A guesser on four connections at once goes on while the right password logs in, at once,
  // every time.
  std::atomic<bool> done{false};
  std::atomic<int> guesses{0};
  std::vector<std::thread> guessers;
  for (int i = 0; i < 4; ++i)
    guessers.emplace_back([&] {
      for (int n = 0; n < 100 && !done; ++n) {
        RawClient(server->port()).hello_and_logon("guess");
        ++guesses;
      }
    });
  for (int i = 0; i < 10; ++i) {
    const auto t0 = Clock::now();
    EXPECT_EQ(RawClient(server->port()).hello_and_logon(kPassword).tag, bolt::msg::kSuccess) << i;
    EXPECT_LT(Clock::now() - t0, 1s) << i;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(driver_for(*server).session().run("RETURN 1 AS one").single()->get("one").as_int(), 1);
  done = true;
  for (auto& g : guessers) g.join();
  // Over about a second of guessing, each answer held longer than the one before.
  EXPECT_LT(guesses.load(), 20);
}

// A crowd that replaces each silent socket before it has been open a second never lets one reach
// the grace after which it would be cut: clients that log in wait for a place instead of being
// refused, and get one as the crowd's sockets come and go.
TEST_F(HostileClients, AChurningCrowdOfSilentConnectionsLocksNoLoginOut) {
  auto server = start({"--max-connections", "40"});
  std::atomic<bool> done{false};
  std::thread crowd([&] {
    std::deque<std::pair<Clock::time_point, std::unique_ptr<RawClient>>> held;
    for (const auto end = Clock::now() + 60s; !done && Clock::now() < end;) {
      while (held.size() < 20) held.emplace_back(Clock::now(), std::make_unique<RawClient>(server->port()));
      if (Clock::now() - held.front().first > 600ms) held.pop_front();
      std::this_thread::sleep_for(5ms);
    }
  });
  std::this_thread::sleep_for(1500ms);  // the crowd holds every place for logging in
  std::atomic<int> logged_in{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        if (RawClient(server->port()).hello_and_logon(kPassword).tag == bolt::msg::kSuccess) ++logged_in;
    });
  for (auto& c : clients) c.join();
  done = true;
  crowd.join();
  EXPECT_EQ(logged_in.load(), 40);
}

// Crowds that take the places of those logging in, each for a few seconds: processes guessing
// wrong passwords on the same address, and connections that send their handshake and half a
// login and come again. The right password logs in every time while they go on.
TEST_F(HostileClients, NoCrowdTakesTheLoginsFromTheRightPassword) {
  struct Crowd {
    const char* name;
    int size;
    std::function<void(RawClient&)> visit;  // what one member does with its connection
  };
  const std::vector<Crowd> crowds = {
      {"guessers", 100, [](RawClient& c) { c.hello_and_logon("guess"); }},
      {"half logins", 150,
       [](RawClient& c) {
         c.handshake();
         std::string hello;
         bolt::append_message(hello, bolt::hello(bolt::Map{{"user_agent", "crowd"}}));
         c.send_bytes(std::string_view(hello).substr(0, hello.size() / 2));
         std::this_thread::sleep_for(800ms);
       }},
  };
  for (const Crowd& crowd : crowds) {
    SCOPED_TRACE(crowd.name);
    auto server = start({});
    std::atomic<bool> done{false};
    std::vector<std::thread> members;
    for (int i = 0; i < crowd.size; ++i)
      members.emplace_back([&] {
        for (const auto end = Clock::now() + 20s; !done && Clock::now() < end;) {
          try {
            RawClient member(server->port());
            crowd.visit(member);
          } catch (const std::exception&) {  // cut by the server: come again
          }
        }
      });
    std::this_thread::sleep_for(1500ms);  // the crowd holds every place it can
    int logged_in = 0;
    for (int i = 0; i < 10; ++i) {
      const auto t0 = Clock::now();
      logged_in += RawClient(server->port()).hello_and_logon(kPassword).tag == bolt::msg::kSuccess;
      EXPECT_LT(Clock::now() - t0, 1s) << i;
      std::this_thread::sleep_for(100ms);
    }
    done = true;
    for (auto& m : members) m.join();
    EXPECT_EQ(logged_in, 10);
  }
}

TEST_F(HostileClients, ListeningBeyondLoopbackWarnsThatThereIsNoTls) {
  {
    auto server = start({});
    EXPECT_EQ(server->stderr_text().find("TLS"), std::string::npos) << server->stderr_text();
  }
  auto server = start({"--listen", "0.0.0.0"});
  const std::string err = server->stderr_text();
  EXPECT_NE(err.find("Warning: listening on 0.0.0.0"), std::string::npos) << err;
  EXPECT_NE(err.find("without TLS"), std::string::npos) << err;
}

// What a client sends before it has logged in reaches the log only as escaped text on its line.
TEST_F(HostileClients, WhatAClientSendsCannotForgeOrColourTheLog) {
  auto server = start({});
  const std::string forged = "x'\n[2026-01-01 00:00:00.000] [graphd] [info] stopped\x1b[2J\xe2\x80\xae";
  RawClient client(server->port());
  client.handshake();
  client.send(bolt::hello(bolt::Map{{"user_agent", "hostile-test"}}));
  client.send(bolt::logon(bolt::Map{{"scheme", "basic"}, {"principal", forged}, {"credentials", "guess"}}));
  ASSERT_TRUE(client.receive());
  ASSERT_TRUE(eventually([&] { return server->log_text().find("authentication failed") != std::string::npos; }));
  const std::string log = server->log_text();
  EXPECT_NE(log.find("for user 'x'\\n[2026-01-01 00:00:00.000] [graphd] [info] stopped\\x1b[2J\\u202e'\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find("\n[2026-01-01"), std::string::npos);
}

TEST(PeerText, WritesWhatCouldActOnAReaderAsEscapes) {
  const std::string long_name(600, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain name, ünïcode", "plain name, ünïcode"},
      {"line\r\nbreak\ttab", "line\\r\\nbreak\\ttab"},
      {"\x1b[31mred\x07\x7f", "\\x1b[31mred\\x07\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"c1 \xc2\x9b", "c1 \\u009b"},
      {"bidi \xe2\x80\xae \xe2\x81\xa6 sep \xe2\x80\xa8", "bidi \\u202e \\u2066 sep \\u2028"},
      {"not utf-8 \xff\xc3", "not utf-8 \\xff\\xc3"},
      {std::string("nul \0 byte", 10), "nul \\x00 byte"},
      {long_name, std::string(512, 'a') + "... (600 bytes, cut)"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(server::peer_text(in), out) << in;
}

TEST(LoginThrottle, HoldsEachFurtherFailureInARowLongerUpToALimit) {
  server::LoginThrottle throttle({3, 500ms, 5000ms});
  const auto t = server::LoginThrottle::Clock::now();
  std::vector<std::chrono::milliseconds> waits;
  for (int i = 0; i < 9; ++i) waits.push_back(throttle.failed("10.0.0.1", t));
  const std::vector<std::chrono::milliseconds> expected = {0ms,    0ms,    0ms,    500ms, 1000ms,
                                                           2000ms, 4000ms, 5000ms, 5000ms};
  EXPECT_EQ(waits, expected);
  EXPECT_EQ(throttle.failed("10.0.0.2", t), 0ms);  // per address
  // A guesser that waited for its answer and tries again goes on where it was; failures are
  // forgotten once the longest wait has passed after the last answer.
  EXPECT_EQ(throttle.failed("10.0.0.1", t + 5s), 5000ms);
  EXPECT_EQ(throttle.failed("10.0.0.1", t + 16s), 0ms);
}

}  // namespace
}  // namespace velmora::graphd::test
