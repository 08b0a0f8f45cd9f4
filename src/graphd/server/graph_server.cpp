#include "graphd/server/graph_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <system_error>

#include <openssl/crypto.h>

#include "graphd/server/peer_text.h"

namespace velmora::graphd::server {

namespace bolt = platform::bolt;
using namespace std::chrono_literals;

namespace {

// Larger requests are refused before they are held in memory whole.
constexpr std::size_t kMaxMessageBytes = 256u << 20;
// Before login a client sends HELLO and LOGON, a few hundred bytes.
constexpr std::size_t kMaxUnauthenticatedMessageBytes = 16u << 10;
// Connections without a place, over the limit, told so briefly. Beyond these few, newcomers are
// closed at once.
constexpr std::size_t kMaxRefusing = 16;
constexpr std::chrono::milliseconds kRefusalTimeout = 2s;
// Descriptors kept back from clients: the store's files, the log, the listener, TLS files and
// what the runtime opens for itself. A server whose clients hold every descriptor cannot open
// its own files, and its writes fail.
constexpr std::size_t kReservedDescriptors = 32;
// How often finished connections are reaped while no new one arrives.
constexpr std::chrono::milliseconds kAcceptWait = 500ms;
// For a TLS handshake when logins have no time limit.
constexpr std::chrono::milliseconds kHandshakeTimeout = 30s;
constexpr std::chrono::milliseconds kFirstBackoff = 10ms, kMaxBackoff = 1s;
// How often the sockets of running statements are looked at: how soon a statement whose client
// has gone stops.
constexpr int kWatchIntervalMs = 100;

constexpr const char* kNoThreadsAvailable = "Neo.TransientError.Request.NoThreadsAvailable";
constexpr const char* kAuthenticationRateLimit = "Neo.ClientError.Security.AuthenticationRateLimit";

// The client's IP address, without its port.
std::string peer_address(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "unknown";
  char text[INET6_ADDRSTRLEN] = {};
  const void* addr = a.ss_family == AF_INET6
                         ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr)
                         : static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(a).sin_addr);
  if (!::inet_ntop(a.ss_family, addr, text, sizeof text)) return "unknown";
  return text;
}

// Where this connection reached the server, "host:port" as a routing table names it.
std::string local_address(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "localhost";
  char text[INET6_ADDRSTRLEN] = {};
  const bool v6 = a.ss_family == AF_INET6;
  const void* addr = v6 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(a).sin_addr);
  const unsigned port =
      ntohs(v6 ? reinterpret_cast<const sockaddr_in6&>(a).sin6_port : reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (!::inet_ntop(a.ss_family, addr, text, sizeof text)) return "localhost";
  return (v6 ? "[" + std::string(text) + "]" : std::string(text)) + ":" + std::to_string(port);
}

// The most connections the descriptor limit holds beside the refusals and the reserve, raising
// the soft limit towards the hard one first when `wanted` needs it.
std::size_t connections_descriptors_hold(std::size_t wanted) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return wanted;
  const rlim_t needed = static_cast<rlim_t>(wanted + kMaxRefusing + kReservedDescriptors);
  if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < needed) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max == RLIM_INFINITY ? needed : std::min(needed, r.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  if (r.rlim_cur == RLIM_INFINITY || r.rlim_cur >= needed) return wanted;
  const auto room = static_cast<std::size_t>(r.rlim_cur);
  return room > kMaxRefusing + kReservedDescriptors ? room - kMaxRefusing - kReservedDescriptors : 1;
}

}  // namespace

// The connection's backend as the server sees it: holds the answer to a failed login from an
// address that failed too often in a row, tells the server once the client has logged in, and
// while a statement runs.
class GraphServer::SessionBackend : public bolt::QueryBackend {
 public:
  SessionBackend(GraphServer& server, Connection& c, std::string peer)
      : server_(server), c_(c), inner_(server.factory_(*c.client_gone)), peer_(std::move(peer)) {}

  // The right password is never refused, whoever else failed from the same address: only the
  // failing connection's own answer waits.
  bool authenticate(const bolt::Map& token) override {
    if (inner_->authenticate(token)) {
      server_.logged_in(c_);
      return true;
    }
    const std::chrono::milliseconds wait = server_.throttle_.failed(peer_);
    if (wait.count() == 0) return false;
    if (wait == server_.limits_.logins.first_delay)
      server_.log_->warn("failed logins from {} are answered only after a wait, after repeated authentication failures",
                         peer_);
    server_.hold_failed_login(c_, wait);
    throw bolt::ServerFailure(kAuthenticationRateLimit,
                              "The client has given wrong credentials too many times in a row; logins that fail "
                              "are answered only after a wait (this one " +
                                  std::to_string(wait.count()) + " ms).");
  }
  std::unique_ptr<bolt::QueryCursor> run(const std::string& query, bolt::Map parameters, bool auto_commit) override {
    server_.set_running(c_, true);
    struct Done {
      GraphServer& server;
      Connection& c;
      ~Done() { server.set_running(c, false); }
    } done{server_, c_};
    return inner_->run(query, std::move(parameters), auto_commit);
  }
  void begin() override { inner_->begin(); }
  void commit() override { inner_->commit(); }
  void rollback() override { inner_->rollback(); }
  void reset() noexcept override { inner_->reset(); }

 private:
  GraphServer& server_;
  Connection& c_;
  std::unique_ptr<bolt::QueryBackend> inner_;
  std::string peer_;
};

bool Credentials::accepts(const bolt::Map& token) const {
  auto text = [&](std::string_view key) -> const std::string* {
    const bolt::Value* v = token.find(key);
    return v ? v->get_if<std::string>() : nullptr;
  };
  const std::string* scheme = text("scheme");
  const std::string* principal = text("principal");
  const std::string* credentials = text("credentials");
  if (!scheme || *scheme != "basic" || !principal || !credentials) return false;
  const bool user_ok = *principal == user;
  const bool password_ok = credentials->size() == password.size() &&
                           CRYPTO_memcmp(credentials->data(), password.data(), password.size()) == 0;
  return user_ok && password_ok;
}

GraphServer::GraphServer(const std::string& listen, std::uint16_t port, BackendFactory factory,
                         std::shared_ptr<spdlog::logger> log, ServerLimits limits,
                         std::shared_ptr<bolt::TlsContext> tls)
    : listener_(listen, port),
      tls_(std::move(tls)),
      factory_(std::move(factory)),
      log_(std::move(log)),
      limits_(limits),
      throttle_(limits.logins) {
  const std::size_t fits = connections_descriptors_hold(limits_.max_connections);
  if (fits < limits_.max_connections) {
    log_->warn("the descriptor limit (ulimit -n) holds {} connections, not {}: serving at most {}", fits,
               limits_.max_connections, fits);
    limits_.max_connections = fits;
  }
}

GraphServer::~GraphServer() { stop(); }

void GraphServer::reap_finished() {
  std::list<Connection> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if (!it->stream) done.splice(done.end(), connections_, it);
      it = next;
    }
  }
  for (Connection& c : done) c.thread.join();
}

void GraphServer::run() {
  using Status = bolt::TcpListener::Accepted::Status;
  std::chrono::milliseconds backoff = kFirstBackoff;
  bool short_of_descriptors = false;
  watcher_ = std::thread([this] { watch_running_statements(); });
  for (;;) {
    reap_finished();
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
    }
    const bolt::TcpListener::Accepted a = listener_.accept_for(kAcceptWait);
    if (a.status == Status::kClosed) break;
    if (a.status == Status::kIdle) continue;
    if (a.status == Status::kNoDescriptors) {
      // The waiting client stays queued; it is accepted once connections end and give their
      // descriptors back.
      if (!short_of_descriptors) {
        std::lock_guard lock(mu_);
        log_->warn("out of file descriptors with {} connections open; accepting again once some end",
                   served_ + refusing_);
      }
      short_of_descriptors = true;
      std::this_thread::sleep_for(backoff);
      backoff = std::min(backoff * 2, kMaxBackoff);
      continue;
    }
    short_of_descriptors = false;
    backoff = kFirstBackoff;
    start(a.fd);
  }
  stop();
  watcher_.join();
}

void GraphServer::start(int fd) {
  auto stream = std::make_shared<bolt::SocketStream>(fd);
  std::lock_guard lock(mu_);
  if (stopping_) return;
  const bool refuse = !make_room();
  if (refuse && refusing_ >= kMaxRefusing) return;  // closed at once: the client sees the end
  if (refuse && refusing_ == 0)
    log_->warn("refusing connections: {} are open ({} logging in), the most this server serves", served_, logging_in_);
  const std::string id = "bolt-" + std::to_string(next_id_++);
  Connection& c = connections_.emplace_back();
  c.stream = stream;
  c.refused = refuse;
  try {
    c.thread = std::thread([this, &c, stream, id, peer = peer_address(fd)]() mutable {
      serve_connection(c, std::move(stream), id, peer);
    });
  } catch (const std::system_error& e) {
    log_->error("cannot start a thread for connection {}: {}", id, e.what());
    connections_.pop_back();
    return;
  }
  if (refuse) {
    ++refusing_;
  } else {
    ++served_;
    ++logging_in_;
  }
}

std::list<GraphServer::Connection>::iterator GraphServer::oldest(bool held) {
  // The list is in the order connections came.
  return std::find_if(connections_.begin(), connections_.end(), [&](const Connection& c) {
    return c.stream && !c.refused && !c.logged_in && !c.displaced && c.held == held;
  });
}

void GraphServer::hold_failed_login(Connection& c, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  // The failed connection ends once its answer is out: while it waits, it leaves its place among
  // those logging in to a newcomer, and is the first cut when every place is taken.
  if (!c.displaced && !c.held) {
    c.held = true;
    --logging_in_;
    ++held_;
  }
  room_changed_.wait_for(lock, wait, [&] { return stopping_ || c.displaced; });
}

bool GraphServer::make_room() {
  const bool full = served_ >= limits_.max_connections;
  if (!full && logging_in_ < limits_.max_connections_logging_in()) return true;
  // A connection that has not logged in holds its place only until newer ones need it: a crowd
  // that keeps its places taken then cuts its own oldest, while a client that logs in needs its
  // place for a moment. One whose failed login waits out its answer goes first.
  auto cut = full ? oldest(true) : connections_.end();
  if (cut == connections_.end()) cut = oldest(false);
  if (cut == connections_.end()) return false;
  if (displaced_++ % 100 == 0)
    log_->warn("cutting connections that have not logged in to make room for new ones ({} so far)", displaced_);
  cut->displaced = true;
  cut->stream->shutdown();
  --served_;
  --(cut->held ? held_ : logging_in_);
  room_changed_.notify_all();  // a failed login held there ends now
  return true;
}

void GraphServer::logged_in(Connection& c) {
  std::lock_guard lock(mu_);
  if (!c.logged_in && !c.displaced && !c.refused && !c.held) --logging_in_;
  c.logged_in = true;
}

void GraphServer::set_running(Connection& c, bool running) {
  std::lock_guard lock(mu_);
  c.running = running;
  if (running) running_changed_.notify_one();
}

void GraphServer::watch_running_statements() {
  std::unique_lock lock(mu_);
  std::vector<std::shared_ptr<bolt::SocketStream>> streams;
  std::vector<std::shared_ptr<ClientGone>> flags;
  std::vector<pollfd> fds;
  while (!stopping_) {
    streams.clear();
    flags.clear();
    for (const Connection& c : connections_)
      if (c.running && c.stream && !c.client_gone->load(std::memory_order_relaxed)) {
        streams.push_back(c.stream);
        flags.push_back(c.client_gone);
      }
    if (streams.empty()) {
      running_changed_.wait(lock);
      continue;
    }
    lock.unlock();
    // A client that closed its end (or reset it) shows as a hang-up; bytes it sent ahead are
    // not looked at.
    fds.assign(streams.size(), pollfd{});
    for (std::size_t i = 0; i < streams.size(); ++i) fds[i] = pollfd{streams[i]->fd(), POLLRDHUP, 0};
    if (::poll(fds.data(), fds.size(), kWatchIntervalMs) > 0)
      for (std::size_t i = 0; i < fds.size(); ++i)
        if (fds[i].revents != 0) flags[i]->store(true, std::memory_order_relaxed);
    streams.clear();  // a connection that has ended closes its socket here
    lock.lock();
  }
}

void GraphServer::serve_connection(Connection& c, std::shared_ptr<bolt::SocketStream> stream, const std::string& id,
                                   const std::string& peer) {
  try {
    bolt::ServerSettings settings;
    settings.connection_id = id;
    settings.max_message_bytes = kMaxMessageBytes;
    settings.max_decoded_bytes = limits_.max_request_memory;
    settings.max_unauthenticated_message_bytes = kMaxUnauthenticatedMessageBytes;
    settings.authentication_timeout = limits_.authentication_timeout;
    settings.transaction_timeout = limits_.transaction_timeout;
    if (c.refused) {
      settings.refusal =
          bolt::ServerFailure(kNoThreadsAvailable, "The server already serves its most connections (" +
                                                       std::to_string(limits_.max_connections) + "); try again later.");
      settings.authentication_timeout = std::min(settings.authentication_timeout, kRefusalTimeout);
      if (settings.authentication_timeout.count() == 0) settings.authentication_timeout = kRefusalTimeout;
    }
    settings.advertised_address = local_address(stream->fd());
    std::unique_ptr<bolt::TlsStream> tls;
    if (tls_) {
      // The handshake counts against the time the client has to log in.
      const auto started = std::chrono::steady_clock::now();
      const auto limit =
          settings.authentication_timeout.count() > 0 ? settings.authentication_timeout : kHandshakeTimeout;
      tls = bolt::TlsStream::accept(*stream, *tls_, started + limit);
      if (settings.authentication_timeout.count() > 0)
        settings.authentication_timeout = std::max(
            1ms, settings.authentication_timeout -
                     std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
    }
    SessionBackend backend(*this, c, peer);
    bolt::ServerSession session(tls ? static_cast<bolt::ByteStream&>(*tls) : *stream, backend, settings);
    session.serve();
  } catch (const bolt::TlsError& e) {
    // A client that does not speak TLS, or refuses this server's certificate.
    log_->info("connection {} from {} closed: {}", id, peer, peer_text(e.what()));
  } catch (const bolt::TimedOut& e) {
    log_->info("connection {} from {} closed: {}", id, peer, peer_text(e.what()));
  } catch (const std::exception& e) {
    // What failed may quote what the client sent.
    log_->error("connection {} ended: {}", id, peer_text(e.what()));
  }
  stream->shutdown();
  std::lock_guard lock(mu_);
  if (c.refused) {
    --refusing_;
  } else if (!c.displaced) {
    --served_;
    if (c.held)
      --held_;
    else if (!c.logged_in)
      --logging_in_;
  }
  c.stream.reset();
  stream.reset();  // the last owner: the socket is closed now, not when the thread is joined
}

void GraphServer::stop() {
  std::list<Connection> all;
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      stopping_ = true;
      listener_.close();
    }
    // Statements still running stop as if their clients had gone.
    for (Connection& c : connections_) {
      c.client_gone->store(true, std::memory_order_relaxed);
      if (c.stream) c.stream->shutdown();
    }
    running_changed_.notify_all();
    room_changed_.notify_all();
    all.splice(all.end(), connections_);
  }
  for (Connection& c : all)
    if (c.thread.joinable()) c.thread.join();
}

}  // namespace velmora::graphd::server
