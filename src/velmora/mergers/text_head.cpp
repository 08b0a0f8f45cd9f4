#include "velmora/mergers/text_head.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "platform/gzip.h"

namespace velmora::mergers {

namespace fs = std::filesystem;

namespace {

// A character takes at most four bytes in UTF-8.
constexpr std::size_t kMaxCharacterBytes = 4;

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the UTF-8 sequence at `at`: 0 when it is not one, -1 when it is cut off by the
// end of `s`.
int sequence_length(std::string_view s, std::size_t at) {
  const auto c = static_cast<unsigned char>(s[at]);
  int n = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF)
    n = 2;
  else if (c >= 0xE0 && c <= 0xEF)
    n = 3, low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
  else if (c >= 0xF0 && c <= 0xF4)
    n = 4, low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
  else
    return 0;
  for (int k = 1; k < n; ++k) {
    if (at + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[at + k]);
    if (k == 1 ? (b < low || b > high) : !continuation(b)) return 0;
  }
  return n;
}

// At most `limit` bytes from the start of a plain file.
std::string first_bytes(const fs::path& file, std::size_t limit) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(file.string() + ": " + std::strerror(errno));
  std::string out(limit, '\0');
  std::size_t have = 0;
  while (have < limit) {
    const ssize_t n = ::read(fd, out.data() + have, limit - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw std::runtime_error(file.string() + ": " + std::strerror(err));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(have);
  return out;
}

// zlib takes an empty file for one that is not gzip; it holds no text.
bool empty_gzip(const fs::path& file, bool gzip) {
  std::error_code ec;
  return gzip && fs::is_regular_file(file, ec) && fs::file_size(file, ec) == 0 && !ec;
}

}  // namespace

std::string utf8_prefix(std::string_view bytes, std::size_t limit, bool cut) {
  std::size_t at = 0, count = 0;
  while (at < bytes.size() && (limit == 0 || count < limit)) {
    const int n = sequence_length(bytes, at);
    if (n == -1 && cut) break;
    if (n <= 0) throw std::runtime_error("the input is not UTF-8 text (byte " + std::to_string(at) + ")");
    at += static_cast<std::size_t>(n);
    ++count;
  }
  return std::string(bytes.substr(0, at));
}

std::string text_head(const fs::path& file, std::size_t limit, bool gzip) {
  if (limit == 0) throw std::invalid_argument("a head of a text holds at least one character");
  if (empty_gzip(file, gzip)) return "";
  const std::size_t byte_limit = limit * kMaxCharacterBytes;
  const std::string bytes = gzip ? platform::gzip::read_prefix(file, byte_limit) : first_bytes(file, byte_limit);
  return utf8_prefix(bytes, limit, bytes.size() == byte_limit);
}

std::string whole_text(const fs::path& file, bool gzip, const platform::Bound& expanded) {
  if (empty_gzip(file, gzip)) return "";
  if (gzip) return utf8_prefix(platform::gzip::read_file(file, expanded), 0, false);
  // A plain text is held to the same bound, known from its size before any of it is read.
  const std::uintmax_t size = fs::file_size(file);
  if (size > expanded.max) platform::exceeded(file.string() + " holds", expanded, "bytes");
  return utf8_prefix(first_bytes(file, static_cast<std::size_t>(size)), 0, false);
}

}  // namespace velmora::mergers
