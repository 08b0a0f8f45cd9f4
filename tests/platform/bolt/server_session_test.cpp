#include <gtest/gtest.h>

#include <sys/socket.h>

#include <map>
#include <thread>

#include "platform/bolt/chunking.h"
#include "platform/bolt/server_session.h"

namespace velmora::platform::bolt {
namespace {

// Three rows for any query; "FAIL" fails. Records what it was asked to do.
class ThreeRows : public QueryBackend {
 public:
  class Cursor : public QueryCursor {
   public:
    const std::vector<std::string>& keys() const override { return keys_; }
    bool next(List& row) override {
      if (i_ == 3) return false;
      row = List{i_++};
      return true;
    }
    Map finish() override { return Map{{"type", "r"}}; }

   private:
    std::vector<std::string> keys_{"i"};
    int i_ = 0;
  };
  bool authenticate(const Map& token) override {
    const Value* c = token.find("credentials");
    return c && *c == Value("pw");
  }
  std::unique_ptr<QueryCursor> run(const std::string& q, Map, bool) override {
    if (q == "FAIL") throw ServerFailure("Neo.ClientError.Statement.SyntaxError", "bad");
    if (q == "FAULT") throw std::runtime_error("disk on fire");
    return std::make_unique<Cursor>();
  }
  void begin() override { log += "B"; }
  void commit() override { log += "C"; }
  void rollback() override { log += "R"; }
  void reset() noexcept override { log += "X"; }
  std::string log;
};

// A client end speaking raw messages to a ServerSession on the other end of a socket pair.
class Wire {
 public:
  explicit Wire(Version v = {5, 4}, ServerSettings settings = {}) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    client_ = std::make_unique<SocketStream>(fds[0]);
    server_ = std::make_unique<SocketStream>(fds[1]);
    thread_ = std::thread([this, settings] {
      ServerSession(*server_, backend, settings).serve();
      server_->shutdown();
    });
    reader_ = std::make_unique<MessageReader>(*client_);
    const VersionRange offer[] = {{v, 0}};
    client_->write_all(client_handshake(offer));
    char answer[4];
    reader_->read_raw(answer, 4);
    chosen = parse_server_choice(std::string_view(answer, 4), offer);
  }
  ~Wire() {
    client_->shutdown();
    thread_.join();
  }
  void send(const Message& m) {
    std::string out;
    append_message(out, m);
    client_->write_all(out);
  }
  void send_raw(std::string_view payload) {
    std::string out;
    append_chunked(out, payload);
    client_->write_all(out);
  }
  // The tags of the next n responses.
  std::string tags(int n) {
    std::string out, bytes;
    for (int i = 0; i < n; ++i) {
      if (!reader_->next(bytes)) return out + "EOF";
      last = decode(bytes);
      out += message_name(last.tag) + " ";
    }
    return out;
  }
  bool closed() {
    std::string bytes;
    return !reader_->next(bytes);
  }
  void login() {
    send(hello(Map{{"user_agent", "t"}}));
    send(logon(Map{{"scheme", "basic"}, {"principal", "neo4j"}, {"credentials", "pw"}}));
    EXPECT_EQ(tags(2), "SUCCESS SUCCESS ");
  }

  ThreeRows backend;
  std::optional<Version> chosen;
  Message last;

 private:
  std::unique_ptr<SocketStream> client_, server_;
  std::unique_ptr<MessageReader> reader_;
  std::thread thread_;
};

TEST(ServerSession, PullsInBatchesAndDiscardsTheRest) {
  Wire w;
  w.login();
  w.send(run("Q", {}));
  w.send(pull(2));
  EXPECT_EQ(w.tags(4), "SUCCESS RECORD RECORD SUCCESS ");
  EXPECT_EQ(w.last.map_field(0).at("has_more"), Value(true));
  w.send(discard(-1));
  EXPECT_EQ(w.tags(1), "SUCCESS ");
  EXPECT_FALSE(w.last.map_field(0).contains("has_more"));
  w.send(run("Q", {}));
  w.send(pull(3));  // exactly what is left: no has_more
  EXPECT_EQ(w.tags(5), "SUCCESS RECORD RECORD RECORD SUCCESS ");
  EXPECT_FALSE(w.last.map_field(0).contains("has_more"));
  EXPECT_EQ(w.last.map_field(0).at("type"), Value("r"));
}

TEST(ServerSession, AFailureIgnoresEverythingUntilReset) {
  Wire w;
  w.login();
  w.send(begin());
  w.send(run("FAIL", {}));
  w.send(pull());
  w.send(commit());
  w.send(reset());
  w.send(run("Q", {}));
  w.send(pull());
  EXPECT_EQ(w.tags(6), "SUCCESS FAILURE IGNORED IGNORED SUCCESS SUCCESS ");
  EXPECT_EQ(w.tags(4), "RECORD RECORD RECORD SUCCESS ");
  EXPECT_EQ(w.backend.log.find('C'), std::string::npos) << "the failed transaction is never committed";

  // A fault of the backend's own is the database's error, not the end of the connection.
  w.send(run("FAULT", {}));
  w.send(reset());
  w.send(run("Q", {}));
  w.send(discard());
  EXPECT_EQ(w.tags(4), "FAILURE SUCCESS SUCCESS SUCCESS ");
}

// A RUN whose parameters would take more memory than a transaction may hold fails with Neo4j's
// memory-limit error before they are read whole; the connection goes on after a RESET.
TEST(ServerSession, ARequestPastTheMemoryLimitFailsAndTheConnectionGoesOn) {
  ServerSettings settings;
  settings.max_decoded_bytes = size_t{1} << 20;
  Wire w({5, 4}, settings);
  w.login();
  w.send(run("Q", Map{{"l", List(100000, Value(7))}}));
  w.send(pull());
  EXPECT_EQ(w.tags(1), "FAILURE ");
  EXPECT_EQ(failure_of(w.last).code, "Neo.TransientError.General.MemoryPoolOutOfMemoryError");
  EXPECT_EQ(w.tags(1), "IGNORED ");
  w.send(reset());
  w.send(run("Q", Map{{"l", List(1000, Value(7))}}));
  w.send(pull());
  EXPECT_EQ(w.tags(6), "SUCCESS SUCCESS RECORD RECORD RECORD SUCCESS ");
}

TEST(ServerSession, RequestsOutOfPlaceAreRefused) {
  {
    Wire w;
    w.send(run("Q", {}));  // before HELLO
    EXPECT_EQ(w.tags(1), "FAILURE ");
    EXPECT_TRUE(w.closed());
  }
  {
    Wire w;
    w.send(hello(Map{{"user_agent", "t"}}));
    w.send(run("Q", {}));  // before LOGON
    EXPECT_EQ(w.tags(2), "SUCCESS FAILURE ");
    // RESET after that failure leaves the client where it was: not logged in.
    w.send(reset());
    w.send(run("Q", {}));
    EXPECT_EQ(w.tags(2), "SUCCESS FAILURE ");
    w.send(reset());
    w.send(logon(Map{{"scheme", "basic"}, {"principal", "neo4j"}, {"credentials", "pw"}}));
    w.send(run("Q", {}));
    EXPECT_EQ(w.tags(3), "SUCCESS SUCCESS SUCCESS ");
  }
  {
    Wire w;
    w.login();
    w.send(commit());  // no transaction
    EXPECT_EQ(w.tags(1), "FAILURE ");
    EXPECT_EQ(failure_of(w.last).code, "Neo.ClientError.Request.Invalid");
  }
  {
    Wire w;
    w.login();
    w.send_raw("\xB1\x10\xD0");  // RUN with a string cut short
    EXPECT_EQ(w.tags(1), "FAILURE ");
    EXPECT_TRUE(w.closed());
  }
}

TEST(ServerSession, LoginDependsOnTheVersion) {
  {
    Wire w({4, 4});
    ASSERT_EQ(w.chosen, (Version{4, 4}));
    w.send(hello(Map{{"scheme", "basic"}, {"principal", "neo4j"}, {"credentials", "pw"}, {"patch_bolt", List{"utc"}}}));
    EXPECT_EQ(w.tags(1), "SUCCESS ");
    EXPECT_EQ(w.last.map_field(0).at("patch_bolt"), Value(List{"utc"}));
  }
  {
    Wire w({5, 0});
    w.send(hello(Map{{"scheme", "basic"}, {"principal", "neo4j"}, {"credentials", "wrong"}}));
    EXPECT_EQ(w.tags(1), "FAILURE ");
    EXPECT_EQ(failure_of(w.last).code, "Neo.ClientError.Security.Unauthorized");
    EXPECT_TRUE(w.closed());
  }
  {
    Wire w({3, 0});
    EXPECT_EQ(w.chosen, std::nullopt);
  }
}

TEST(ServerSession, ATransactionOpenPastItsTimeOutIsRolledBack) {
  ServerSettings settings;
  settings.transaction_timeout = std::chrono::milliseconds(100);
  Wire w({5, 4}, settings);
  w.login();
  w.send(begin());
  w.send(run("Q", {}));
  w.send(pull());
  EXPECT_EQ(w.tags(6), "SUCCESS SUCCESS RECORD RECORD RECORD SUCCESS ");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Rolled back while the client was away: the backend was reset, and COMMIT hears why.
  EXPECT_EQ(w.backend.log, "BX");
  w.send(commit());
  EXPECT_EQ(w.tags(1), "FAILURE ");
  EXPECT_EQ(failure_of(w.last).code, "Neo.ClientError.Transaction.TransactionTimedOut");
  w.send(reset());
  // ROLLBACK of a timed-out transaction does what it asks.
  w.send(begin());
  EXPECT_EQ(w.tags(2), "SUCCESS SUCCESS ");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  w.send(rollback());
  w.send(run("Q", {}));
  EXPECT_EQ(w.tags(2), "SUCCESS SUCCESS ");
  EXPECT_EQ(w.backend.log.find('C'), std::string::npos);
}

// The addresses of each role in a ROUTE answer's table.
std::map<std::string, List> roles_of(const Map& rt) {
  std::map<std::string, List> roles;
  for (const Value& s : rt.at("servers").as_list())
    roles[s.as_map().at("role").as_string()] = s.as_map().at("addresses").as_list();
  return roles;
}

TEST(ServerSession, RouteAnswersAsOneServerThatRoutesReadsAndWrites) {
  ServerSettings settings;
  settings.advertised_address = "10.0.0.5:7687";
  settings.routing_ttl = std::chrono::seconds(120);
  Wire w({5, 4}, settings);
  w.login();
  struct Case {
    Map context;
    std::string database;
    const char* address;  // where the table says this server is
    const char* db;       // the database the table is for
  } cases[] = {
      {Map{{"address", "graph.example:7000"}}, "", "graph.example:7000", "neo4j"},
      {Map{}, "research", "10.0.0.5:7687", "research"},
  };
  for (const Case& c : cases) {
    w.send(route(c.context, c.database));
    ASSERT_EQ(w.tags(1), "SUCCESS ");
    const Map rt = w.last.map_field(0).at("rt").as_map();
    EXPECT_EQ(rt.at("ttl"), Value(120));
    EXPECT_EQ(rt.at("db"), Value(c.db));
    const auto roles = roles_of(rt);
    ASSERT_EQ(roles.size(), 3u);
    for (const char* role : {"ROUTE", "READ", "WRITE"}) EXPECT_EQ(roles.at(role), List{c.address}) << role;
  }
  // Inside a transaction ROUTE is out of place, as on Neo4j.
  w.send(begin());
  w.send(route(Map{}, ""));
  EXPECT_EQ(w.tags(2), "SUCCESS FAILURE ");
  EXPECT_EQ(failure_of(w.last).code, "Neo.ClientError.Request.Invalid");
}

}  // namespace
}  // namespace velmora::platform::bolt
