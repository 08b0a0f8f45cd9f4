// The record kinds and statuses in Python: standard `enum.Enum` classes whose members carry their
// stored text as value (NodeType.FINDING.value == "finding"). They are names, not numbers: no
// int() of a member, iteration over the class, and NodeType("finding") to look a value up.
// Including this header makes every NodeType and NodeStatus parameter and result convert on its
// own; bind_nodes makes the two classes.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "velmora/sdk/structures/nodes.h"

namespace velmora::python {

namespace py = pybind11;

template <class E>
struct TextEnum;

template <>
struct TextEnum<sdk::structures::NodeType> {
  static constexpr const char* name = "NodeType";
  static sdk::structures::NodeType from_value(std::string_view text) {
    return sdk::structures::node_type_from_value(text);
  }
};

template <>
struct TextEnum<sdk::structures::NodeStatus> {
  static constexpr const char* name = "NodeStatus";
  static sdk::structures::NodeStatus from_value(std::string_view text) {
    return sdk::structures::node_status_from_value(text);
  }
};

// The Python class of E, once bind_nodes has made it (a borrowed handle, alive with the module).
template <class E>
py::handle& text_enum_class() {
  static py::handle cls;
  return cls;
}

}  // namespace velmora::python

namespace pybind11::detail {

// Loads a member of the Python class of E and casts E to its member.
#define VELMORA_TEXT_ENUM_CASTER(E, NAME)                                                      \
  template <>                                                                                  \
  struct type_caster<E> {                                                                      \
    PYBIND11_TYPE_CASTER(E, const_name(NAME));                                                 \
    bool load(handle src, bool) {                                                              \
      handle cls = velmora::python::text_enum_class<E>();                                      \
      if (!cls || !isinstance(src, cls)) return false;                                         \
      value = velmora::python::TextEnum<E>::from_value(src.attr("value").cast<std::string>()); \
      return true;                                                                             \
    }                                                                                          \
    static handle cast(E src, return_value_policy, handle) {                                   \
      handle cls = velmora::python::text_enum_class<E>();                                      \
      if (!cls) throw cast_error(NAME " is not bound yet");                                    \
      return cls(std::string(velmora::sdk::structures::value(src))).release();                 \
    }                                                                                          \
  };

VELMORA_TEXT_ENUM_CASTER(velmora::sdk::structures::NodeType, "NodeType")
VELMORA_TEXT_ENUM_CASTER(velmora::sdk::structures::NodeStatus, "NodeStatus")

#undef VELMORA_TEXT_ENUM_CASTER

}  // namespace pybind11::detail
