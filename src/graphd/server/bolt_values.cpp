#include "graphd/server/bolt_values.h"

#include "platform/bolt/server_session.h"

namespace velmora::graphd::server {

namespace bolt = platform::bolt;

namespace {

bolt::Map props_to_bolt(const Map& m) {
  bolt::Map out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.append(k, to_bolt(v));
  return out;
}

bolt::Node node_to_bolt(const Node& n) { return bolt::Node{n.id, n.labels, props_to_bolt(n.properties), n.element_id}; }

bolt::Relationship rel_to_bolt(const Relationship& r) {
  return bolt::Relationship{r.id,         r.start_id,         r.end_id,        r.type, props_to_bolt(r.properties),
                            r.element_id, r.start_element_id, r.end_element_id};
}

Map props_from_bolt(const bolt::Map& m) {
  Map out;
  for (const auto& [k, v] : m) out.insert_or_assign(k, from_bolt(v));
  return out;
}

}  // namespace

bolt::Value to_bolt(const Value& v) {
  switch (v.type()) {
    case ValueType::Null: return bolt::Value();
    case ValueType::Boolean: return v.as_bool();
    case ValueType::Integer: return v.as_int();
    case ValueType::Float: return v.as_float();
    case ValueType::String: return v.as_string();
    case ValueType::List: {
      bolt::List out;
      out.reserve(v.as_list().size());
      for (const Value& e : v.as_list()) out.push_back(to_bolt(e));
      return out;
    }
    case ValueType::Map: return props_to_bolt(v.as_map());
    case ValueType::Node: return node_to_bolt(v.as_node());
    case ValueType::Relationship: return rel_to_bolt(v.as_relationship());
    case ValueType::Path: {
      const Path& p = v.as_path();
      bolt::Path out;
      for (const Node& n : p.nodes) out.nodes.push_back(node_to_bolt(n));
      for (const Relationship& r : p.relationships) out.relationships.push_back(rel_to_bolt(r));
      return out;
    }
    case ValueType::Date: return bolt::Date{v.as_date().days};
    case ValueType::LocalDateTime:
      return bolt::LocalDateTime{v.as_local_datetime().seconds, v.as_local_datetime().nanos};
    case ValueType::DateTime: {
      const DateTime& d = v.as_datetime();
      return bolt::DateTime{d.seconds, d.nanos, d.offset_seconds, d.zone_id ? *d.zone_id : std::string()};
    }
  }
  return bolt::Value();
}

Value from_bolt(const bolt::Value& value) {
  return std::visit(
      [&](const auto& v) -> Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return Value();
        else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, double> ||
                           std::is_same_v<T, std::string>)
          return Value(v);
        else if constexpr (std::is_same_v<T, bolt::List>) {
          List out;
          out.reserve(v.size());
          for (const bolt::Value& e : v) out.push_back(from_bolt(e));
          return Value(std::move(out));
        } else if constexpr (std::is_same_v<T, bolt::Map>)
          return Value(props_from_bolt(v));
        else if constexpr (std::is_same_v<T, bolt::Date>)
          return Value(Date{v.days});
        else if constexpr (std::is_same_v<T, bolt::LocalDateTime>)
          return Value(LocalDateTime{v.seconds, v.nanoseconds});
        else if constexpr (std::is_same_v<T, bolt::DateTime>) {
          DateTime d{v.epoch_seconds, v.nanoseconds, v.offset_seconds, nullptr};
          if (!v.zone_id.empty()) d.zone_id = std::make_shared<const std::string>(v.zone_id);
          return Value(std::move(d));
        } else {
          throw bolt::ServerFailure("Neo.ClientError.Statement.TypeError",
                                    "Parameters of type " + std::string(value.type_name()) + " are not supported");
        }
      },
      value.storage());
}

Map parameters_from_bolt(const bolt::Map& m) { return props_from_bolt(m); }

}  // namespace velmora::graphd::server
