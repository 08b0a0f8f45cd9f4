// A listening TCP socket for Bolt servers: bound to one address, handing out accepted
// connections until closed.
#pragma once

#include <chrono>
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
  // True when the bound address is a loopback one (127.0.0.0/8, ::1): only this machine can
  // connect.
  bool loopback() const { return loopback_; }
  // The next connection's socket (TCP_NODELAY set); nullopt once close() was called.
  std::optional<int> accept();

  struct Accepted {
    enum class Status { kConnection, kIdle, kNoDescriptors, kClosed } status;
    int fd = -1;  // kConnection only
  };
  // Waits up to `wait` for one connection. kNoDescriptors: one is waiting but the process is at
  // its descriptor limit; the caller should free some and back off before trying again.
  Accepted accept_for(std::chrono::milliseconds wait);
  // Wakes a thread blocked in accept() and stops accepting; safe from another thread.
  void close();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  bool loopback_ = false;
};

}  // namespace velmora::platform::bolt
