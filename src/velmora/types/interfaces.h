// The structural interface types: an agent conforms by offering the operations, without
// deriving from anything. They meet the rest of the system through their names as text, which
// are compared whole and case-sensitively.
#pragma once

#include <string_view>

namespace velmora::types {

struct InterfaceType {
  std::string_view name;
  friend bool operator==(const InterfaceType&, const InterfaceType&) = default;
};

inline constexpr InterfaceType IQueryable{"IQueryable"};
inline constexpr InterfaceType IResearchable{"IResearchable"};
inline constexpr InterfaceType IMergeable{"IMergeable"};

// The structural type named exactly `name`, if any.
const InterfaceType* interface_by_name(std::string_view name);

}  // namespace velmora::types
