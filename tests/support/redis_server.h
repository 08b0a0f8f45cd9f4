// A real redis-server on a free loopback port for one test (or fixture), stopped on destruction.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace velmora::test {

class RedisServer {
 public:
  // Starts redis-server and waits until it answers PING; throws std::runtime_error when it
  // cannot be started.
  RedisServer();
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1"; }
  std::string url() const;  // "redis://127.0.0.1:<port>"

  static bool available();  // redis-server is on PATH

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The port of the suite's shared server (VELMORA_TEST_REDIS_PORT), or nullopt when unset.
std::optional<int> test_redis_port();

// A free TCP port on 127.0.0.1 at the time of the call.
int free_port();

}  // namespace velmora::test
