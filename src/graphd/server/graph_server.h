// The network side of velmora-graphd: accepts Bolt connections and serves each on its own
// thread with a backend made for it. Knows nothing of the engine beyond that factory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <spdlog/logger.h>

#include "graphd/server/login_throttle.h"
#include "platform/bolt/byte_stream.h"
#include "platform/bolt/server_session.h"
#include "platform/bolt/tcp_listener.h"
#include "platform/bolt/tls_stream.h"

namespace velmora::graphd::server {

// The one user the server knows.
struct Credentials {
  std::string user;
  std::string password;
  // True for a "basic" token naming this user with this password (compared in constant time).
  bool accepts(const platform::bolt::Map& token) const;
};

// What one server lets its clients hold.
struct ServerLimits {
  // Connections served at once; more are answered with a failure and closed.
  std::size_t max_connections = 400;
  // From connecting to logging in.
  std::chrono::milliseconds authentication_timeout{30'000};
  // Explicit transactions are rolled back this long after BEGIN (0: never).
  std::chrono::milliseconds transaction_timeout{60'000};
  LoginThrottle::Settings logins;
};

class GraphServer {
 public:
  using BackendFactory = std::function<std::unique_ptr<platform::bolt::QueryBackend>()>;

  // Binds at once; throws platform::bolt::ConnectionError when the address is taken. With tls,
  // every connection must open with a TLS handshake (within the authentication time-out).
  GraphServer(const std::string& listen, std::uint16_t port, BackendFactory factory,
              std::shared_ptr<spdlog::logger> log, ServerLimits limits = {},
              std::shared_ptr<platform::bolt::TlsContext> tls = nullptr);
  ~GraphServer();

  std::uint16_t port() const { return listener_.port(); }
  bool loopback_only() const { return listener_.loopback(); }
  // Serves until stop(); then every connection has ended and its thread is joined.
  void run();
  // Safe from any thread; connections are cut and their open transactions rolled back.
  void stop();

 private:
  struct Connection {
    // Null once the connection has ended: its thread closes the socket itself, so that
    // descriptors come back even while the accepting loop waits.
    std::shared_ptr<platform::bolt::SocketStream> stream;
    std::thread thread;
    bool refused = false;
  };
  void start(int fd);
  void serve_connection(Connection& c, std::shared_ptr<platform::bolt::SocketStream> stream, const std::string& id,
                        const std::string& peer);
  void reap_finished();

  platform::bolt::TcpListener listener_;
  std::shared_ptr<platform::bolt::TlsContext> tls_;
  BackendFactory factory_;
  std::shared_ptr<spdlog::logger> log_;
  ServerLimits limits_;
  LoginThrottle throttle_;
  std::mutex mu_;
  std::list<Connection> connections_;
  std::size_t served_ = 0, refusing_ = 0;  // connections not yet ended, of either kind
  bool stopping_ = false;
  std::uint64_t next_id_ = 0;
};

}  // namespace velmora::graphd::server
