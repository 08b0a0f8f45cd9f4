#include "velmora/types/interfaces.h"

namespace velmora::types {

const InterfaceType* interface_by_name(std::string_view name) {
  for (const InterfaceType* t : {&IQueryable, &IResearchable, &IMergeable})
    if (t->name == name) return t;
  return nullptr;
}

}  // namespace velmora::types
