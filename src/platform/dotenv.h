// Reader of `.env` files with python-dotenv's line rules: blank lines and "#" comments are
// skipped, an `export ` prefix is dropped, values may be single-quoted (\\ and \' escapes),
// double-quoted (\\ \' \" \a \b \f \n \r \t \v escapes, may span lines) or bare (an inline
// comment after blank space is cut, trailing blanks dropped). A line that cannot be read is
// skipped and the next one is read. `${VAR}` references are kept as written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::platform::dotenv {

using Entries = std::vector<std::pair<std::string, std::string>>;

// The file's assignments in the order of their first appearance; a name given twice keeps the
// later value. Names without "=" are left out. A missing file gives an empty list; a file that
// exists but cannot be read throws std::runtime_error.
Entries read(const std::filesystem::path& path);

// The same rules applied to text already in memory.
Entries parse(std::string_view text);

}  // namespace velmora::platform::dotenv
