/*
 * Opens a socket to a server, optionally wraps it in TLS, agrees a Bolt version, logs in, and then
 * exchanges messages. Requests gather in out_ through send, go out with flush, and are answered
 * through receive; pending_ counts the summaries still owed and ties the three together. Errors of
 * the pipe or the protocol end in fail, which marks the connection broken for good, while a
 * FAILURE from the server leaves it usable once recover has run. Nothing here locks, so one
 * connection serves one thread at a time.
 */
#include "platform/neo4j/connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/module_loader.h"
#include "platform/neo4j/errors.h"

namespace velmora::platform::neo4j {

namespace {

// Connects one resolved address within the time-out; the socket, or -1 with errno set.
int connect_one(const addrinfo* ai, std::chrono::milliseconds timeout) {
  // The socket is non-blocking only while connecting, so that poll can bound the wait; a blocking
  // connect would last as long as the kernel keeps trying. The old flags are put back afterwards
  // because the streams expect blocking reads and writes.
  const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return -1;
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (rc < 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    do {
      rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) {
      ::close(fd);
      errno = ETIMEDOUT;
      return -1;
    }
    // Writability only says that the attempt has ended. SO_ERROR tells whether it succeeded, and
    // its value becomes errno for the caller's message.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    rc = err == 0 ? 0 : -1;
    errno = err;
  }
  if (rc < 0) {
    // close may overwrite errno, which connect_address turns into the reason it reports.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  ::fcntl(fd, F_SETFL, flags);
  // Without this, a small request could be held back until earlier data is acknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Tries the resolved addresses in order and returns the first socket that connects. The time-out
// applies to each address, so a host with two silent addresses can take twice as long. If all
// fail, the reason given is that of the last one.
int connect_address(const Address& a, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(a.port);
  const int g = ::getaddrinfo(a.host.c_str(), port.c_str(), &hints, &res);
  if (g != 0) throw ServiceUnavailable("Couldn't connect to " + a.text() + " (reason: " + ::gai_strerror(g) + ")");
  std::string reason = "no address";
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    const int fd = connect_one(ai, timeout);
    if (fd >= 0) {
      ::freeaddrinfo(res);
      return fd;
    }
    reason = std::strerror(errno);
  }
  ::freeaddrinfo(res);
  throw ServiceUnavailable("Couldn't connect to " + a.text() + " (reason: " + reason + ")");
}

bolt::Map auth_map(const AuthToken& auth) {
  bolt::Map m{{"scheme", auth.scheme}};
  if (auth.scheme != "none") {
    m.append("principal", auth.principal);
    m.append("credentials", auth.credentials);
  }
  return m;
}

}  // namespace

// A runtime_error from loading the library is rethrown as TlsError, the type that both
// Connection::open and the Driver constructor turn into a SecurityError.
const bolt::TlsClient& tls_client() {
  try {
    return platform::module_loader::module_symbol<bolt::TlsClientEntry>(bolt::kTlsModule, bolt::kTlsClientEntry)();
  } catch (const std::runtime_error& e) {
    throw bolt::TlsError(e.what());
  }
}

Address Address::parse(std::string_view text) {
  Address a;
  std::string_view rest = text, port;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) throw std::invalid_argument("Invalid address: " + std::string(text));
    // For "[::1]:7688" the bracket closes at index 4, so the host is the three characters "::1"
    // and ":7688" remains for the port.
    a.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() == ':') port = rest.substr(1);
  } else {
    const std::size_t colon = rest.rfind(':');
    a.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  // An empty port, as in "db" or "db:", keeps the default from the header.
  if (!port.empty()) {
    unsigned long p = 0;
    for (char ch : port) {
      // Checking p before it is multiplied keeps it from overflowing on a long run of digits.
      // "65536" gets through the loop and is refused by the range check after it.
      if (ch < '0' || ch > '9' || p > 65535) throw std::invalid_argument("Invalid port in " + std::string(text));
      p = p * 10 + static_cast<unsigned long>(ch - '0');
    }
    if (p == 0 || p > 65535) throw std::invalid_argument("Invalid port in " + std::string(text));
    a.port = static_cast<std::uint16_t>(p);
  }
  return a;
}

Connection::Connection(Address address, int fd)
    : address_(std::move(address)), socket_(fd), reader_(std::make_unique<bolt::MessageReader>(socket_)) {}

Connection::~Connection() = default;

// Shuts the socket down as well as setting the flag, since after a half-read or half-written
// message the two sides no longer agree on where the next one starts.
void Connection::fail(const std::string& what) {
  broken_ = true;
  socket_.shutdown();
  throw ServiceUnavailable("Failed to talk to " + address_.text() + " (reason: " + what + ")");
}

std::unique_ptr<Connection> Connection::open(const Address& address, const AuthToken& auth,
                                             const ConnectionSettings& settings) {
  const int fd = connect_address(address, settings.connect_timeout);
  // The kernel enforces this limit on each read or write, not on a whole exchange. 2500 ms becomes
  // 2 s and 500000 us; zero sets nothing and leaves the calls unbounded.
  if (settings.io_timeout.count() > 0) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(settings.io_timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((settings.io_timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  std::unique_ptr<Connection> c(new Connection(address, fd));
  if (settings.tls) {
    try {
      c->tls_ = tls_client().connect(c->socket_, *settings.tls, address.host,
                                     std::chrono::steady_clock::now() + settings.connect_timeout);
    } catch (const bolt::TlsError& e) {
      c->broken_ = true;
      // Never a fall back to plain text: the user asked for an encrypted connection.
      throw SecurityError("Failed to establish an encrypted connection to " + address.text() + " (reason: " + e.what() +
                          ")");
    } catch (const bolt::ConnectionError& e) {
      c->fail(e.what());
    }
    // The reader was built on the bare socket, so it must be replaced along with stream_; from
    // here on, the Bolt handshake and all messages pass through TLS.
    c->stream_ = c->tls_.get();
    c->reader_ = std::make_unique<bolt::MessageReader>(*c->stream_);
  }
  try {
    c->stream_->write_all(bolt::client_handshake());
    char answer[4];
    c->reader_->read_raw(answer, 4);
    const auto version = bolt::parse_server_choice(std::string_view(answer, 4));
    if (!version) c->fail("the server supports none of the Bolt versions offered");
    c->version_ = *version;
  } catch (const bolt::ConnectionError& e) {
    c->fail(e.what());
  } catch (const bolt::ProtocolError& e) {
    c->fail(e.what());
  }
  const bolt::Version v = c->version_;
  c->options_ = bolt::pack_options_for(v, false);

  bolt::Map hello{{"user_agent", settings.user_agent}};
  if (v >= bolt::Version{5, 3})
    hello.append("bolt_agent", bolt::Map{{"product", settings.user_agent}, {"language", "C++"}});
  // From 5.1 on, the credentials travel in a LOGON of their own; before that they are fields of
  // HELLO. Both messages go out in one flush, so the loop below reads two answers in the first
  // case and one in the second.
  const bool separate_logon = v >= bolt::Version{5, 1};
  if (!separate_logon)
    for (auto& [k, val] : auth_map(auth)) hello.append(k, val);
  if (v.major == 4) hello.append("patch_bolt", bolt::List{"utc"});
  c->send(bolt::hello(std::move(hello)));
  if (separate_logon) c->send(bolt::logon(auth_map(auth)));
  c->flush();
  while (c->pending() > 0) {
    bolt::Message m = c->receive();
    if (m.tag == bolt::msg::kFailure) {
      const bolt::Failure f = bolt::failure_of(m);
      // A refused login ends the connection on the server's side; nothing to recover.
      c->broken_ = true;
      throw_server_error(f.code, f.message);
    }
    // The patch was only offered in HELLO. Date-times are packed the new way only if the server
    // names "utc" in its answer, as both sides must use the same encoding.
    if (m.tag == bolt::msg::kSuccess && v.major == 4) {
      const bolt::Value* patches = m.map_field(0).find("patch_bolt");
      if (patches && patches->is<bolt::List>())
        for (const bolt::Value& p : patches->as_list())
          if (p == bolt::Value("utc")) c->options_.utc_datetime = true;
    }
  }
  return c;
}

void Connection::send(const bolt::Message& m) {
  bolt::append_message(out_, m, options_);
  ++pending_;
}

void Connection::flush() {
  if (out_.empty()) return;
  try {
    stream_->write_all(out_);
  } catch (const bolt::ConnectionError& e) {
    // Cleared on failure too, so that a later flush cannot send the same bytes again.
    out_.clear();
    fail(e.what());
  }
  out_.clear();
}

bolt::Message Connection::receive() {
  if (broken_) throw ServiceUnavailable("Failed to talk to " + address_.text() + " (reason: connection is defunct)");
  try {
    if (!reader_->next(in_)) fail("the server closed the connection");
    bolt::Message m = bolt::decode(in_);
    // A RECORD is not the end of an answer: three records followed by SUCCESS lower the count
    // once.
    if (m.tag != bolt::msg::kRecord && pending_ > 0) --pending_;
    return m;
  } catch (const bolt::ConnectionError& e) {
    fail(e.what());
  } catch (const bolt::ProtocolError& e) {
    fail(e.what());
  }
}

void Connection::recover() {
  if (broken_) return;
  try {
    send(bolt::reset());
    flush();
    while (pending_ > 0) {
      const bolt::Message m = receive();
      // Only the last answer owed belongs to RESET. With two requests outstanding, RESET makes
      // three; the first two may be anything, but the third must be SUCCESS.
      if (pending_ == 0 && m.tag != bolt::msg::kSuccess) {
        broken_ = true;
        return;
      }
    }
  } catch (const ServiceUnavailable&) {
    broken_ = true;
  }
}

void Connection::close() {
  if (broken_) return;
  try {
    send(bolt::goodbye());
    flush();
  } catch (const ServiceUnavailable&) {
  }
  // Set even after a successful GOODBYE, so the connection is not used again and a second close
  // does nothing.
  broken_ = true;
}

bool Connection::stale() const { return broken_ || socket_.peer_gone(); }

// Reads exactly one answer, so no earlier request may still be pending, or its answer would be
// taken for this one.
bolt::Map Connection::route(const bolt::Map& routing_context, const std::string& database) {
  send(bolt::route(routing_context, database));
  flush();
  const bolt::Message m = receive();
  if (m.tag == bolt::msg::kSuccess) {
    const bolt::Value* rt = m.map_field(0).find("rt");
    if (rt && rt->is<bolt::Map>()) return rt->as_map();
    fail("the answer to ROUTE holds no routing table");
  }
  if (m.tag == bolt::msg::kFailure) {
    const bolt::Failure f = bolt::failure_of(m);
    // Done before throwing so the connection can be used again. recover swallows a broken pipe, so
    // the caller still gets the server's own error.
    recover();
    throw_server_error(f.code, f.message);
  }
  fail("unexpected " + bolt::message_name(m.tag) + " in answer to ROUTE");
}

}  // namespace velmora::platform::neo4j
