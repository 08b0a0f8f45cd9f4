/*
 * Binds the port in the constructor and, if that works, serves it from one background thread, one
 * client at a time. The thread appends what it reads to received_ under the mutex, so a test may
 * read it while clients are still sending. Waits are short polls, which lets the destructor's stop
 * flag take effect quickly.
 */
#include "support/port_squatter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace velmora::test {

PortSquatter::PortSquatter(int port, const std::string& address) {
  const bool v6 = address.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    length = sizeof *a;
  }
  // A port that cannot be bound does not throw: listening_ stays false, inode_ stays 0 and no
  // thread starts.
  listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) == 0 && ::listen(fd_, 8) == 0;
  struct stat st {};
  if (listening_ && ::fstat(fd_, &st) == 0) inode_ = st.st_ino;
  if (listening_) thread_ = std::thread([this] { serve(); });
}

PortSquatter::~PortSquatter() {
  // The thread uses fd_, so it must be told to stop and joined before the descriptor is closed.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

std::string PortSquatter::received() {
  std::lock_guard lock(mutex_);
  return received_;
}

void PortSquatter::serve() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!stop_ && std::chrono::steady_clock::now() < until) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    const int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) continue;
    char buf[4096];
    // Twenty polls of 100 ms let a silent client hold the loop for about 2 seconds at most.
    for (int round = 0; round < 20 && !stop_; ++round) {
      pollfd c{client, POLLIN, 0};
      if (::poll(&c, 1, 100) != 1) continue;
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      {
        std::lock_guard lock(mutex_);
        received_.append(buf, static_cast<size_t>(n));
      }
      // A Bolt handshake is 20 bytes: 4 of magic and four 4-byte proposals. The reply puts minor
      // before major.
      if (round == 0 || n >= 20) {
        const unsigned char version[4] = {0, 0, 4, 5};
        ::send(client, version, sizeof version, MSG_NOSIGNAL);
      }
    }
    ::close(client);
  }
}

}  // namespace velmora::test
