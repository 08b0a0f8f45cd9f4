// An error of a command whose documented line has a form of its own.
#pragma once

#include <string>
#include <utility>

#include "platform/cli.h"

namespace velmora::platform::cli {

// Printed by run as `line` itself instead of "Error: <message>" ("Error creating workspace:
// <why>"; further lines of it go to stderr too), then `then` on stdout and the given status.
struct RenderedError : CommandError {
  explicit RenderedError(const std::string& line, std::string then = "", int status = 1)
      : CommandError(line, std::move(then), status) {}
};

}  // namespace velmora::platform::cli
