// Records built from Python keyword arguments.
#pragma once

#include <set>
#include <string>

#include "common.h"

namespace velmora::python {

// Records are built from keyword arguments through their dictionary form, so that Python
// callers get the same value checks as stored dictionaries. Unknown names are refused as a
// keyword call refuses them.
template <class Record>
Record record_from_kwargs(const char* name, const char* first_field, py::object first, const py::kwargs& kwargs) {
  static const std::set<std::string> fields = [] {
    std::set<std::string> keys;
    const Json sample = Record(std::string("x")).to_dict();
    for (const auto& [key, value] : sample.items()) keys.insert(key);
    return keys;
  }();
  Json data = Json::object();
  data[first_field] = from_python(first);
  for (auto item : kwargs) {
    std::string key = item.first.cast<std::string>();
    if (!fields.count(key) || key == first_field) {
      throw py::type_error(std::string(name) + "() got an unexpected keyword argument '" + key + "'");
    }
    data[key] = from_python(item.second);
  }
  Record record = Record::from_dict(data);
  // A record built without an id gets the default of a constructed record (12 bare hexadecimal
  // digits), not the prefixed one that rebuilding a stored map without an id gives.
  if (!data.contains("id")) record.id = Record(std::string("x")).id;
  return record;
}

}  // namespace velmora::python
