#include "platform/bolt/chunking.h"

#include <algorithm>
#include <cstdint>

#include "platform/bolt/packstream.h"

namespace velmora::platform::bolt {

void append_chunked(std::string& out, std::string_view message) {
  out.reserve(out.size() + message.size() + 2 * (message.size() / kMaxChunk + 2));
  while (!message.empty()) {
    const std::size_t n = message.size() < kMaxChunk ? message.size() : kMaxChunk;
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
    out.append(message.substr(0, n));
    message.remove_prefix(n);
  }
  out.push_back('\0');
  out.push_back('\0');
}

bool MessageReader::fill() {
  if (pos_ == end_) {
    pos_ = end_ = 0;
  } else if (buf_.size() - end_ < 4096 && pos_ > 0) {
    std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.begin() + static_cast<std::ptrdiff_t>(end_),
              buf_.begin());
    end_ -= pos_;
    pos_ = 0;
  }
  // Starts small: a connection that has not logged in may send only small messages, and
  // should hold little memory while it waits.
  if (buf_.size() - end_ < 4096) buf_.resize(buf_.empty() ? 8192 : buf_.size() * 2);
  if (deadline_ && !stream_.wait_readable(*deadline_)) throw TimedOut("timed out waiting for the peer");
  const std::size_t n = stream_.read_some(buf_.data() + end_, buf_.size() - end_);
  end_ += n;
  return n > 0;
}

void MessageReader::read_raw(char* buf, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    if (pos_ == end_ && !fill()) throw ConnectionError("connection closed by peer");
    const std::size_t n = std::min(size - got, end_ - pos_);
    std::copy_n(buf_.data() + pos_, n, buf + got);
    pos_ += n;
    got += n;
  }
}

bool MessageReader::next(std::string& out) {
  out.clear();
  bool started = false;
  for (;;) {
    while (end_ - pos_ < 2) {
      if (!fill()) {
        if (!started && pos_ == end_) return false;
        throw ConnectionError("connection closed inside a message");
      }
    }
    const std::size_t size = (static_cast<std::uint8_t>(buf_[pos_]) << 8) | static_cast<std::uint8_t>(buf_[pos_ + 1]);
    if (size == 0) {
      pos_ += 2;
      if (started) return true;
      continue;  // keep-alive between messages
    }
    started = true;
    if (max_ != 0 && out.size() + size > max_) throw MessageTooLarge(max_);
    while (end_ - pos_ < 2 + size) {
      if (!fill()) throw ConnectionError("connection closed inside a message");
    }
    out.append(buf_.data() + pos_ + 2, size);
    pos_ += 2 + size;
  }
}

}  // namespace velmora::platform::bolt
