#include "velmora/api/guarded_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/json.h"
#include "velmora/config.h"

namespace velmora::api {

using Clock = std::chrono::steady_clock;

// The open connections, each marked while it waits on its peer: for a request's first byte, or
// for more of a request partly sent. Those waiting may hold only a share of the connection cap;
// past it, the one whose wait began first is dropped to make room for a newcomer.
class PeerWaits {
 public:
  struct Entry {
    explicit Entry(int s) : sock(s) {}
    const int sock;
    Clock::time_point since{};  // when it began waiting for its current request
    bool waiting = false;
    std::atomic<bool> dropped{false};
  };

  explicit PeerWaits(std::size_t share) : share_(std::max<std::size_t>(share, 1)) {}

  void add(Entry& e) {
    std::lock_guard lock(mutex_);
    entries_.push_back(&e);
  }
  // Before the socket is closed, so that a drop never reaches a socket number used again.
  void remove(Entry& e) {
    std::lock_guard lock(mutex_);
    std::erase(entries_, &e);
  }
  // A connection's age is that of the request it is waiting for.
  void begin_request(Entry& e) {
    std::lock_guard lock(mutex_);
    e.since = Clock::now();
  }
  void set_waiting(Entry& e, bool waiting) {
    std::lock_guard lock(mutex_);
    e.waiting = waiting;
  }

  // For a newcomer: drops the longest waiting connection when those waiting hold their share, or
  // when every connection is taken (`full`) and any waits. True when one was dropped; its thread
  // is then free within moments.
  bool make_room(bool full) {
    std::lock_guard lock(mutex_);
    Entry* oldest = nullptr;
    std::size_t waiting = 0;
    for (Entry* e : entries_) {
      if (!e->waiting || e->dropped) continue;
      ++waiting;
      if (oldest == nullptr || e->since < oldest->since) oldest = e;
    }
    if (oldest == nullptr || (!full && waiting < share_)) return false;
    oldest->dropped = true;
    ::shutdown(oldest->sock, SHUT_RDWR);  // wakes its thread's wait at once
    return true;
  }

 private:
  const std::size_t share_;
  std::mutex mutex_;
  std::vector<Entry*> entries_;
};

namespace {

using platform::Bound;
using platform::excess_text;

// A kept-alive connection serves this many requests at most, then is closed.
constexpr int kRequestsPerConnection = 100;
// How long waits are cut into, so that a stopping server is noticed.
constexpr auto kSlice = std::chrono::milliseconds(100);
// What is read and thrown away after a refusal before the socket closes, so that the refusal is
// not lost to the reset a close with unread data sends.
constexpr std::size_t kDrainBytes = 1 << 20;
constexpr auto kDrainTime = std::chrono::seconds(1);
// How long a newcomer waits for the thread of the connection dropped for it.
constexpr auto kRoomTime = std::chrono::seconds(1);

Clock::time_point after(const Bound& seconds) { return Clock::now() + std::chrono::seconds(seconds.max); }

// True on the accepting thread while it turns away a connection over the cap.
thread_local bool over_cap = false;

// A thread for each open connection, up to a cap; threads stay for later connections. A
// connection beyond the cap is handed back at once on the accepting thread, to be refused there.
// At the cap, a connection waiting on its peer is dropped for the newcomer, whose thread it
// frees within moments.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  ConnectionThreads(std::size_t cap, PeerWaits& waits) : cap_(cap), waits_(waits) {}

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mutex_);
    const bool full = busy_ >= cap_;
    lock.unlock();
    const bool dropped = waits_.make_room(full);
    lock.lock();
    if (full && dropped) freed_.wait_for(lock, kRoomTime, [&] { return busy_ < cap_ || stopping_; });
    if (busy_ < cap_) {
      jobs_.push_back(std::move(fn));
      ++busy_;
      if (busy_ > threads_.size()) threads_.emplace_back([this] { work(); });
      cv_.notify_one();
      return;
    }
    lock.unlock();
    over_cap = true;
    fn();
    over_cap = false;
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
      std::lock_guard lock(mutex_);
      --busy_;
      freed_.notify_all();
    }
  }

  const std::size_t cap_;
  PeerWaits& waits_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable freed_;  // a job has ended
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t busy_ = 0;  // jobs waiting or running
  bool stopping_ = false;
};

void address_of(int (*name_of)(int, sockaddr*, socklen_t*), int sock, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ip.clear();
  port = 0;
  if (name_of(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  }
  ip = text;
}

// One connection's socket as the HTTP parser reads and writes it. Every byte is counted before the
// parser sees it, against the limits of the request it belongs to; past one, the stream answers
// the refusal itself and fails every later read and write.
class GuardedStream final : public httplib::Stream {
 public:
  GuardedStream(socket_t sock, const ConnectionLimits& limits, PeerWaits& waits, std::function<bool()> stopping)
      : sock_(sock), limits_(limits), waits_(waits), entry_(sock), stopping_(std::move(stopping)) {
    waits_.add(entry_);
  }
  GuardedStream(const GuardedStream&) = delete;
  GuardedStream& operator=(const GuardedStream&) = delete;
  ~GuardedStream() override { waits_.remove(entry_); }

  // Waits for the next request's first byte; false when none comes within the idle time-out.
  bool next_request() {
    waits_.begin_request(entry_);
    if (pos_ == len_ && !wait_for_peer(after(limits_.idle_seconds))) return false;
    request_ = Request{};
    read_deadline_ = after(limits_.read_seconds);
    writing_ = false;
    no_body_ = false;
    return true;
  }

  bool refused() const { return dead_; }

  // The request being read declares no body: the parser, which would read one until the peer
  // closes, is given its end at once.
  void has_no_body() { no_body_ = true; }

  // Answers status with {"detail": detail} and closes the stream to everything after it.
  void refuse(int status, const char* reason, const std::string& detail, Clock::time_point deadline) {
    if (dead_) return;
    const std::string body = Json{{"detail", detail}}.dump();
    const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body;
    send_all(answer.data(), answer.size(), deadline);
    dead_ = true;
  }

  // Ends the connection; after a refusal, what the peer is still sending is read for a moment so
  // that the refusal reaches it.
  void finish(bool drain) {
    waits_.remove(entry_);
    ::shutdown(sock_, SHUT_WR);
    if (drain) {
      const auto until = Clock::now() + kDrainTime;
      char scratch[16384];
      for (std::size_t drained = 0; drained < kDrainBytes && wait(POLLIN, until);) {
        const ssize_t n = ::recv(sock_, scratch, sizeof scratch, 0);
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
      }
    }
    ::close(sock_);
  }

  bool is_readable() const override { return !dead_ && (pos_ < len_ || wait_for_peer(read_deadline_)); }
  bool is_writable() const override {
    return !dead_ && wait(POLLOUT, writing_ ? write_deadline_ : after(limits_.write_seconds));
  }

  ssize_t read(char* ptr, size_t size) override {
    if (dead_ || entry_.dropped) return -1;
    if (no_body_) return 0;
    if (pos_ == len_) {
      const ssize_t got = fill();
      if (got <= 0) return got;
    }
    const std::size_t n = std::min(size, len_ - pos_);
    if (!admit(buf_ + pos_, n)) return -1;
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (dead_ || entry_.dropped) return -1;
    if (!writing_) {
      writing_ = true;
      write_deadline_ = after(limits_.write_seconds);
    }
    if (!send_all(ptr, size, write_deadline_)) {
      dead_ = true;
      return -1;
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(::getpeername, sock_, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(::getsockname, sock_, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  // Where the request being read stands: the framing of its head, seen byte by byte.
  struct Request {
    bool line_done = false;  // the request line has ended
    bool head_done = false;  // the blank line after the headers has come
    std::uint64_t line_bytes = 0;
    std::uint64_t head_bytes = 0;
    std::uint64_t header_lines = 0;
    std::uint64_t body_bytes = 0;
    std::uint64_t current_line = 0;  // bytes of the line being read, CR left out
  };

  // Waits for events until the deadline; false at the deadline or when the server stops.
  bool wait(short events, Clock::time_point deadline) const {
    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline || stopping_()) return false;
      const auto slice = std::min<Clock::duration>(deadline - now, kSlice);
      pollfd p{sock_, events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  // Waits for the peer's bytes, marked as waiting on it the while; false also when the
  // connection was dropped for a newcomer.
  bool wait_for_peer(Clock::time_point deadline) const {
    waits_.set_waiting(entry_, true);
    const bool ready = wait(POLLIN, deadline);
    waits_.set_waiting(entry_, false);
    return ready && !entry_.dropped;
  }

  // The next bytes from the socket into the buffer: their count, 0 at the end, -1 on a failure
  // or once the request has taken too long (answered 408).
  ssize_t fill() {
    if (!wait_for_peer(read_deadline_)) {
      if (!stopping_() && !entry_.dropped)
        refuse(408, "Request Timeout", excess_text("the request took", limits_.read_seconds, "seconds"),
               after(limits_.write_seconds));
      return -1;
    }
    ssize_t n = 0;
    do {
      n = ::recv(sock_, buf_, sizeof buf_, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return n < 0 ? -1 : 0;
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    return n;
  }

  // Counts n bytes about to reach the parser; false, after the refusal, when they go past a limit.
  bool admit(const char* p, std::size_t n) {
    Request& r = request_;
    std::size_t i = 0;
    for (; i < n && !r.head_done; ++i) {
      ++r.head_bytes;
      if (p[i] == '\n') {
        if (!r.line_done) {
          r.line_done = true;
        } else if (r.current_line == 0) {
          r.head_done = true;
        } else {
          ++r.header_lines;
        }
        r.current_line = 0;
      } else if (p[i] != '\r') {
        ++r.current_line;
        if (!r.line_done) ++r.line_bytes;
      }
      if (r.line_bytes > limits_.request_line_bytes.max)
        return refuse_now(414, "URI Too Long", excess_text("the request line is", limits_.request_line_bytes, "bytes"));
      if (r.header_lines > limits_.header_lines.max)
        return refuse_now(431, "Request Header Fields Too Large",
                          excess_text("the request has", limits_.header_lines, "header lines"));
      if (r.head_bytes > limits_.header_bytes.max)
        return refuse_now(431, "Request Header Fields Too Large",
                          excess_text("the request line and headers are", limits_.header_bytes, "bytes"));
    }
    r.body_bytes += n - i;
    if (r.body_bytes > limits_.body_bytes.max)
      return refuse_now(413, "Payload Too Large", excess_text("the request body is", limits_.body_bytes, "bytes"));
    return true;
  }

  bool refuse_now(int status, const char* reason, const std::string& detail) {
    refuse(status, reason, detail, after(limits_.write_seconds));
    return false;
  }

  bool send_all(const char* p, std::size_t n, Clock::time_point deadline) {
    while (n > 0) {
      const ssize_t sent = ::send(sock_, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        p += sent;
        n -= static_cast<std::size_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLOUT, deadline)) continue;
      return false;
    }
    return true;
  }

  const socket_t sock_;
  const ConnectionLimits& limits_;
  PeerWaits& waits_;
  mutable PeerWaits::Entry entry_;
  const std::function<bool()> stopping_;
  char buf_[4096];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  Request request_;
  Clock::time_point read_deadline_{};
  Clock::time_point write_deadline_{};
  bool writing_ = false;
  bool no_body_ = false;
  bool dead_ = false;
};

// The stream of the request the current thread is serving, for the checks made from the parsed
// request.
thread_local GuardedStream* serving = nullptr;

// A Content-Length is one whole number of bytes: digits only, within 64 bits.
std::optional<std::uint64_t> length_of(const std::string& text) {
  std::uint64_t n = 0;
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, n);
  if (text.empty() || ec != std::errc() || at != end) return std::nullopt;
  return n;
}

// The framing of the request's body, from its parsed headers and before any byte of the body is
// read; false after the refusal. The parser would otherwise wait out the read time-out for a body
// whose length it misreads (a sign, too many digits) or which nothing frames.
bool body_framing_holds(const httplib::Request& req, GuardedStream& strm, const ConnectionLimits& limits) {
  const auto refuse = [&](int status, const char* reason, const std::string& detail) {
    strm.refuse(status, reason, detail, after(limits.write_seconds));
    return false;
  };
  if (req.has_header("Transfer-Encoding")) {
    if (req.get_header_value_count("Transfer-Encoding") != 1 ||
        ::strcasecmp(req.get_header_value("Transfer-Encoding").c_str(), "chunked") != 0)
      return refuse(400, "Bad Request", "the request's Transfer-Encoding is not chunked");
    return true;
  }
  const std::size_t lengths = req.get_header_value_count("Content-Length");
  if (lengths == 0) {
    strm.has_no_body();
    return true;
  }
  const auto length = length_of(req.get_header_value("Content-Length"));
  for (std::size_t i = 1; length && i < lengths; ++i)
    if (length_of(req.get_header_value("Content-Length", i)) != length)
      return refuse(400, "Bad Request", "the request's Content-Length headers differ");
  if (!length) return refuse(400, "Bad Request", "the request's Content-Length is not a whole number of bytes");
  if (*length > limits.body_bytes.max)
    return refuse(413, "Payload Too Large", excess_text("the request body is", limits.body_bytes, "bytes"));
  return true;
}

}  // namespace

ConnectionLimits connection_limits(const config::Config& global) {
  namespace l = config::limits;
  const auto set = [&global](const char* key) { return config::limit(global, key); };
  return {set(l::web_request_line_bytes), set(l::web_header_bytes),  set(l::web_header_lines), set(l::web_body_bytes),
          set(l::web_read_seconds),       set(l::web_write_seconds), set(l::web_idle_seconds), set(l::web_connections)};
}

GuardedServer::GuardedServer(ConnectionLimits limits)
    : limits_(std::move(limits)), waits_(std::make_unique<PeerWaits>(limits_.connections.max / 2)) {
  // A declared body past the limit is refused before it is read; the stream's count catches one
  // that comes in chunks.
  set_payload_max_length(limits_.body_bytes.max);
  new_task_queue = [this] { return new ConnectionThreads(limits_.connections.max, *waits_); };
  httplib::Server::set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (serving != nullptr && !body_framing_holds(req, *serving, limits_)) return HandlerResponse::Handled;
    return pre_routing_ ? pre_routing_(req, res) : HandlerResponse::Unhandled;
  });
}

GuardedServer::~GuardedServer() = default;

httplib::Server& GuardedServer::set_pre_routing_handler(HandlerWithResponse handler) {
  pre_routing_ = std::move(handler);
  return *this;
}

int GuardedServer::bind_to_any_port(const std::string& host, int socket_flags) {
  const int port = httplib::Server::bind_to_any_port(host, socket_flags);
  if (port > 0 && ::listen(svr_sock_, SOMAXCONN) != 0) return -1;
  return port;
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  GuardedStream strm(sock, limits_, *waits_, [this] { return svr_sock_ == INVALID_SOCKET; });
  bool ok = true;
  if (over_cap) {
    // Turned away on the accepting thread, which must not wait on this peer.
    strm.refuse(503, "Service Unavailable", excess_text("the server has", limits_.connections, "connections open"),
                Clock::now());
    strm.finish(false);
    return false;
  }
  serving = &strm;
  for (int served = 0; served < kRequestsPerConnection && strm.next_request(); ++served) {
    bool closed = false;
    ok = process_request(strm, served + 1 == kRequestsPerConnection, closed, nullptr);
    if (!ok || closed || strm.refused()) break;
  }
  serving = nullptr;
  strm.finish(strm.refused());
  return ok;
}

}  // namespace velmora::api
