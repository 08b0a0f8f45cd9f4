// Cutting a cypher-shell script into what it runs: statements ended by ";" and shell commands
// (":begin", ":commit", ...) on lines of their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::graphd::tools {

struct ScriptItem {
  enum class Kind { kStatement, kCommand };
  Kind kind;
  std::string text;  // the statement without its ";", or the command word with its arguments
};

// Splits at ";" outside string literals, back-quoted names and comments. A last statement
// without ";" is kept.
std::vector<ScriptItem> split_script(std::string_view script);

}  // namespace velmora::graphd::tools
