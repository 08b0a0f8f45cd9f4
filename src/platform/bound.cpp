/*
 * Turns a bound that input has gone past into one sentence of refusal and throws it, with a byte
 * limit also shown in a larger unit.
 */
#include "platform/bound.h"

namespace velmora::platform {

namespace {

// 1073741824 bytes reads better as "1 GiB"; the exact figure stays in the text for scripts.
std::string binary_size(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  std::string best;
  std::uint64_t scaled = bytes;
  for (const char* unit : kUnits) {
    // A unit is taken while the division is exact: 1572864 gives 1536 KiB and stops there, while
    // 1000 or 1025 gives an empty string.
    if (scaled < 1024 || scaled % 1024 != 0) break;
    scaled /= 1024;
    best = std::to_string(scaled) + " " + unit;
  }
  return best;
}

}  // namespace

std::string excess_text(const std::string& what, const Bound& bound, const std::string& unit) {
  std::string text = what + " more than " + std::to_string(bound.max) + " " + unit;
  if (unit == "bytes") {
    const std::string size = binary_size(bound.max);
    if (!size.empty()) text += " (" + size + ")";
  }
  return text + "; the limit is set by " + bound.setting;
}

void exceeded(const std::string& what, const Bound& bound, const std::string& unit) {
  throw BoundExceeded(excess_text(what, bound, unit));
}

}  // namespace velmora::platform
