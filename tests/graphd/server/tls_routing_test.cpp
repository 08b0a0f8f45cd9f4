// velmora-graphd reached as a deployment elsewhere is: over TLS with a certificate made here, and
// through neo4j:// routing tables.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "graphd_process.h"
#include "platform/neo4j/driver.h"
#include "platform/bolt/tls_stream.h"
#include "platform/neo4j/routing.h"
#include "platform/process.h"
#include "support/env_guard.h"
#include "support/temp_home.h"
#include "support/velmora_cli.h"

namespace velmora::graphd::test {
namespace {

namespace neo = platform::neo4j;
namespace fs = std::filesystem;

constexpr const char* kPassword = "tls-pw";

// A self-signed certificate for the name "localhost" only (no IP address in it).
void make_certificate(const fs::path& cert, const fs::path& key) {
  platform::process::ProcessSpec spec;
  spec.argv = {"openssl", "req",        "-x509", "-newkey",       "rsa:2048", "-nodes",
               "-days",   "2",          "-subj", "/CN=localhost", "-addext",  "subjectAltName=DNS:localhost",
               "-keyout", key.string(), "-out",  cert.string()};
  spec.timeout = std::chrono::milliseconds(60000);
  const auto r = platform::process::run(spec);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// The outcome of one query: "ok", or the error's type and message.
std::string outcome(const std::string& uri) {
  try {
    neo::Driver d(uri, neo::basic_auth("neo4j", kPassword));
    const auto rec = d.session().run("RETURN 41 + 1 AS x").single();
    return rec && rec->get("x") == neo::Value(42) ? "ok" : "wrong answer";
  } catch (const neo::DriverError& e) {
    return std::string(e.type_name()) + ": " + e.what();
  }
}

class GraphdTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_certificate(cert, key);
    GraphdOptions o;
    o.serve_args = {"--tls-cert", cert.string(), "--tls-key", key.string(), "--auth-timeout", "1"};
    o.scheme = "bolt+ssc";
    server = std::make_unique<GraphdProcess>(home / "db", kPassword, o);
  }
  std::string at(const std::string& scheme, const std::string& host) const {
    return scheme + "://" + host + ":" + std::to_string(server->port());
  }

  velmora::test::TempHome home;
  fs::path cert = home / "cert.pem", key = home / "key.pem";
  std::unique_ptr<GraphdProcess> server;
};

TEST_F(GraphdTlsTest, EachSchemeConnectsOrSaysWhyNot) {
  struct Case {
    const char* scheme;
    const char* host;
    bool trust_certificate;  // the certificate is in the trust store that +s consults
    const char* expected;    // "ok", or the start of the error's type and a part of its message
    const char* detail;
  } cases[] = {
      {"bolt+ssc", "127.0.0.1", false, "ok", ""},
      {"neo4j+ssc", "localhost", false, "ok", ""},
      {"bolt+s", "localhost", false, "SecurityError", "self-signed certificate"},
      {"neo4j+s", "localhost", false, "SecurityError", "self-signed certificate"},
      {"bolt+s", "localhost", true, "ok", ""},
      {"neo4j+s", "localhost", true, "ok", ""},
      // Trusted, but not issued for the address connected to.
      {"bolt+s", "127.0.0.1", true, "SecurityError", "IP address mismatch"},
      // A plain client gets no answer from a TLS port, and nothing falls back to plain text.
      {"bolt", "127.0.0.1", false, "ServiceUnavailable", ""},
  };
  for (const Case& c : cases) {
    velmora::test::EnvGuard trust;
    // OpenSSL's system trust store takes its file from SSL_CERT_FILE when that is set.
    if (c.trust_certificate) trust.set("SSL_CERT_FILE", cert.string());
    const std::string uri = at(c.scheme, c.host);
    const std::string got = outcome(uri);
    EXPECT_EQ(got.rfind(c.expected, 0), 0u) << uri << ": " << got;
    EXPECT_NE(got.find(c.detail), std::string::npos) << uri << ": " << got;
  }
  EXPECT_NE(outcome(at("bolt+s", "localhost")).find("Failed to establish an encrypted connection to localhost:"),
            std::string::npos);
}

TEST_F(GraphdTlsTest, WritesAndReadsGoThroughRoutingOverTls) {
  neo::Driver d(at("neo4j+ssc", "localhost"), neo::basic_auth("neo4j", kPassword));
  EXPECT_TRUE(d.routing());
  EXPECT_TRUE(d.encrypted());
  d.session({std::nullopt, neo::AccessMode::kWrite}).run("CREATE (:Tls {n: 1}), (:Tls {n: 2})").consume();
  auto rec = d.session({std::nullopt, neo::AccessMode::kRead}).run("MATCH (t:Tls) RETURN sum(t.n) AS s").single();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->get("s"), neo::Value(3));
}

TEST_F(GraphdTlsTest, AnExternalWorkspaceRunsItsQueriesThere) {
  const auto created = velmora::test::velmora_run(
      {"init", "elsewhere", "--db-type", "external", "--db-uri", at("neo4j+ssc", "localhost")}, "neo4j\nenvironment\n");
  ASSERT_EQ(created.status, 0) << created.err;
  // A query goes through the workspace's agent, which must offer queries.
  std::ofstream(home / ".velmora" / "workspaces" / "elsewhere" / "agent" / "agent.yaml")
      << "type: researcher\ninterfaces: [IQueryable]\n";
  velmora::test::EnvGuard password("NEO4J_PASSWORD", kPassword);
  const auto q = velmora::test::velmora_run({"db", "query", "RETURN 6 * 7 AS answer", "--ws", "elsewhere"});
  EXPECT_EQ(q.status, 0) << q.err;
  EXPECT_NE(q.out.find("\"answer\": 42"), std::string::npos) << q.out << q.err;
}

TEST_F(GraphdTlsTest, SilentClientsAreCutOffBeforeAndAfterTheHandshake) {
  namespace bolt = platform::bolt;
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  bolt::SocketStream no_tls(connect_loopback(server->port()));
  bolt::SocketStream tls_then_nothing(connect_loopback(server->port()));
  auto tls = bolt::TlsStream::connect(tls_then_nothing, *bolt::TlsContext::client(bolt::TlsTrust::kAnyCertificate),
                                      "localhost", Clock::now() + std::chrono::seconds(10));
  char byte;
  EXPECT_EQ(no_tls.read_some(&byte, 1), 0u);
  EXPECT_EQ(tls->read_some(&byte, 1), 0u);
  // Closed by the server's login time-out, not by the reads giving up.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
}

TEST(GraphdTlsSettings, ACertificateNeedsItsKeyAndBadFilesAreNamed) {
  velmora::test::TempHome home;
  const fs::path cert = home / "cert.pem", key = home / "key.pem", other_cert = home / "other.pem",
                 other_key = home / "other-key.pem", junk = home / "junk.pem";
  make_certificate(cert, key);
  make_certificate(other_cert, other_key);
  std::ofstream(junk) << "not a certificate\n";
  struct Case {
    std::vector<std::string> tls_args;
    int status;  // -1: a usage error, as the command line reports it
    const char* message;
  } cases[] = {
      {{"--tls-cert", cert.string()}, -1, "--tls-cert requires --tls-key"},
      {{"--tls-key", key.string()}, -1, "--tls-key requires --tls-cert"},
      {{"--tls-cert", junk.string(), "--tls-key", key.string()}, 1, "cannot read the TLS certificate"},
      {{"--tls-cert", cert.string(), "--tls-key", junk.string()}, 1, "cannot read the TLS key"},
      {{"--tls-cert", cert.string(), "--tls-key", other_key.string()}, 1, "does not belong to the certificate"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"serve", "--data", (home / "db").string(), "--port", "1"};
    args.insert(args.end(), c.tls_args.begin(), c.tls_args.end());
    const auto r = run_graphd(args, {{"VELMORA_GRAPHD_PASSWORD", kPassword}});
    if (c.status == -1)
      EXPECT_GT(r.exit_code, 1) << c.message << ": " << r.err;
    else
      EXPECT_EQ(r.exit_code, c.status) << c.message << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

class GraphdRoutingTest : public ::testing::Test {
 protected:
  velmora::test::TempHome home;
  GraphdProcess server{home / "db", kPassword};
};

TEST_F(GraphdRoutingTest, TheServerRoutesReadsAndWritesToItself) {
  const neo::Address self{"127.0.0.1", static_cast<std::uint16_t>(server.port())};
  neo::Router router(self, {}, neo::basic_auth("neo4j", kPassword), {"test", std::chrono::seconds(5), nullptr}, 4);
  const auto before = std::chrono::steady_clock::now();
  const neo::RoutingTable t = router.table("", neo::AccessMode::kRead);
  for (const auto* role : {&t.routers, &t.readers, &t.writers}) {
    ASSERT_EQ(role->size(), 1u);
    EXPECT_EQ(role->front().text(), self.text());
  }
  EXPECT_EQ(t.database, "neo4j");
  EXPECT_GT(t.expires, before + std::chrono::seconds(250));
  router.close();

  neo::Driver d("neo4j://127.0.0.1:" + std::to_string(server.port()), neo::basic_auth("neo4j", kPassword));
  d.session().run("CREATE (:Routed)").consume();
  auto rec = d.session({std::nullopt, neo::AccessMode::kRead}).run("MATCH (r:Routed) RETURN count(r) AS c").single();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->get("c"), neo::Value(1));
}

TEST_F(GraphdRoutingTest, AMemberThatStopsIsDroppedAndNoAnswerLeftIsServiceUnavailable) {
  neo::Driver d("neo4j://127.0.0.1:" + std::to_string(server.port()), neo::basic_auth("neo4j", kPassword));
  d.session().run("RETURN 1").consume();
  ASSERT_TRUE(server.stop());
  try {
    d.session().run("RETURN 1").consume();
    FAIL() << "a stopped cluster answered";
  } catch (const neo::ServiceUnavailable& e) {
    // The table still named the member; it was dropped, the table asked for anew, and nobody answered.
    EXPECT_NE(std::string(e.what()).find("Unable to retrieve routing information"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("Connection refused"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace velmora::graphd::test
