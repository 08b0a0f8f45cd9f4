#include "graphd/value.h"

#include <algorithm>
#include <string>

#include "graphd/common/value_ops.h"
#include "graphd/cypher_error.h"

namespace velmora::graphd {

namespace {
int item_nesting(const Value& v) { return v.nesting(); }
int item_nesting(const std::pair<const std::string, Value>& kv) { return kv.second.nesting(); }
}  // namespace

template <typename T>
std::shared_ptr<const Value::Nested<T>> Value::nest(T items) {
  int deepest = 0;
  for (const auto& item : items) deepest = std::max(deepest, item_nesting(item));
  if (deepest >= kMaxNesting)
    throw CypherError(codes::kArgumentError,
                      "Cannot build a list or map nested more than " + std::to_string(kMaxNesting) + " levels deep");
  return std::make_shared<const Nested<T>>(Nested<T>{std::move(items), deepest + 1});
}

Value::Value(List l) : data_(nest(std::move(l))) {}
Value::Value(Map m) : data_(nest(std::move(m))) {}

int Value::nesting() const {
  if (is_list()) return std::get<std::shared_ptr<const Nested<List>>>(data_)->depth;
  if (is_map()) return std::get<std::shared_ptr<const Nested<Map>>>(data_)->depth;
  return 0;
}

const char* type_name(ValueType type) {
  switch (type) {
    case ValueType::Null: return "NULL";
    case ValueType::Boolean: return "Boolean";
    case ValueType::Integer: return "Integer";
    case ValueType::Float: return "Float";
    case ValueType::String: return "String";
    case ValueType::List: return "List";
    case ValueType::Map: return "Map";
    case ValueType::Node: return "Node";
    case ValueType::Relationship: return "Relationship";
    case ValueType::Path: return "Path";
    case ValueType::Date: return "Date";
    case ValueType::LocalDateTime: return "LocalDateTime";
    case ValueType::DateTime: return "DateTime";
  }
  return "?";
}

std::string Value::debug_string() const { return cypher_literal(*this); }

bool operator==(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case ValueType::Null: return true;
    case ValueType::Boolean: return a.as_bool() == b.as_bool();
    case ValueType::Integer: return a.as_int() == b.as_int();
    case ValueType::Float: return a.as_float() == b.as_float();
    case ValueType::String: return a.as_string() == b.as_string();
    case ValueType::List:
      // Walked as the engine's own comparisons are: a list of shared sub-lists may hold more
      // elements than a walk can visit.
      if (a.as_list().size() == b.as_list().size()) visit_elements(a.as_list().size());
      return a.as_list() == b.as_list();
    case ValueType::Map:
      if (a.as_map().size() == b.as_map().size()) visit_elements(a.as_map().size());
      return a.as_map() == b.as_map();
    case ValueType::Node: {
      const Node &x = a.as_node(), &y = b.as_node();
      return x.id == y.id && x.labels == y.labels && x.properties == y.properties;
    }
    case ValueType::Relationship: {
      const Relationship &x = a.as_relationship(), &y = b.as_relationship();
      return x.id == y.id && x.type == y.type && x.start_id == y.start_id && x.end_id == y.end_id &&
             x.properties == y.properties;
    }
    case ValueType::Path: return order_compare(a, b) == 0;
    case ValueType::Date: return a.as_date().days == b.as_date().days;
    case ValueType::LocalDateTime:
      return a.as_local_datetime().seconds == b.as_local_datetime().seconds &&
             a.as_local_datetime().nanos == b.as_local_datetime().nanos;
    case ValueType::DateTime: {
      const DateTime &x = a.as_datetime(), &y = b.as_datetime();
      bool zones = (!x.zone_id && !y.zone_id) || (x.zone_id && y.zone_id && *x.zone_id == *y.zone_id);
      return x.seconds == y.seconds && x.nanos == y.nanos && x.offset_seconds == y.offset_seconds && zones;
    }
  }
  return false;
}

}  // namespace velmora::graphd
