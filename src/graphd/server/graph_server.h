// The network side of velmora-graphd: accepts Bolt connections and serves each on its own
// thread with a backend made for it. Knows nothing of the engine beyond that factory.
//
// Connections that have not logged in hold only a share of the places, so that a crowd of
// sockets that never log in cannot lock clients out: once that share is full, a newcomer takes
// the place of the oldest such connection. A client that logs in needs its place for a moment
// only, while a crowd that keeps every place taken cuts its own oldest first. A connection whose
// failed login waits out its answer (LoginThrottle) leaves that share meanwhile, and is the first
// cut when every place is taken. While a statement runs, a watcher looks at its socket and
// raises its connection's client-gone flag once the client has closed it, so that the backend
// can stop the statement.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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
  std::chrono::milliseconds authentication_timeout{10'000};
  // Transactions are rolled back this long after BEGIN, or after an autocommit statement
  // starts, even while a statement runs (0: never).
  std::chrono::milliseconds transaction_timeout{60'000};
  // Of max_connections, the most that may be waiting to log in (at least one).
  std::size_t max_connections_logging_in() const { return std::max<std::size_t>(1, max_connections / 4); }
  LoginThrottle::Settings logins;
  // The most memory the values of one request may take once read (0: no limit): a RUN's
  // parameters are the statement's, so at most what its transaction may hold.
  std::size_t max_request_memory = 0;
};

class GraphServer {
 public:
  // Raised (from another thread) once the connection's client has gone while a statement runs.
  using ClientGone = std::atomic<bool>;
  // `client_gone` outlives the backend.
  using BackendFactory = std::function<std::unique_ptr<platform::bolt::QueryBackend>(const ClientGone& client_gone)>;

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
  // What the server knows of one connection; guarded by mu_ but for the flag.
  struct Connection {
    // Null once the connection has ended: its thread closes the socket itself, so that
    // descriptors come back even while the accepting loop waits.
    std::shared_ptr<platform::bolt::SocketStream> stream;
    std::thread thread;
    bool refused = false;
    bool logged_in = false;
    bool held = false;       // its failed login waits out its answer, outside the share logging in
    bool displaced = false;  // cut for a newcomer before it logged in
    bool running = false;    // a statement runs
    std::shared_ptr<ClientGone> client_gone = std::make_shared<ClientGone>(false);
  };
  class SessionBackend;
  void start(int fd);
  // Whether one more connection may be served at once; may cut the oldest one that has not
  // logged in (one held after a failed login first, when every place is taken) to make room.
  // Called with mu_ held.
  bool make_room();
  // The oldest connection that holds a place and has not logged in, held after a failed login
  // or not; connections_.end() when there is none.
  std::list<Connection>::iterator oldest(bool held);
  // Holds the answer to a failed login for `wait`, less if the connection is cut or the server
  // stops meanwhile.
  void hold_failed_login(Connection& c, std::chrono::milliseconds wait);
  void serve_connection(Connection& c, std::shared_ptr<platform::bolt::SocketStream> stream, const std::string& id,
                        const std::string& peer);
  void logged_in(Connection& c);
  void set_running(Connection& c, bool running);
  void watch_running_statements();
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
  // Notified when a connection held after a failed login is cut, and on stop.
  std::condition_variable room_changed_;
  std::size_t logging_in_ = 0;  // of served_, those not logged in and not held
  std::size_t held_ = 0;        // of served_, those held after a failed login
  std::size_t displaced_ = 0;
  std::condition_variable running_changed_;
  std::thread watcher_;
  bool stopping_ = false;
  std::uint64_t next_id_ = 0;
};

}  // namespace velmora::graphd::server
