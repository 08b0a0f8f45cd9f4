// YAML read safely into plain values (mappings, sequences, text, numbers, booleans, null) with
// the scalar resolution of YAML 1.1 as Python's safe loader gives it, and written in block style.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/error.h"

namespace velmora::platform::yaml {

class Error : public platform::Error {
 public:
  explicit Error(const std::string& message) : platform::Error(platform::ErrorKind::parse, message) {}
};

// The first document of text; an empty document gives null. Throws Error on invalid YAML, on
// tags that would build anything but plain values, and on aliases that expand far beyond the
// text's size. Plain scalars resolve as in YAML 1.1: yes/no/on/off/true/false in their three
// spellings are booleans, ~/null/empty are null, integers may be 0x, 0b, leading-0 octal,
// base 60 ("1:30") or carry "_" ("0o17" is text, as YAML 1.1 has no such prefix), floats include
// .inf/.nan and "1.0e+5" ("1e5" is text). Dates and times stay text. A repeated key keeps its
// first place and the last value; "<<" merges mappings; keys that are not text become the
// scalar's text as written.
Json load(std::string_view text);
// The file's first document; throws Error naming the file when it cannot be read or parsed.
Json load_file(const std::filesystem::path& path);

struct DumpOptions {
  bool sort_keys = false;
};

// Block style: one key per line, nested mappings indented by two, sequences under a key at
// the key's own indentation, items as "- ", empty collections as {} and []. Strings that would
// read back as another type, or not as themselves, are single-quoted ('yes', '123', '', ' x',
// 'a: b', dates); strings with line breaks or other control characters are double-quoted with
// escapes. A lone plain scalar is followed by the document end marker "...".
std::string dump(const Json& value, const DumpOptions& options = {});

}  // namespace velmora::platform::yaml
