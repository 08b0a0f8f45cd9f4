// The version of the velmora package; `velmora --version` prints it.
#pragma once

namespace velmora {

inline constexpr const char* VERSION = "0.1.0";

}  // namespace velmora
