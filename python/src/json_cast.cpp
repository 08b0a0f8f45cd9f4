#include "json_cast.h"

#include <cmath>
#include <string>

namespace velmora::python {

py::object to_python(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return py::none();
    case Json::value_t::boolean: return py::bool_(value.get<bool>());
    case Json::value_t::number_integer: return py::int_(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return py::int_(value.get<std::uint64_t>());
    case Json::value_t::number_float: return py::float_(value.get<double>());
    case Json::value_t::string: return py::str(value.get_ref<const std::string&>());
    case Json::value_t::binary: {
      const auto& bin = value.get_binary();
      return py::bytes(reinterpret_cast<const char*>(bin.data()), bin.size());
    }
    case Json::value_t::array: {
      py::list out;
      for (const auto& item : value) out.append(to_python(item));
      return out;
    }
    case Json::value_t::object: {
      py::dict out;
      for (const auto& [key, item] : value.items()) out[py::str(key)] = to_python(item);
      return out;
    }
  }
  return py::none();
}

namespace {

// `depth` counts the lists and dicts around value: one that contains itself, or nests deeper than
// a JSON document may, is refused before the walk runs out of stack.
Json from_python_at(py::handle value, std::size_t depth) {
  if (value.is_none()) return nullptr;
  // bool before int: Python's bool is an int.
  if (py::isinstance<py::bool_>(value)) return value.cast<bool>();
  if (py::isinstance<py::int_>(value)) {
    try {
      return value.cast<std::int64_t>();
    } catch (const py::cast_error&) {
    }
    try {
      return value.cast<std::uint64_t>();
    } catch (const py::cast_error&) {
      throw py::type_error("integer " + std::string(py::str(value)) + " is too large for a JSON value");
    }
  }
  if (py::isinstance<py::float_>(value)) return value.cast<double>();
  if (py::isinstance<py::str>(value)) return value.cast<std::string>();
  if (py::isinstance<py::bytes>(value)) {
    std::string raw = value.cast<std::string>();
    return Json::binary(Json::binary_t::container_type(raw.begin(), raw.end()));
  }
  const bool container =
      py::isinstance<py::dict>(value) || py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value);
  if (container && depth >= platform::json::kMaxDepth)
    throw py::value_error("the value nests lists and dicts deeper than " + std::to_string(platform::json::kMaxDepth) +
                          " levels");
  if (py::isinstance<py::dict>(value)) {
    Json out = Json::object();
    for (auto item : value.cast<py::dict>()) {
      if (!py::isinstance<py::str>(item.first)) {
        throw py::type_error("JSON object keys must be str, not " +
                             std::string(py::str(py::type::of(item.first).attr("__name__"))));
      }
      out[item.first.cast<std::string>()] = from_python_at(item.second, depth + 1);
    }
    return out;
  }
  if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
    Json out = Json::array();
    for (auto item : value) out.push_back(from_python_at(item, depth + 1));
    return out;
  }
  // Enumeration members travel as their stored value (NodeType.FINDING as "finding").
  if (py::hasattr(py::type::of(value), "__members__") && py::hasattr(value, "value")) {
    return from_python_at(value.attr("value"), depth);
  }
  // Records that know their dictionary form travel as it.
  if (py::hasattr(value, "to_dict")) return from_python_at(value.attr("to_dict")(), depth + 1);
  throw py::type_error("Object of type " + std::string(py::str(py::type::of(value).attr("__name__"))) +
                       " is not JSON serializable");
}

}  // namespace

Json from_python(py::handle value) { return from_python_at(value, 0); }

}  // namespace velmora::python
