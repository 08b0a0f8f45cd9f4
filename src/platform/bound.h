// A limit on input from outside (what an archive unpacks to, how long a request line may be),
// carried with the name of the setting that changes it, so that every refusal can say both.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/error.h"

namespace velmora::platform {

struct Bound {
  std::uint64_t max = 0;
  std::string setting;  // the configuration key, named in the refusal
};

// Input went past a bound. The message names the bound and its setting.
class BoundExceeded : public platform::Error {
 public:
  explicit BoundExceeded(const std::string& message) : platform::Error(platform::ErrorKind::limit, message) {}
};

// "<what> more than <max> <unit>; the limit is set by <setting>", bytes also in KiB, MiB or GiB
// when they divide evenly; unit is "bytes", "members", "seconds", ...
std::string excess_text(const std::string& what, const Bound& bound, const std::string& unit);
// Throws BoundExceeded with that text.
[[noreturn]] void exceeded(const std::string& what, const Bound& bound, const std::string& unit);

}  // namespace velmora::platform
