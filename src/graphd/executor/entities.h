// Nodes and relationships inside the executor are references (an id); their labels and
// properties are read from the graph when needed and copied out only into results.
#pragma once

#include "graphd/executor/context.h"

namespace velmora::graphd::exec {

Value node_ref(int64_t id);
Value rel_ref(const storage::RelRecord& r);

// The live record behind a node/relationship value; EntityNotFound when deleted meanwhile.
storage::NodeRecord& live_node(ExecContext& ctx, const Value& v);
storage::RelRecord& live_rel(ExecContext& ctx, const Value& v);

// n.key on a node, relationship or map (null when absent; TypeError on other types).
Value property_of(ExecContext& ctx, const Value& v, const std::string& key);
// The same for the key of a property expression, whose id is looked up once per statement.
Value property_of(ExecContext& ctx, const Value& v, const ast::Expr& property);
Map properties_map(ExecContext& ctx, const storage::PropertyList& props);

// Full copies of the entities inside v (labels, properties, element ids), for results.
Value materialize(ExecContext& ctx, const Value& v);

std::string node_element_id(const ExecContext& ctx, int64_t id);
std::string rel_element_id(const ExecContext& ctx, int64_t id);

[[noreturn]] void type_error(const std::string& message);

// Checks that v may be stored as a property value (TypeError otherwise) and counts what storing
// it makes against the statement's memory: a value stored on many nodes is copied for each
// (written out for each at the commit, held by each once the store is read again), even where
// the statement shares one list or string among its rows. Inline, as a statement checks every
// value it stores and nearly all are small scalars, which need no look.
void check_stored_collection(const Value& v, ExecContext& ctx);  // a list, map or entity
inline void check_property_value(const Value& v, ExecContext& ctx) {
  switch (v.type()) {
    case ValueType::String:
      if (v.as_string().size() >= 16) ctx.memory.allocate(v.as_string().size());
      return;
    case ValueType::List:
    case ValueType::Map:
    case ValueType::Node:
    case ValueType::Relationship:
    case ValueType::Path: check_stored_collection(v, ctx); return;
    default: return;
  }
}

}  // namespace velmora::graphd::exec
