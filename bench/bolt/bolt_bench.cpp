// MERGE-by-id round trips on one connection, and read throughput with 1 and 8 concurrent
// connections, against a velmora-graphd started for the run on a free loopback port. Two are
// set against an anchor in the same run, redis-benchmark against a redis-server started for it,
// each request a round trip as a Bolt statement is: the MERGEs against HSET on one client with
// every write synced to Redis's log, the reads on 8 connections against HGET with 8 clients.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <cstring>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/neo4j/driver.h"
#include "platform/process.h"

namespace {

namespace neo = velmora::platform::neo4j;
namespace fs = std::filesystem;

constexpr const char* kPassword = "bench-password";

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  if (fd >= 0) ::close(fd);
  if (!bound) throw std::runtime_error("no free loopback port");
  return ntohs(a.sin_port);
}

class Server {
 public:
  Server() {
    dir_ = fs::temp_directory_path() / ("velmora-bolt-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    port_ = free_port();
    velmora::platform::process::ProcessSpec spec;
    spec.argv = {VELMORA_GRAPHD_BIN, "serve", "--data", (dir_ / "db").string(), "--port", std::to_string(port_)};
    ::setenv("VELMORA_GRAPHD_PASSWORD", kPassword, 1);
    pid_ = velmora::platform::process::spawn_detached(spec);
    driver_ = std::make_unique<neo::Driver>(uri(), neo::basic_auth("neo4j", kPassword));
    for (int i = 0; i < 400; ++i) {
      try {
        driver_->verify_connectivity();
        break;
      } catch (const neo::ServiceUnavailable&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    driver_->session().run("CREATE INDEX item_id IF NOT EXISTS FOR (n:Item) ON (n.id)");
    driver_->session().run("UNWIND range(0, 999) AS i MERGE (n:Item {id: i}) SET n.v = i");
  }
  ~Server() {
    driver_.reset();
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 300 && velmora::platform::process::pid_alive(pid_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string uri() const { return "bolt://127.0.0.1:" + std::to_string(port_); }
  neo::Driver& driver() { return *driver_; }

 private:
  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::unique_ptr<neo::Driver> driver_;
};

Server& server() {
  static Server s;
  return s;
}

void BM_MergeById(benchmark::State& state) {
  neo::Session s = server().driver().session();
  std::int64_t i = 0;
  for (auto _ : state) {
    s.run("MERGE (n:Item {id: $id}) SET n.v = $v", neo::Map{{"id", i % 1000}, {"v", i}}).consume();
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MergeById)->UseRealTime()->MinTime(2.0);

void BM_ReadById(benchmark::State& state) {
  neo::Session s = server().driver().session();
  std::int64_t i = state.thread_index() * 7;
  for (auto _ : state) {
    auto rec = s.run("MATCH (n:Item {id: $id}) RETURN n.v AS v", neo::Map{{"id", i % 1000}}).single();
    benchmark::DoNotOptimize(rec);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadById)->UseRealTime()->MinTime(2.0)->Threads(1)->Threads(8);

// Requests per second of redis-benchmark (`load`: its clients and command) against a
// redis-server of its own started with `server_args`; 0 when either is missing.
double redis_per_s(const std::vector<std::string>& server_args, const std::string& load) {
  const int port = free_port();
  const fs::path dir = fs::temp_directory_path() / ("velmora-bolt-bench-redis-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  velmora::platform::process::ProcessSpec spec;
  spec.argv = {"redis-server", "--port",    std::to_string(port), "--bind", "127.0.0.1", "--save", "",
               "--dir",        dir.string()};
  spec.argv.insert(spec.argv.end(), server_args.begin(), server_args.end());
  const pid_t pid = velmora::platform::process::spawn_detached(spec);
  const std::string cli = "redis-cli -p " + std::to_string(port);
  for (int i = 0; i < 200 && std::system((cli + " ping >/dev/null 2>&1").c_str()) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::system((cli + " hset item:1 v 1 >/dev/null").c_str());
  double rate = 0;
  if (FILE* out =
          ::popen(("redis-benchmark -p " + std::to_string(port) + " --csv " + load + " 2>/dev/null").c_str(), "r")) {
    char line[512];
    // CSV: "hget item:1 v","41118.42",...
    while (std::fgets(line, sizeof line, out))
      if (const char* field = std::strstr(line, "\",\""); field && std::strncmp(line, "\"test\"", 6) != 0)
        std::sscanf(field + 3, "%lf", &rate);
    ::pclose(out);
  }
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 300 && velmora::platform::process::pid_alive(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rate;
}

// MERGE round trips on one connection, each a synced commit, against Redis writing a hash field
// per request with its log synced on every write (appendfsync always), one client.
void BM_MergeByIdVsRedis(benchmark::State& state) {
  for (auto _ : state) {
    neo::Session s = server().driver().session();
    std::int64_t n = 0;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
      s.run("MERGE (n:Item {id: $id}) SET n.v = $v", neo::Map{{"id", n % 1000}, {"v", n}}).consume();
      ++n;
    }
    const double bolt =
        static_cast<double>(n) / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double redis = redis_per_s({"--appendonly", "yes", "--appendfsync", "always"},
                                     "-c 1 -n 20000 -r 1000 hset item:1 v __rand_int__");
    state.counters["bolt_per_s"] = bolt;
    state.counters["redis_synced_hset_per_s"] = redis;
    state.counters["ratio"] = redis > 0 ? bolt / redis : 0;
    if (redis <= 0) state.SkipWithError("redis-server or redis-benchmark is missing");
  }
}
BENCHMARK(BM_MergeByIdVsRedis)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Reads by id on 8 connections for a fixed time, then the anchor; the ratio of the two rates.
void BM_ReadByIdVsRedis(benchmark::State& state) {
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> reads{0};
    std::vector<std::thread> clients;
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < 8; ++c)
      clients.emplace_back([&, c] {
        neo::Session s = server().driver().session();
        std::int64_t i = c * 7, n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          auto rec = s.run("MATCH (n:Item {id: $id}) RETURN n.v AS v", neo::Map{{"id", i++ % 1000}}).single();
          benchmark::DoNotOptimize(rec);
          ++n;
        }
        reads += n;
      });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    for (auto& t : clients) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double bolt = static_cast<double>(reads.load()) / seconds;
    const double redis = redis_per_s({"--appendonly", "no"}, "-c 8 -n 400000 hget item:1 v");
    state.counters["bolt_per_s"] = bolt;
    state.counters["redis_hget_per_s"] = redis;
    state.counters["ratio"] = redis > 0 ? bolt / redis : 0;
    if (redis <= 0) state.SkipWithError("redis-server or redis-benchmark is missing");
  }
}
BENCHMARK(BM_ReadByIdVsRedis)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
