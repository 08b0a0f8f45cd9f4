// The one root of the errors the code base throws: each carries its message (what() is the
// message alone) and its kind, a value a caller can branch on where the class is not its business.
// velmora::VelmoraError stands on it for the system's modules.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#pragma GCC visibility push(default)

namespace velmora::platform {

enum class ErrorKind {
  general,
  invalid_input,    // a value given to an operation that it refuses
  parse,            // a text or file that does not read as its format
  type,             // a value of another type than the operation takes
  not_found,        // a named thing that does not exist
  already_exists,   // a thing to create that is there already
  configuration,    // a setting or a settings file that is wrong
  state,            // an operation the thing's present state does not allow
  limit,            // a size, depth or count beyond its bound
  timeout,          // a deadline that passed
  connection,       // a peer that could not be reached or broke off
  protocol,         // a peer that spoke out of turn
  database,         // a failure the graph or store reported
  unavailable,      // a facility this installation or machine lacks
  not_implemented,  // an operation a kind of thing does not provide
  command,          // a command's own error, printed by the command boundary
  usage,            // a command line that does not parse
  interrupted,      // a question or an operation the user stopped
};

// The kind's name as written above ("invalid_input").
constexpr std::string_view error_kind_name(ErrorKind kind) {
  constexpr std::string_view names[] = {
      "general",       "invalid_input", "parse",           "type",    "not_found",  "already_exists",
      "configuration", "state",         "limit",           "timeout", "connection", "protocol",
      "database",      "unavailable",   "not_implemented", "command", "usage",      "interrupted"};
  return names[static_cast<int>(kind)];
}

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

}  // namespace velmora::platform

#pragma GCC visibility pop
