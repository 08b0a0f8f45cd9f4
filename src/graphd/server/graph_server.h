// The network side of velmora-graphd: accepts Bolt connections and serves each on its own
// thread with a backend made for it. Knows nothing of the engine beyond that factory.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/logger.h>

#include "platform/bolt/byte_stream.h"
#include "platform/bolt/server_session.h"
#include "platform/bolt/tcp_listener.h"

namespace velmora::graphd::server {

// The one user the server knows.
struct Credentials {
  std::string user;
  std::string password;
  // True for a "basic" token naming this user with this password (compared in constant time).
  bool accepts(const platform::bolt::Map& token) const;
};

class GraphServer {
 public:
  using BackendFactory = std::function<std::unique_ptr<platform::bolt::QueryBackend>()>;

  // Binds at once; throws platform::bolt::ConnectionError when the address is taken.
  GraphServer(const std::string& listen, std::uint16_t port, BackendFactory factory,
              std::shared_ptr<spdlog::logger> log);
  ~GraphServer();

  std::uint16_t port() const { return listener_.port(); }
  // Serves until stop(); then every connection has ended and its thread is joined.
  void run();
  // Safe from any thread; connections are cut and their open transactions rolled back.
  void stop();

 private:
  struct Connection {
    std::shared_ptr<platform::bolt::SocketStream> stream;
    std::thread thread;
    bool finished = false;
  };
  void reap_finished();

  platform::bolt::TcpListener listener_;
  BackendFactory factory_;
  std::shared_ptr<spdlog::logger> log_;
  std::mutex mu_;
  std::list<Connection> connections_;
  bool stopping_ = false;
  std::uint64_t next_id_ = 0;
};

}  // namespace velmora::graphd::server
