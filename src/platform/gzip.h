// gzip files (RFC 1952, one member) as the system's Cypher dumps use them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::platform::gzip {

// Writes `data` gzip-compressed to `target` through a temporary file beside it and a rename, so
// that a half-written archive never stands under the final name. Throws std::runtime_error.
void write_file(const std::filesystem::path& target, std::string_view data);

// The decompressed bytes of a gzip file; at most `limit` bytes when a limit is given. Throws
// std::runtime_error when the file cannot be opened or is not a complete gzip stream.
std::string read_file(const std::filesystem::path& source, size_t limit = 0);

}  // namespace velmora::platform::gzip
