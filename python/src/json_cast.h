// The one conversion between the toolkit's JSON values and Python values: objects are dicts
// (insertion order kept), arrays lists, and numbers, text, flags and null their Python kinds.
// Including this header makes every velmora::Json parameter and return value convert on its own.
#pragma once

#include <pybind11/pybind11.h>

#include "platform/json.h"

namespace velmora::python {

namespace py = pybind11;

py::object to_python(const Json& value);
// Throws TypeError naming the Python type for a value JSON cannot hold, ValueError for lists and
// dicts nested deeper than platform::json::kMaxDepth (one that holds itself among them).
Json from_python(py::handle value);

}  // namespace velmora::python

namespace pybind11::detail {

template <>
struct type_caster<velmora::Json> {
  PYBIND11_TYPE_CASTER(velmora::Json, const_name("object"));

  bool load(handle src, bool) {
    try {
      value = velmora::python::from_python(src);
      return true;
    } catch (const pybind11::type_error&) {
      return false;
    }
  }

  static handle cast(const velmora::Json& src, return_value_policy, handle) {
    return velmora::python::to_python(src).release();
  }
};

}  // namespace pybind11::detail
