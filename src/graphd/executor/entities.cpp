/*
 * Turns the id references that rows carry for nodes and relationships into property values and
 * full result copies. The live lookups go from an id to the graph's record or throw, and
 * property_of reads entities through them. materialize walks a value recursively, swaps references
 * for copies with labels, properties and element ids, and leaves parts without entities as they
 * were. The last function vets lists before they are stored and charges them to the statement's
 * memory.
 */
#include "graphd/executor/entities.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "graphd/cypher_error.h"
#include "graphd/common/temporal.h"

namespace velmora::graphd::exec {

void type_error(const std::string& message) { throw CypherError(codes::kTypeError, message); }

Value node_ref(int64_t id) {
  Node n;
  n.id = id;
  return Value(std::move(n));
}

Value rel_ref(const storage::RelRecord& r) {
  Relationship rel;
  rel.id = r.id;
  rel.start_id = r.start;
  rel.end_id = r.end;
  return Value(std::move(rel));
}

storage::NodeRecord& live_node(ExecContext& ctx, const Value& v) {
  int64_t id = v.as_node().id;
  storage::NodeRecord* n = ctx.g.node(id);
  if (!n)
    throw CypherError(codes::kEntityNotFound,
                      "Node with id " + std::to_string(id) + " has been deleted in this transaction");
  return *n;
}

storage::RelRecord& live_rel(ExecContext& ctx, const Value& v) {
  int64_t id = v.as_relationship().id;
  storage::RelRecord* r = ctx.g.rel(id);
  if (!r)
    throw CypherError(codes::kEntityNotFound,
                      "Relationship with id " + std::to_string(id) + " has been deleted in this transaction");
  return *r;
}

namespace {

// Reads fields in local time: a DateTime is shifted by its offset first, so 23:30 UTC with an
// offset of 3600 gives hour 0 of the next day.
Value temporal_field(const Value& v, const std::string& key) {
  int64_t local = 0;
  int32_t nanos = 0;
  bool has_time = true;
  if (v.type() == ValueType::Date) {
    local = v.as_date().days * 86400;
    has_time = false;
  } else if (v.type() == ValueType::LocalDateTime) {
    local = v.as_local_datetime().seconds;
    nanos = v.as_local_datetime().nanos;
  } else {
    local = v.as_datetime().seconds + v.as_datetime().offset_seconds;
    nanos = v.as_datetime().nanos;
  }
  // Rounds down, not towards zero, so that secs stays within 0 to 86399 before the epoch too:
  // local = -1 gives days = -((1 + 86399) / 86400) = -1 and secs = 86399, which is 23:59:59.
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  temporal::civil_from_days(days, y, m, d);
  if (key == "year") return Value(y);
  if (key == "month") return Value(int64_t{m});
  if (key == "day") return Value(int64_t{d});
  // A Date has no clock fields: asking it for the hour ends in the error below instead of giving
  // 0.
  if (has_time) {
    if (key == "hour") return Value(secs / 3600);
    if (key == "minute") return Value(secs / 60 % 60);
    if (key == "second") return Value(secs % 60);
    // These three give the whole fraction of the second in their own unit, not leftover digits:
    // nanos = 123456789 gives 123, 123456 and 123456789.
    if (key == "millisecond") return Value(int64_t{nanos / 1000000});
    if (key == "microsecond") return Value(int64_t{nanos / 1000});
    if (key == "nanosecond") return Value(int64_t{nanos});
  }
  if (v.type() == ValueType::DateTime) {
    const DateTime& dt = v.as_datetime();
    // Epoch fields use the seconds without the offset, so the same instant reads alike in
    // different zones.
    if (key == "epochSeconds") return Value(dt.seconds);
    if (key == "epochMillis") return Value(dt.seconds * 1000 + dt.nanos / 1000000);
    if (key == "offsetSeconds") return Value(int64_t{dt.offset_seconds});
    if (key == "timezone")
      return dt.zone_id ? Value(*dt.zone_id)
                        : Value(temporal::format_datetime(DateTime{0, 0, dt.offset_seconds, nullptr}).substr(16));
  }
  throw CypherError(codes::kArgumentError, "No such field: " + key);
}

}  // namespace

Value property_of(ExecContext& ctx, const Value& v, const ast::Expr& property) {
  if (v.type() != ValueType::Node && v.type() != ValueType::Relationship) return property_of(ctx, v, property.name);
  // Without an id for the key, the overload by name takes over. It still looks the entity up, so a
  // deleted one raises an error rather than reading as null.
  auto key = ctx.names.find(ctx.g.keys, property.name);
  if (!key) return property_of(ctx, v, property.name);
  const storage::PropertyList& props = v.type() == ValueType::Node ? live_node(ctx, v).props : live_rel(ctx, v).props;
  const Value* p = storage::find_property(props, *key);
  return p ? *p : Value();
}

Value property_of(ExecContext& ctx, const Value& v, const std::string& key) {
  switch (v.type()) {
    case ValueType::Null: return Value();
    case ValueType::Node: {
      auto k = ctx.g.keys.find(key);
      // Looked up before k is tested, so that a deleted node raises EntityNotFound even when the
      // key has no id.
      storage::NodeRecord& n = live_node(ctx, v);
      if (!k) return Value();
      const Value* p = storage::find_property(n.props, *k);
      return p ? *p : Value();
    }
    case ValueType::Relationship: {
      auto k = ctx.g.keys.find(key);
      storage::RelRecord& r = live_rel(ctx, v);
      if (!k) return Value();
      const Value* p = storage::find_property(r.props, *k);
      return p ? *p : Value();
    }
    case ValueType::Map: {
      const Map& m = v.as_map();
      auto it = m.find(key);
      return it == m.end() ? Value() : it->second;
    }
    case ValueType::Date:
    case ValueType::LocalDateTime:
    case ValueType::DateTime: return temporal_field(v, key);
    default: type_error(std::string("Type mismatch: expected a map but was ") + type_name(v.type()));
  }
}

Map properties_map(ExecContext& ctx, const storage::PropertyList& props) {
  Map m;
  for (const auto& [k, v] : props) m.emplace(ctx.g.keys.name(k), v);
  return m;
}

// The leading 4 marks a node and the 5 below a relationship, which keeps node 7 and relationship 7
// apart.
std::string node_element_id(const ExecContext& ctx, int64_t id) {
  return "4:" + ctx.store_id + ":" + std::to_string(id);
}
std::string rel_element_id(const ExecContext& ctx, int64_t id) {
  return "5:" + ctx.store_id + ":" + std::to_string(id);
}

namespace {

// Unlike live_node, this does not throw for a deleted node: the copy then has its ids, but no
// labels or properties.
Node full_node(ExecContext& ctx, int64_t id) {
  Node out;
  out.id = id;
  out.element_id = node_element_id(ctx, id);
  if (storage::NodeRecord* n = ctx.g.node(id)) {
    for (uint32_t l : n->labels) out.labels.push_back(ctx.g.labels.name(l));
    out.properties = properties_map(ctx, n->props);
  }
  return out;
}

Relationship full_rel(ExecContext& ctx, const Relationship& ref) {
  Relationship out;
  out.id = ref.id;
  out.element_id = rel_element_id(ctx, ref.id);
  out.start_id = ref.start_id;
  out.end_id = ref.end_id;
  if (storage::RelRecord* r = ctx.g.rel(ref.id)) {
    out.type = ctx.g.types.name(r->type);
    out.start_id = r->start;
    out.end_id = r->end;
    out.properties = properties_map(ctx, r->props);
  } else {
    out.type = ref.type;
  }
  // Built last, since start_id and end_id may just have been replaced from the record.
  out.start_element_id = node_element_id(ctx, out.start_id);
  out.end_element_id = node_element_id(ctx, out.end_id);
  return out;
}

}  // namespace

namespace {

// The lists and maps materialize() has rebuilt, by the address of the original, and what it
// made of each (null: it holds no entity, and goes on as it is). A value of shared sub-lists
// is looked at once per sub-list, and its copy shares them as the original does.
using Rebuilt = std::unordered_map<const void*, std::optional<Value>>;

// Declared ahead because it and rebuilt_container call each other. An empty optional means that v
// holds no entity.
std::optional<Value> with_entities(ExecContext& ctx, const Value& v, Rebuilt& done);

// Copies only once an element has changed. For [1, 2, n, 3] with a node n, the first two steps
// copy nothing, the third starts out as [1, 2] and appends the full node, and the fourth appends 3
// as it is.
template <typename Container, typename Item>
std::optional<Value> rebuilt_container(ExecContext& ctx, const Container& items, Rebuilt& done, Item item) {
  if (auto it = done.find(&items); it != done.end()) return it->second;
  ctx.cancel.tick(items.size());
  std::optional<Container> out;
  size_t i = 0;
  for (auto at = items.begin(); at != items.end(); ++at, ++i) {
    std::optional<Value> e = with_entities(ctx, item(*at), done);
    if (!e && !out) continue;
    if (!out) out.emplace(items.begin(), at);  // what came before it, as it is
    if (e)
      item.put(*out, *at, std::move(*e));
    else
      item.put(*out, *at, Value(item(*at)));
  }
  std::optional<Value> made;
  if (out) made = Value(std::move(*out));
  // The key is an address, so the originals must stay alive and in place while done is used, which
  // is for one materialize call.
  return done.emplace(&items, std::move(made)).first->second;
}

struct ListItem {
  const Value& operator()(const Value& e) const { return e; }
  static void put(List& out, const Value&, Value&& v) { out.push_back(std::move(v)); }
};
struct MapItem {
  const Value& operator()(const std::pair<const std::string, Value>& e) const { return e.second; }
  static void put(Map& out, const std::pair<const std::string, Value>& e, Value&& v) {
    out.insert_or_assign(e.first, std::move(v));
  }
};

// Entities are not entered in done: a node that stands twice in a list is copied twice.
std::optional<Value> with_entities(ExecContext& ctx, const Value& v, Rebuilt& done) {
  switch (v.type()) {
    case ValueType::Node: return Value(full_node(ctx, v.as_node().id));
    case ValueType::Relationship: return Value(full_rel(ctx, v.as_relationship()));
    case ValueType::Path: {
      Path p;
      for (const auto& n : v.as_path().nodes) p.nodes.push_back(full_node(ctx, n.id));
      for (const auto& r : v.as_path().relationships) p.relationships.push_back(full_rel(ctx, r));
      return Value(std::move(p));
    }
    case ValueType::List: return rebuilt_container(ctx, v.as_list(), done, ListItem{});
    case ValueType::Map: return rebuilt_container(ctx, v.as_map(), done, MapItem{});
    default: return std::nullopt;
  }
}

}  // namespace

Value materialize(ExecContext& ctx, const Value& v) {
  Rebuilt done;
  std::optional<Value> made = with_entities(ctx, v, done);
  if (made) return std::move(*made);
  return v;
}

void check_stored_collection(const Value& v, ExecContext& ctx) {
  switch (v.type()) {
    case ValueType::Map:
    case ValueType::Node:
    case ValueType::Relationship:
    case ValueType::Path:
      type_error(std::string("Property values can only be of primitive types or arrays thereof. Encountered: ") +
                 type_name(v.type()) + ".");
    case ValueType::List: {
      const List& l = v.as_list();
      ctx.cancel.tick(l.size());
      ctx.memory.allocate(value_bytes(v));
      ValueType first = ValueType::Null;
      for (const auto& e : l) {
        if (e.is_null() || e.is_list() || e.is_map() || e.is_node() || e.is_relationship() || e.is_path())
          type_error("Collections containing " + std::string(type_name(e.type())) +
                     " values can not be stored in properties.");
        // Null marks that no element has been seen yet, which works because null elements were
        // refused just above. Integer and float are different types here, so [1, 2.0] is refused,
        // while an empty list passes.
        if (first == ValueType::Null)
          first = e.type();
        else if (e.type() != first)
          type_error("Collections containing mixed types can not be stored in properties.");
        // The threshold matches check_property_value: a string of 40 bytes adds 40 here, one of 15
        // adds nothing.
        if (e.is_string() && e.as_string().size() >= 16) ctx.memory.allocate(e.as_string().size());
      }
      return;
    }
    default: return;
  }
}

}  // namespace velmora::graphd::exec
