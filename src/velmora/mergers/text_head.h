// The text of an input file as the mergers judge it: UTF-8, decompressed when it is gzip, and
// only as much of it as the judgement needs, so a large dump is never read whole to look at
// its first lines.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/bound.h"

namespace velmora::mergers {

// The first `limit` characters of UTF-8 `bytes` (all of them when limit is 0). `cut` says the
// bytes may end inside a character, which then does not count. Throws std::runtime_error when
// they are not UTF-8.
std::string utf8_prefix(std::string_view bytes, std::size_t limit, bool cut);

// The first `limit` characters of a file's text, decompressed when `gzip`: no more than the
// 4 * limit bytes those characters can take are read or decompressed. An empty file is an empty
// text, gzip or not. Throws std::invalid_argument for a limit of 0, and std::runtime_error with
// the reason (a file that cannot be read, a directory, not a gzip stream, not UTF-8).
std::string text_head(const std::filesystem::path& file, std::size_t limit, bool gzip);
// The whole text of a file, no more than `expanded` bytes (the dump limit of the caller's
// configuration), a gzip one decompressed; the errors of text_head, and platform::BoundExceeded
// past the bound, before a plain file is read.
std::string whole_text(const std::filesystem::path& file, bool gzip, const platform::Bound& expanded);

}  // namespace velmora::mergers
