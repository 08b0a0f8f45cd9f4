// Bolt's message framing: a message is sent as chunks of at most 65535 bytes, each after its
// two-byte big-endian size, and ends with an empty chunk. An empty chunk between messages is a
// keep-alive and carries nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bolt/byte_stream.h"
#include "platform/bolt/packstream.h"

namespace velmora::platform::bolt {

inline constexpr std::size_t kMaxChunk = 0xFFFF;

// A peer's message went over the reader's limit; nothing of it beyond the chunk header was
// read, so the stream is out of step and must be closed.
class MessageTooLarge : public ProtocolError {
 public:
  explicit MessageTooLarge(std::size_t limit)
      : ProtocolError("Bolt message larger than " + std::to_string(limit) + " bytes"), limit_(limit) {}
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
};

// Appends message to out as chunks with the closing empty chunk.
void append_chunked(std::string& out, std::string_view message);

// Reads whole messages from a stream, buffering so that small messages cost one read call.
class MessageReader {
 public:
  // A message longer than max_message_bytes is a MessageTooLarge error (0: no limit).
  explicit MessageReader(ByteStream& stream, std::size_t max_message_bytes = 0)
      : stream_(stream), max_(max_message_bytes) {}

  void set_max_message_bytes(std::size_t max) { max_ = max; }
  // Reads after the deadline throw TimedOut; nullopt waits for ever.
  void set_deadline(std::optional<ByteStream::Deadline> deadline) { deadline_ = deadline; }

  // The next message into out. False when the stream ended cleanly between messages; throws
  // ConnectionError when it ends inside one.
  bool next(std::string& out);
  // Bytes read from the stream but not yet handed out (for handshakes read before framing).
  void read_raw(char* buf, std::size_t size);
  // True when bytes of a further message are already here, so reading it will not block long.
  bool has_buffered() const { return end_ > pos_; }

 private:
  bool fill();  // reads more; false at end of stream
  ByteStream& stream_;
  std::size_t max_;
  std::optional<ByteStream::Deadline> deadline_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace velmora::platform::bolt
