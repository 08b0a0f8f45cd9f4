// SET and REMOVE.
#include "graphd/cypher_error.h"
#include "graphd/executor/entities.h"
#include "graphd/executor/evaluate.h"
#include "graphd/executor/operators.h"

namespace velmora::graphd::exec {

namespace {

storage::PropertyList* props_of(ExecContext& ctx, const Value& entity) {
  if (entity.is_node()) return &live_node(ctx, entity).props;
  if (entity.is_relationship()) return &live_rel(ctx, entity).props;
  type_error(std::string("Type mismatch: expected Node or Relationship but was ") + type_name(entity.type()));
}

// The map a value stands for: itself, or an entity's properties (copied into `owned`).
const Map& map_of(ExecContext& ctx, const Value& v, Map& owned) {
  if (v.is_null()) return owned;
  if (v.is_map()) return v.as_map();
  if (v.is_node()) return owned = properties_map(ctx, live_node(ctx, v).props);
  if (v.is_relationship()) return owned = properties_map(ctx, live_rel(ctx, v).props);
  type_error(std::string("Type mismatch: expected a map but was ") + type_name(v.type()));
}

void require_entity(const Value& entity) {
  if (!entity.is_node() && !entity.is_relationship())
    type_error(std::string("Type mismatch: expected Node or Relationship but was ") + type_name(entity.type()));
}

// A value check_property_value() passed, on a node or relationship.
void set_checked_property(ExecContext& ctx, const Value& entity, uint32_t key, Value&& v) {
  const bool changed = entity.is_node() ? ctx.tx.set_property(live_node(ctx, entity), key, std::move(v))
                                        : ctx.tx.set_property(live_rel(ctx, entity), key, std::move(v));
  if (changed) ctx.counters.properties_set++;
}

// A map of many keys is set in one pass over the record's list, where key by key each write would
// look through the list and a SET of thousands of keys would take their square. A short list is
// looked through faster than the table that pass makes is built.
constexpr size_t kManyKeys = 16;

size_t set_map_at_once(ExecContext& ctx, const Value& entity, const Map& m, bool replace) {
  storage::PropertyList items;
  items.reserve(m.size());
  for (const auto& [k, v] : m) {
    ctx.cancel.tick();
    items.emplace_back(ctx.g.keys.intern(k), v);
  }
  return entity.is_node() ? ctx.tx.set_properties(live_node(ctx, entity), std::move(items), replace)
                          : ctx.tx.set_properties(live_rel(ctx, entity), std::move(items), replace);
}

}  // namespace

void set_entity_properties(ExecContext& ctx, const Value& entity, const Map& m, bool replace) {
  require_entity(entity);
  for (const auto& [k, v] : m) check_property_value(v, ctx);
  if (m.size() + props_of(ctx, entity)->size() > kManyKeys) {
    ctx.counters.properties_set += static_cast<int64_t>(set_map_at_once(ctx, entity, m, replace));
    return;
  }
  if (replace) {
    std::vector<uint32_t> drop;
    for (const auto& [k, v] : *props_of(ctx, entity))
      if (!m.count(ctx.g.keys.name(k))) drop.push_back(k);
    for (uint32_t k : drop) {
      ctx.cancel.tick();
      set_checked_property(ctx, entity, k, Value());
    }
  }
  // A map of many keys is many writes, each answering to the time-out.
  for (const auto& [k, v] : m) {
    ctx.cancel.tick();
    set_checked_property(ctx, entity, ctx.g.keys.intern(k), Value(v));
  }
}

void set_entity_property(ExecContext& ctx, const Value& entity, const std::string& key, const Value& v) {
  check_property_value(v, ctx);
  require_entity(entity);
  set_checked_property(ctx, entity, ctx.g.keys.intern(key), Value(v));
}

void apply_set_items(const std::vector<ast::SetItem>& items, Row& row, ExecContext& ctx) {
  for (const auto& item : items) {
    // A variable is read where it is: copying a node costs two atomic counts.
    Value evaluated;
    const Value& target = item.target->kind == ast::ExprKind::Variable ? row[item.target->slot]
                                                                       : (evaluated = evaluate(*item.target, row, ctx));
    if (target.is_null()) continue;  // SET on a null entity does nothing
    switch (item.kind) {
      case ast::SetKind::Property: {
        Value v = evaluate(*item.value, row, ctx);
        check_property_value(v, ctx);
        require_entity(target);
        set_checked_property(ctx, target, ctx.names.intern(ctx.g.keys, item.key), std::move(v));
        break;
      }
      case ast::SetKind::MergeMap:
      case ast::SetKind::Replace: {
        Value src = evaluate(*item.value, row, ctx);
        props_of(ctx, target);  // type check before anything changes
        Map owned;
        set_entity_properties(ctx, target, map_of(ctx, src, owned), item.kind == ast::SetKind::Replace);
        break;
      }
      case ast::SetKind::Labels: {
        if (!target.is_node())
          type_error(std::string("Type mismatch: expected Node but was ") + type_name(target.type()));
        storage::NodeRecord& n = live_node(ctx, target);
        for (const auto& l : item.labels)
          if (ctx.tx.add_label(n, ctx.names.intern(ctx.g.labels, l))) ctx.counters.labels_added++;
        break;
      }
    }
  }
}

Rows run_set(const ast::Clause& c, Rows rows, ExecContext& ctx) {
  if (ctx.set_done == &c) {  // the MERGE before it made its one row's node with these items
    ctx.set_done = nullptr;
    return rows;
  }
  for (auto& row : rows) {
    ctx.cancel.tick();
    apply_set_items(c.set_items, row, ctx);
  }
  return rows;
}

Rows run_remove(const ast::Clause& c, Rows rows, ExecContext& ctx) {
  for (auto& row : rows) {
    ctx.cancel.tick();
    for (const auto& item : c.set_items) {
      Value target = evaluate(*item.target, row, ctx);
      if (target.is_null()) continue;
      if (item.kind == ast::SetKind::Property) {
        props_of(ctx, target);
        set_entity_property(ctx, target, item.key, Value());
      } else {
        if (!target.is_node())
          type_error(std::string("Type mismatch: expected Node but was ") + type_name(target.type()));
        storage::NodeRecord& n = live_node(ctx, target);
        for (const auto& l : item.labels) {
          auto id = ctx.names.find(ctx.g.labels, l);
          if (id && ctx.tx.remove_label(n, *id)) ctx.counters.labels_removed++;
        }
      }
    }
  }
  return rows;
}

}  // namespace velmora::graphd::exec
