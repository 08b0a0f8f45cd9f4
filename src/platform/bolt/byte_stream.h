// The byte pipe Bolt runs over. The protocol code reads and writes through this interface only;
// SocketStream is the one real implementation (a connected TCP or Unix socket).
#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace velmora::platform::bolt {

// The pipe failed or the peer went away.
class ConnectionError : public platform::Error {
 public:
  explicit ConnectionError(const std::string& message) : platform::Error(platform::ErrorKind::connection, message) {}
};

// A read did not get its bytes before its deadline.
class TimedOut : public ConnectionError {
 public:
  using ConnectionError::ConnectionError;
};

class ByteStream {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  virtual ~ByteStream() = default;
  // Writes every byte or throws ConnectionError.
  virtual void write_all(std::string_view bytes) = 0;
  // Reads at least one byte into buf; 0 means the peer closed the stream. Throws ConnectionError.
  virtual std::size_t read_some(char* buf, std::size_t size) = 0;
  // Waits until a read would not block (bytes, or the end of the stream); false when the
  // deadline passed first. A stream that cannot wait says true and lets the read block.
  virtual bool wait_readable(Deadline) { return true; }
};

// Reads exactly size bytes; throws ConnectionError when the stream ends first.
void read_exact(ByteStream& stream, char* buf, std::size_t size);

// A connected socket, owned: closed by the destructor.
class SocketStream : public ByteStream {
 public:
  explicit SocketStream(int fd);
  ~SocketStream() override;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  void write_all(std::string_view bytes) override;
  std::size_t read_some(char* buf, std::size_t size) override;
  bool wait_readable(Deadline deadline) override;

  // Ends both directions so a thread blocked in read_some returns; the fd stays open.
  void shutdown();
  // True when the peer has closed or reset the connection (or sent unread bytes, which an idle
  // Bolt connection never receives); never blocks.
  bool peer_gone() const;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace velmora::platform::bolt
