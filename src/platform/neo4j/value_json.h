// Graph values as plain JSON values, for the readers of the workspace graph: temporal values
// become their ISO-8601 text, nodes and relationships their property maps; and JSON values as
// statement parameters.
#pragma once

#include <string>
#include <type_traits>
#include <variant>

#include "platform/json.h"
#include "platform/neo4j/types.h"

namespace velmora::platform::neo4j {

inline Json to_json(const Map& map);

inline Json to_json(const Value& value) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return nullptr;
        else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, double> ||
                           std::is_same_v<T, std::string>)
          return v;
        else if constexpr (std::is_same_v<T, List>) {
          Json out = Json::array();
          for (const auto& e : v) out.push_back(to_json(e));
          return out;
        } else if constexpr (std::is_same_v<T, Map>)
          return to_json(v);
        else if constexpr (std::is_same_v<T, Node> || std::is_same_v<T, Relationship>)
          return to_json(v.properties);
        else if constexpr (std::is_same_v<T, Date> || std::is_same_v<T, Time> || std::is_same_v<T, LocalTime> ||
                           std::is_same_v<T, LocalDateTime> || std::is_same_v<T, DateTime> ||
                           std::is_same_v<T, Duration>)
          return v.to_string();
        else if constexpr (std::is_same_v<T, Bytes>)
          return Json::binary({v.data.begin(), v.data.end()});
        else
          return nullptr;  // paths, points and unknown structures do not occur in records
      },
      value.storage());
}

inline Json to_json(const Map& map) {
  Json out = Json::object();
  for (const auto& [k, v] : map) out[k] = to_json(v);
  return out;
}

// A plain JSON value as a statement parameter: objects become maps, arrays lists; binary and
// discarded values become null.
inline Value to_value(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean: return j.get<bool>();
    case Json::value_t::number_integer: return j.get<std::int64_t>();
    case Json::value_t::number_unsigned: return static_cast<std::int64_t>(j.get<std::uint64_t>());
    case Json::value_t::number_float: return j.get<double>();
    case Json::value_t::string: return j.get<std::string>();
    case Json::value_t::array: {
      List out;
      out.reserve(j.size());
      for (const auto& e : j) out.push_back(to_value(e));
      return out;
    }
    case Json::value_t::object: {
      Map out;
      out.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) out.append(it.key(), to_value(it.value()));
      return out;
    }
    default: return Value();
  }
}

}  // namespace velmora::platform::neo4j
