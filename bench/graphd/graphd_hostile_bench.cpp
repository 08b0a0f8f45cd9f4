// Hostile statements against the graph engine.
//
// Memory: the graph server under a transaction memory limit against the statements that once
// took its host's memory: a RUN whose parameter is a long list of small values, a walk over
// every path of a fully linked graph, lists built inside lists, a string doubled and
// upper-cased. Each runs against a fresh `velmora-graphd serve --transaction-memory-max
// <limit>`, as `velmora start` starts it: the server's peak resident size (VmHWM) against the
// limit (target 1.5x), whether the statement was refused with Neo4j's memory-limit failure (or
// ran, when it fits), whether the server answers after, and its resident size once idle again.
//
// Before execution, in-process: a map literal of 5,000 and of 40,000 keys (the time of the
// larger against the smaller's, 8x when building it is linear), and under a 2 s time-out a
// 100,000-key `SET n += {...}` on a node (all of its keys there after it, or none when it was
// ended), a 50,000-query UNION and a 100 MB string literal, each run whole before the deadline
// or ended at it (target 1.5x it).
//
//   build/bench/graphd_hostile_bench [limit in MiB, 1024]   # exit status 1 when a case misses
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "graphd/database.h"
#include "platform/bolt/byte_stream.h"
#include "platform/bolt/chunking.h"
#include "platform/bolt/handshake.h"
#include "platform/bolt/message.h"
#include "platform/bolt/packstream.h"
#include "support/graphd_server.h"

namespace {

namespace bolt = velmora::platform::bolt;
using velmora::test::GraphdServer;

// A line of the server's /proc status ("VmRSS", "VmHWM"), in MiB.
double status_mib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  return 0;
}

// One Bolt 4.4 connection that sends messages as bytes, so that a request far larger than
// this side could hold as values can still be sent.
class Client {
 public:
  explicit Client(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("cannot connect to the server");
    stream_ = std::make_unique<bolt::SocketStream>(fd);
    reader_ = std::make_unique<bolt::MessageReader>(*stream_);
    const bolt::VersionRange v44[] = {{bolt::Version{4, 4}, 0}};
    stream_->write_all(bolt::client_handshake(v44));
    char choice[4];
    for (size_t got = 0; got < 4;) got += stream_->read_some(choice + got, 4 - got);
    send(bolt::encode(bolt::hello({{"user_agent", "memory-bench"},
                                   {"scheme", "basic"},
                                   {"principal", "neo4j"},
                                   {"credentials", GraphdServer::kPassword}})));
    if (next().tag != bolt::msg::kSuccess) throw std::runtime_error("the login was refused");
  }

  // RUN (as its bytes) and PULL: the code of the failure, or "" when it succeeded.
  std::string run(const std::string& run_bytes) {
    send(run_bytes);
    send(bolt::encode(bolt::pull()));
    std::string code;
    for (int answers = 0; answers < 2;) {
      bolt::Message m = next();
      if (m.tag == bolt::msg::kFailure) code = bolt::failure_of(m).code;
      if (m.tag != bolt::msg::kRecord) ++answers;
    }
    if (!code.empty()) {
      send(bolt::encode(bolt::reset()));
      next();
    }
    return code;
  }

 private:
  void send(const std::string& bytes) {
    std::string out;
    bolt::append_chunked(out, bytes);
    stream_->write_all(out);
  }
  bolt::Message next() {
    std::string bytes;
    if (!reader_->next(bytes)) throw std::runtime_error("the server closed the connection");
    return bolt::decode(bytes);
  }

  std::unique_ptr<bolt::SocketStream> stream_;
  std::unique_ptr<bolt::MessageReader> reader_;
};

std::string run_bytes(const std::string& query) { return bolt::encode(bolt::run(query, {})); }

// A RUN whose parameter $l is `n` small integers, one byte each on the wire.
std::string run_with_small_values(const std::string& query, size_t n) {
  std::string out;
  bolt::pack_struct_header(out, 3, bolt::msg::kRun);
  bolt::pack_string(out, query);
  bolt::pack_map_header(out, 1);
  bolt::pack_string(out, "l");
  bolt::pack_list_header(out, n);
  out.append(n, '\x07');
  bolt::pack_map_header(out, 0);
  return out;
}

struct Case {
  const char* what;
  std::string setup;  // run first, untimed (empty: none)
  std::string request;
};

std::vector<Case> cases() {
  const std::string linked =
      "UNWIND range(1, 25) AS i CREATE (:D {i: i}) WITH collect(1) AS done "
      "MATCH (a:D), (b:D) WHERE a <> b CREATE (a)-[:R]->(b)";
  const std::string unwind = "UNWIND $l AS x RETURN count(x)";
  return {
      {"a 4 MiB list of small values", "", run_with_small_values(unwind, size_t{4} << 20)},
      {"an 8 MiB list of small values", "", run_with_small_values(unwind, size_t{8} << 20)},
      {"a 15 MiB list of small values", "", run_with_small_values(unwind, size_t{15} << 20)},
      {"every path of 25 linked nodes", linked, run_bytes("MATCH p=(a:D {i:1})-[*]->(b) RETURN count(p)")},
      {"lists built inside lists", "",
       run_bytes("RETURN size([x IN range(1,2000) | [y IN range(1,2000) | [z IN range(1,2000) | z]]])")},
      {"a string doubled, then upper-cased", "",
       run_bytes("RETURN size(toUpper(reduce(s = 'a', i IN range(1, 31) | s + s)))")},
  };
}

using Clock = std::chrono::steady_clock;
using velmora::graphd::CypherError;
using velmora::graphd::Database;

// The seconds a statement took and the code it failed with ("" when it succeeded).
std::pair<double, std::string> timed(Database& db, const std::string& query) {
  const auto t0 = Clock::now();
  std::string code;
  try {
    db.run(query);
  } catch (const CypherError& e) {
    code = e.code();
  }
  return {std::chrono::duration<double>(Clock::now() - t0).count(), code};
}

std::string map_literal(int keys) {
  std::string s = "{";
  for (int i = 0; i < keys; ++i) s += (i ? ", k" : "k") + std::to_string(i) + ": " + std::to_string(i);
  return s + "}";
}

// The cases before execution; the number of them that missed.
int before_execution() {
  int missed = 0;
  auto unbounded = Database::open_in_memory();
  const double small = timed(*unbounded, "RETURN size(keys(" + map_literal(5000) + "))").first;
  const double large = timed(*unbounded, "RETURN size(keys(" + map_literal(40000) + "))").first;
  const double growth = large / small;
  missed += growth < 16 ? 0 : 1;
  std::printf("map literal of 5,000 / 40,000 keys: %.3f / %.3f s, %.1fx for 8x the keys\n", small, large, growth);

  velmora::graphd::DatabaseOptions options;
  options.transaction_timeout = std::chrono::seconds(2);
  auto db = Database::open_in_memory(options);
  db->run("CREATE (:Target)");
  std::string many_parts = "RETURN 0 AS x";
  for (int i = 1; i < 50000; ++i) many_parts += " UNION RETURN " + std::to_string(i) + " AS x";
  const std::pair<const char*, std::string> cases[] = {
      {"100,000-key SET n += {...}", "MATCH (n:Target) SET n += " + map_literal(100000)},
      {"50,000-query UNION", many_parts},
      {"100 MB string literal", "RETURN size('" + std::string(size_t{100} << 20, 'a') + "')"},
  };
  bool set_ran = false;  // else it is to leave none of its keys
  for (const auto& [what, query] : cases) {
    const auto [seconds, code] = timed(*db, query);
    if (&query == &cases[0].second) set_ran = code.empty();
    // Ended at the deadline, or done before it.
    const bool ok =
        code.empty() ? seconds <= 2 : code == "Neo.ClientError.Transaction.TransactionTimedOut" && seconds <= 3;
    missed += ok ? 0 : 1;
    std::printf("%-30s %6.2f s under a 2 s time-out: %s\n", what, seconds, code.empty() ? "ran" : code.c_str());
  }
  const int64_t kept = db->run("MATCH (n:Target) RETURN size(keys(n))").rows.at(0).at(0).as_int();
  std::printf("the SET's keys after it: %s\n", kept == 0 ? "none, rolled back" : kept == 100000 ? "all" : "some");
  return missed + (kept == (set_ran ? 100000 : 0) ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (!GraphdServer::available()) {
    std::puts("velmora-graphd has not been built");
    return 1;
  }
  const long limit_mib = argc > 1 ? std::stol(argv[1]) : 1024;
  const std::string kMemoryError = "Neo.TransientError.General.MemoryPoolOutOfMemoryError";
  int missed = before_execution();
  std::printf("%-36s %-10s %10s %8s %10s %8s\n", "case", "refused", "peak MiB", "/limit", "idle MiB", "answers");
  for (const Case& c : cases()) {
    GraphdServer server({"--transaction-memory-max", std::to_string(limit_mib) + "m"});
    Client client(server.port());
    if (!c.setup.empty()) client.run(run_bytes(c.setup));
    const std::string code = client.run(c.request);
    const double peak = status_mib(server.pid(), "VmHWM");
    const bool answers = client.run(run_bytes("RETURN 1")).empty();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double idle = status_mib(server.pid(), "VmRSS");
    const double ratio = peak / static_cast<double>(limit_mib);
    // Refused, or run within the limit when it fits (a 4 MiB list does at 1 GiB).
    const bool ok = (code == kMemoryError || code.empty()) && ratio <= 1.5 && answers;
    missed += ok ? 0 : 1;
    std::printf("%-36s %-10s %10.0f %8.2f %10.0f %8s\n", c.what, code == kMemoryError ? "yes" : code.c_str(), peak,
                ratio, idle, answers ? "yes" : "no");
  }
  return missed == 0 ? 0 : 1;
}
