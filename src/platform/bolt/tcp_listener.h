// A listening TCP socket for Bolt servers: bound to one address, handing out accepted
// connections until closed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::platform::bolt {

class TcpListener {
 public:
  // Binds host:port (port 0: any free port). Throws ConnectionError naming the address and
  // the reason (for example "Address already in use").
  TcpListener(const std::string& host, std::uint16_t port);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  std::uint16_t port() const { return port_; }
  // The next connection's socket (TCP_NODELAY set); nullopt once close() was called.
  std::optional<int> accept();
  // Wakes a thread blocked in accept() and stops accepting; safe from another thread.
  void close();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace velmora::platform::bolt
