#include "platform/bolt/byte_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora::platform::bolt {

void read_exact(ByteStream& stream, char* buf, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const std::size_t n = stream.read_some(buf + got, size - got);
    if (n == 0) throw ConnectionError("connection closed by peer");
    got += n;
  }
}

SocketStream::SocketStream(int fd) : fd_(fd) {}

SocketStream::~SocketStream() {
  if (fd_ >= 0) ::close(fd_);
}

void SocketStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ConnectionError(std::string("write failed: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t SocketStream::read_some(char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return 0;
    // A socket with a receive time-out (SO_RCVTIMEO) that passed.
    if (errno == EAGAIN || errno == EWOULDBLOCK) throw ConnectionError("no answer within the time-out");
    throw ConnectionError(std::string("read failed: ") + std::strerror(errno));
  }
}

bool SocketStream::wait_readable(Deadline deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Deadline::clock::now());
    pollfd p{fd_, POLLIN, 0};
    // Rounded up, so that a wait never ends just before its deadline.
    const int r =
        ::poll(&p, 1, left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the read that follows reports the fault
    if (r == 0 && Deadline::clock::now() >= deadline) return false;
  }
}

void SocketStream::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

bool SocketStream::peer_gone() const {
  pollfd p{fd_, POLLIN, 0};
  const int r = ::poll(&p, 1, 0);
  if (r < 0) return true;
  if (r == 0) return false;
  return (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace velmora::platform::bolt
