/*
 * Packs a string into a gzip file in one go and unpacks gzip files piece by piece under a byte
 * limit. All reading runs through one State: refill() takes compressed bytes from the descriptor
 * into `in`, inflates them into `out` and tests the running total before the piece can be handed
 * on. read() and getline() copy from `out` and advance the same cursor, so calls to the two can be
 * mixed. read_file and read_prefix each build a short-lived reader of their own.
 */
#include "platform/gzip.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace velmora::platform::gzip {

namespace {

constexpr std::size_t kChunk = 1 << 16;
// zlib's window bits for "gzip wrapper only": a file without a gzip header is refused rather than
// passed through as it is.
constexpr int kGzipOnly = 15 + 16;

}  // namespace

void write_file(const std::filesystem::path& target, std::string_view data) {
  std::filesystem::path tmp = target;
  // Appended to the whole name, so dump.gz is built as dump.gz.part in the same directory and the
  // rename below stays within one file system.
  tmp += ".part";
  {
    gzFile raw = gzopen(tmp.c_str(), "wb");
    if (raw == nullptr) throw std::runtime_error("cannot write " + tmp.string());
    size_t done = 0;
    while (done < data.size()) {
      // gzwrite takes an unsigned length but returns an int, so pieces stay at 1 MiB: 2.5 MiB goes
      // out as two full pieces and one of 512 KiB.
      const unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size() - done, 1u << 20));
      if (gzwrite(raw, data.data() + done, chunk) != static_cast<int>(chunk)) {
        gzclose(raw);
        std::error_code ec;
        std::filesystem::remove(tmp, ec);
        throw std::runtime_error("cannot write " + tmp.string());
      }
      done += chunk;
    }
    // zlib may still hold buffered data and has yet to write the gzip trailer, so a full disk can
    // show up only here.
    if (gzclose(raw) != Z_OK) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      throw std::runtime_error("cannot write " + tmp.string());
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, target, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    throw std::runtime_error("cannot write " + target.string());
  }
}

// The file, zlib's inflater over it, and the text unpacked but not yet handed out.
struct BoundedReader::State {
  std::string name;
  Bound bound;
  int fd = -1;
  z_stream zs{};
  std::vector<unsigned char> in = std::vector<unsigned char>(kChunk);
  std::vector<char> out = std::vector<char>(kChunk);
  // out[out_pos, out_len) is the text still to hand out; equal values mean the buffer is spent.
  std::size_t out_pos = 0;
  std::size_t out_len = 0;
  // Runs ahead of handed_out by whatever is still in `out`; the bound is tested against this
  // count.
  std::uint64_t unpacked = 0;
  std::uint64_t handed_out = 0;
  bool input_done = false;
  bool member_done = false;  // the last byte read closed a member
  bool ended = false;
  bool started = false;  // the first bytes have been read and found to open a gzip member

  State(const std::filesystem::path& source, Bound b) : name(source.string()), bound(std::move(b)) {
    fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + name);
    // A constructor that throws gets no destructor call, so the descriptor is closed by hand on
    // this path.
    if (inflateInit2(&zs, kGzipOnly) != Z_OK) {
      ::close(fd);
      throw std::runtime_error("out of memory reading " + name);
    }
  }
  ~State() {
    inflateEnd(&zs);
    ::close(fd);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  [[noreturn]] void invalid() const { throw std::runtime_error(name + " is not a valid gzip file"); }

  void read_input() {
    ssize_t n = 0;
    do {
      n = ::read(fd, in.data(), in.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + name);
    input_done = n == 0;
    zs.next_in = in.data();
    zs.avail_in = static_cast<uInt>(n);
    // Plain text under a .gz name is told apart from a damaged gzip file.
    if (!started && (n < 2 || in[0] != 0x1f || in[1] != 0x8b)) throw std::runtime_error(name + " is not a gzip file");
    started = true;
  }

  // Unpacks the next piece of text into out; false at the end of the last member.
  bool refill() {
    out_pos = out_len = 0;
    // A pass can use up input and yield no text, as with a header or an empty member; returning
    // then would look like the end.
    while (out_len == 0) {
      if (ended) return false;
      if (zs.avail_in == 0) read_input();
      if (zs.avail_in == 0) {
        if (!member_done) invalid();  // nothing at all, or a member cut short
        ended = true;
        return false;
      }
      member_done = false;  // input follows: it must be (the rest of) a member
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) invalid();
      out_len = out.size() - zs.avail_out;
      if (rc == Z_STREAM_END) {
        member_done = true;
        // Readies the inflater for another member; next_in and avail_in still point at the bytes
        // after this one.
        if (inflateReset(&zs) != Z_OK) invalid();
      }
      unpacked += out_len;
      // With a bound of 100000, a first piece of 65536 bytes passes; a second full one makes
      // 131072 and throws.
      if (unpacked > bound.max) exceeded(name + " unpacks to", bound, "bytes");
    }
    return true;
  }

  bool available() { return out_pos < out_len || refill(); }
};

BoundedReader::BoundedReader(const std::filesystem::path& source, Bound bound)
    : state_(std::make_unique<State>(source, std::move(bound))) {}
BoundedReader::~BoundedReader() = default;
BoundedReader::BoundedReader(BoundedReader&&) noexcept = default;
BoundedReader& BoundedReader::operator=(BoundedReader&&) noexcept = default;

std::size_t BoundedReader::read(char* buf, std::size_t n) {
  State& s = *state_;
  std::size_t done = 0;
  // The count is tested first, so nothing more is unpacked once n bytes are there.
  while (done < n && s.available()) {
    const std::size_t take = std::min(n - done, s.out_len - s.out_pos);
    std::memcpy(buf + done, s.out.data() + s.out_pos, take);
    s.out_pos += take;
    done += take;
  }
  s.handed_out += done;
  return done;
}

// A line that crosses the end of `out` is gathered in fragments over several refills. The text
// "ab\ncd" gives "ab" at position 3, then "cd" at position 5, then false.
bool BoundedReader::getline(std::string& line) {
  State& s = *state_;
  line.clear();
  bool any = false;
  while (s.available()) {
    any = true;
    const char* from = s.out.data() + s.out_pos;
    const std::size_t left = s.out_len - s.out_pos;
    const void* newline = std::memchr(from, '\n', left);
    const std::size_t take = newline == nullptr ? left : static_cast<const char*>(newline) - from;
    line.append(from, take);
    s.out_pos += take;
    s.handed_out += take;
    if (newline != nullptr) {
      ++s.out_pos;
      ++s.handed_out;
      return true;
    }
  }
  return any;
}

std::uint64_t BoundedReader::position() const { return state_->handed_out; }

std::string read_file(const std::filesystem::path& source, const Bound& bound) {
  BoundedReader reader(source, bound);
  std::string text;
  char buf[kChunk];
  while (std::size_t n = reader.read(buf, sizeof buf)) text.append(buf, n);
  return text;
}

std::string read_prefix(const std::filesystem::path& source, std::size_t n) {
  BoundedReader reader(source, Bound{std::numeric_limits<std::uint64_t>::max(), ""});
  std::string text(n, '\0');
  // Cut to what was really read: a text of 10 bytes asked for 64 ends up 10 long, without padding.
  text.resize(reader.read(text.data(), n));
  return text;
}

}  // namespace velmora::platform::gzip
