// MERGE-by-id round trips on one connection, and read throughput with 1 and 8 concurrent
// connections, against a velmora-graphd started for the run on a free loopback port.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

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
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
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

}  // namespace

BENCHMARK_MAIN();
