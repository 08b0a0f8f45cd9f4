// gzip files (RFC 1952) as the system's Cypher dumps use them. Reading is streamed and bounded:
// a few kilobytes of gzip can stand for gigabytes, so nothing here unpacks past the bound its
// caller gives, and nothing needs the whole text in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/bound.h"

namespace velmora::platform::gzip {

// Writes `data` gzip-compressed to `target` through a temporary file beside it and a rename, so
// that a half-written archive never stands under the final name. Throws std::runtime_error.
void write_file(const std::filesystem::path& target, std::string_view data);

// A gzip file read front to back, in chunks or line by line, never unpacking more than
// `bound.max` bytes. Members written one after another read as one text, as gunzip reads them.
// Every call throws std::runtime_error when the file is not a complete gzip stream (or is no gzip
// at all), and platform::BoundExceeded, naming the bound's setting, once the text would grow past
// the bound.
class BoundedReader {
 public:
  // Opens source; throws std::runtime_error when it cannot be read.
  BoundedReader(const std::filesystem::path& source, Bound bound);
  ~BoundedReader();
  BoundedReader(BoundedReader&&) noexcept;
  BoundedReader& operator=(BoundedReader&&) noexcept;

  // Up to n bytes of text into buf; 0 only at the end of the text.
  std::size_t read(char* buf, std::size_t n);

  // The next line, without its "\n" (a "\r" before it is kept); false, with line empty, at the
  // end. A last line without "\n" is still a line. A line is held whole, so it is bounded only by
  // the reader's bound.
  bool getline(std::string& line);

  // The bytes of text handed out so far.
  std::uint64_t position() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The whole text of a gzip file, bounded as BoundedReader reads it.
std::string read_file(const std::filesystem::path& source, const Bound& bound);

// The first n bytes of the text (fewer when it is shorter): a look at the start of a file,
// unpacking no more than that.
std::string read_prefix(const std::filesystem::path& source, std::size_t n);

}  // namespace velmora::platform::gzip
