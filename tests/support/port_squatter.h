// A plain listener squatting a loopback port (127.0.0.1 or ::1): it accepts every connection and
// keeps what each sends, for a bounded time. It answers a Bolt handshake with version 5.4, so a
// client that would log in goes on to do so.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace velmora::test {

class PortSquatter {
 public:
  // `address` is "127.0.0.1" or "::1".
  PortSquatter(int port, const std::string& address = "127.0.0.1");
  ~PortSquatter();
  PortSquatter(const PortSquatter&) = delete;
  PortSquatter& operator=(const PortSquatter&) = delete;

  bool listening() const { return listening_; }
  // The inode of the listening socket, as the kernel's socket tables name it.
  std::uint64_t inode() const { return inode_; }
  std::string received();

 private:
  void serve();

  int fd_ = -1;
  bool listening_ = false;
  std::uint64_t inode_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::string received_;
};

}  // namespace velmora::test
