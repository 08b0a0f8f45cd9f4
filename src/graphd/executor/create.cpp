// CREATE, and the node/path creation MERGE shares.
#include <algorithm>

#include "graphd/cypher_error.h"
#include "graphd/executor/entities.h"
#include "graphd/executor/evaluate.h"
#include "graphd/executor/operators.h"
#include "graphd/executor/property_map.h"

namespace velmora::graphd::exec {

namespace {

// The properties a pattern element is created with: null gives none; anything else but a map
// is a type error.
void require_map(const PropertyMap& props) {
  const Value* other = props.not_a_map();
  if (other && !other->is_null())
    type_error(std::string("Type mismatch: expected a map but was ") + type_name(other->type()));
}

void check_property_values(const PropertyMap& props, ExecContext& ctx) {
  require_map(props);
  for (size_t i = 0; i < props.size(); ++i) check_property_value(props.value(i), ctx);
}

}  // namespace

int64_t create_node(const ast::NodePattern& np, Row& row, ExecContext& ctx, PropertyMap& props, bool evaluated,
                    const std::vector<ast::SetItem>* then_set, const storage::IndexMiss* miss) {
  storage::LabelList labels;
  for (const auto& l : np.labels) {
    uint32_t id = ctx.names.intern(ctx.g.labels, l);
    if (std::find(labels.begin(), labels.end(), id) == labels.end()) labels.push_back(id);
  }
  if (!evaluated) props.evaluate(np.props.get(), row, ctx);
  check_property_values(props, ctx);
  ctx.counters.labels_added += static_cast<int64_t>(labels.size());
  // The map's keys are distinct: the node's list is built whole, with room for the properties
  // the statement's SET items give it next, and indexed once.
  storage::PropertyList list;
  list.reserve(props.size() + np.later_properties);
  for (size_t i = 0; i < props.size(); ++i) {
    if (props.value(i).is_null()) continue;
    list.emplace_back(props.intern_key(i, ctx), props.value(i));
  }
  ctx.counters.properties_set += static_cast<int64_t>(list.size());
  // Each item as SET would apply it: in turn, a null removing, a later value replacing. A
  // parameter's or a literal's value is copied once, straight into the list. `held` takes an
  // item's computed value, which goes on into the list; it is only read as the item's own.
  Value held;
  for (size_t i = 0; then_set && i < then_set->size(); ++i) {
    const ast::SetItem& item = (*then_set)[i];
    const Value& v = *value_in_place(*item.value, row, ctx, held);
    check_property_value(v, ctx);
    const uint32_t key = ctx.names.intern(ctx.g.keys, item.key);
    auto at = item.folded_key_fresh ? list.end() : storage::find_property_place(list, key);
    if (v.is_null()) {
      if (at == list.end()) continue;
      list.erase(at);
    } else if (at != list.end() && &v == &held) {
      at->second = std::move(held);
    } else if (at != list.end()) {
      at->second = v;
    } else if (&v == &held) {
      list.emplace_back(key, std::move(held));
    } else {
      list.emplace_back(key, v);
    }
    ctx.counters.properties_set++;
  }
  storage::NodeRecord& n = ctx.tx.create_node(std::move(labels), std::move(list), miss);
  ctx.counters.nodes_created++;
  if (np.slot >= 0) row[np.slot] = ctx.scratch.node_ref(n.id);
  return n.id;
}

// Creates the elements of the part not bound before (nodes repeated in the part are created once).
void create_path(const ast::PatternPart& part, Row& row, ExecContext& ctx, std::vector<PropertyMap>& props,
                 bool evaluated, const std::vector<ast::SetItem>* then_set, const storage::IndexMiss* miss) {
  props.resize(part.nodes.size() + part.rels.size());
  // The node ids of the part: in place for the few nodes a part has (a call per row).
  constexpr size_t kInPlace = 8;
  int64_t in_place[kInPlace];
  std::vector<int64_t> on_heap;
  int64_t* ids = in_place;
  if (part.nodes.size() > kInPlace) {
    on_heap.resize(part.nodes.size());
    ids = on_heap.data();
  }
  for (size_t i = 0; i < part.nodes.size(); ++i) {
    const auto& np = part.nodes[i];
    // Bound before, or made by this call for an earlier mention of the variable.
    bool already = np.bound_before;
    for (size_t j = 0; j < i && !already && np.slot >= 0; ++j) already = part.nodes[j].slot == np.slot;
    if (already) {
      const Value& v = row[np.slot];
      if (!v.is_node()) {
        if (v.is_null() && !part.rels.empty()) {
          throw CypherError(
              codes::kSemanticError,
              "Failed to create relationship `" +
                  (part.rels[i > 0 ? i - 1 : 0].var.empty() ? std::string("  UNNAMED")
                                                            : part.rels[i > 0 ? i - 1 : 0].var) +
                  "`, node `" + np.var +
                  "` is missing. If you prefer to simply ignore rows where a relationship node is missing, set 'cypher.lenient_create_relationship = true' in neo4j.conf");
        }
        if (v.is_null())
          throw CypherError(codes::kSemanticError, "Expected `" + np.var + "` to be a node, but it was null");
        type_error("Type mismatch: expected Node but was " + std::string(type_name(v.type())));
      }
      live_node(ctx, v);
      ids[i] = v.as_node().id;
    } else {
      ids[i] = create_node(np, row, ctx, props[i], evaluated, i == 0 ? then_set : nullptr, i == 0 ? miss : nullptr);
    }
  }
  Path path;
  if (part.path_slot >= 0) {
    Node first;
    first.id = ids[0];
    path.nodes.push_back(first);
  }
  for (size_t i = 0; i < part.rels.size(); ++i) {
    const auto& rp = part.rels[i];
    int64_t a = ids[i], b = ids[i + 1];
    if (rp.dir == ast::Direction::Left) std::swap(a, b);
    PropertyMap& rel_props = props[part.nodes.size() + i];
    if (!evaluated) rel_props.evaluate(rp.props.get(), row, ctx);
    check_property_values(rel_props, ctx);
    // The map's keys are distinct: the relationship is made with its whole list.
    storage::PropertyList list;
    list.reserve(rel_props.size());
    for (size_t k = 0; k < rel_props.size(); ++k)
      if (!rel_props.value(k).is_null()) list.emplace_back(rel_props.intern_key(k, ctx), rel_props.value(k));
    ctx.counters.properties_set += static_cast<int64_t>(list.size());
    storage::RelRecord& r = ctx.tx.create_rel(ctx.names.intern(ctx.g.types, rp.types[0]), a, b, std::move(list));
    ctx.counters.relationships_created++;
    if (rp.slot >= 0) row[rp.slot] = rel_ref(r);
    if (part.path_slot >= 0) {
      Relationship rel;
      rel.id = r.id;
      rel.start_id = r.start;
      rel.end_id = r.end;
      path.relationships.push_back(rel);
      Node n;
      n.id = ids[i + 1];
      path.nodes.push_back(n);
    }
  }
  if (part.path_slot >= 0) row[part.path_slot] = Value(std::move(path));
}

Rows run_create(const ast::Clause& c, Rows rows, ExecContext& ctx) {
  std::vector<PropertyMap> props;  // room for each element's map, from row to row
  for (auto& row : rows) {
    ctx.cancel.tick();
    for (const auto& part : c.patterns) create_path(part, row, ctx, props, false);
  }
  return rows;
}

}  // namespace velmora::graphd::exec
