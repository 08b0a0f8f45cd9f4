/*
 * Drives a blocking socket directly, with a time limit on both directions: a socket option bounds
 * each send and a deadline bounds receive. flood() combines the parts, sending until the peer
 * refuses or the cap is reached, then parsing whatever reply arrived.
 */
#include "support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace velmora::test {

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("no socket");
  // A send blocked for a second then fails, which send() reports as the peer no longer taking
  // data.
  timeval one_second{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &one_second, sizeof one_second);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
}

RawConnection::~RawConnection() { ::close(fd_); }

bool RawConnection::send(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent_ += static_cast<std::size_t>(n);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string RawConnection::receive(std::chrono::milliseconds limit) {
  // The deadline is fixed once, so each poll gets only the time left: with a 5000 ms limit and
  // data after 1200 ms, the next waits at most 3800 ms.
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string text;
  char buf[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

RawReply parse_reply(const std::string& text) {
  RawReply r;
  // "HTTP/1.1 " is 9 characters and the status 3 more, hence 12: "HTTP/1.1 413" gives 413.
  if (text.rfind("HTTP/1.1 ", 0) != 0 || text.size() < 12) return r;
  r.status = std::stoi(text.substr(9, 3));
  const auto body = text.find("\r\n\r\n");
  if (body != std::string::npos) r.body = text.substr(body + 4);
  return r;
}

Flood flood(int port, std::string_view head, std::string_view rest, std::size_t cap) {
  RawConnection c(port);
  c.send(head);
  // The cap is checked before each send, so the total may pass it by less than one `rest`. An
  // empty `rest` would never advance the count, so it skips the loop.
  while (!rest.empty() && c.sent() < cap && c.send(rest)) {
  }
  return {parse_reply(c.receive()), c.sent()};
}

}  // namespace velmora::test
