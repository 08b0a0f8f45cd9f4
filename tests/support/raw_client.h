// A plain TCP connection to a server on 127.0.0.1, for tests that send what no HTTP client would:
// requests left unfinished, trickled byte by byte, or far past a server's limits.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace velmora::test {

class RawConnection {
 public:
  explicit RawConnection(int port);  // throws std::runtime_error when it cannot connect
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Sends all of data; false as soon as the peer has stopped taking it (closed, or nothing taken
  // for a second). sent() counts what it took.
  bool send(std::string_view data);
  std::size_t sent() const { return sent_; }

  // Everything the peer sends until it closes or `limit` has passed.
  std::string receive(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  int fd_ = -1;
  std::size_t sent_ = 0;
};

// The status and body of an HTTP reply as received; status 0 when the text is no reply.
struct RawReply {
  int status = 0;
  std::string body;
};
RawReply parse_reply(const std::string& text);

// A request no server should take whole: head, then rest again and again until the peer stops
// taking it or cap bytes have gone; the reply it gave and how much it took.
struct Flood {
  RawReply reply;
  std::size_t sent = 0;
};
Flood flood(int port, std::string_view head, std::string_view rest, std::size_t cap = std::size_t{256} << 20);

}  // namespace velmora::test
