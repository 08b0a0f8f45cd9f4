// YAML read safely into plain values (mappings, sequences, text, numbers, booleans, null) with
// the scalar resolution of YAML 1.1 as Python's safe loader gives it, and written in block style.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace velmora::platform::yaml {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The first document of text; an empty document gives null. Throws Error on invalid YAML.
Json load(std::string_view text);
// The file's first document; throws Error naming the file when it cannot be read or parsed.
Json load_file(const std::filesystem::path& path);

struct DumpOptions {
  bool sort_keys = false;
};

// Block style: one key per line, nested mappings indented by two, sequence items as "- ".
// Strings that would read back as another type (or not at all) are quoted.
std::string dump(const Json& value, const DumpOptions& options = {});

}  // namespace velmora::platform::yaml
