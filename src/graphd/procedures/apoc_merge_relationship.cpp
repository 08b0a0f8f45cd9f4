// apoc.merge.relationship(start, type, identProps, onCreateProps, end[, onMatchProps]):
// MERGE of one relationship whose type is a value, not part of the query text.
#include "graphd/common/value_ops.h"
#include "graphd/cypher_error.h"
#include "graphd/executor/entities.h"
#include "graphd/executor/operators.h"
#include "graphd/procedures/procedures.h"

namespace velmora::graphd::procedures {

namespace {

const Map& map_arg(const std::vector<Value>& args, size_t i, const Map& empty) {
  if (i >= args.size() || args[i].is_null()) return empty;
  if (!args[i].is_map())
    throw CypherError(codes::kProcedureCallFailed, "Failed to invoke procedure `apoc.merge.relationship`: argument " +
                                                       std::to_string(i + 1) + " must be a map");
  return args[i].as_map();
}

}  // namespace

Records apoc_merge_relationship(const std::vector<Value>& args, exec::ExecContext& ctx) {
  static const Map kEmpty;
  const Value& start = args[0];
  const Value& end = args[4];
  if (!start.is_node() || !end.is_node())
    throw CypherError(codes::kProcedureCallFailed,
                      "Failed to invoke procedure `apoc.merge.relationship`: start and end must be nodes");
  if (!args[1].is_string() || args[1].as_string().empty())
    throw CypherError(
        codes::kProcedureCallFailed,
        "Failed to invoke procedure `apoc.merge.relationship`: Caused by: java.lang.IllegalArgumentException: It's not possible to create a relationship with an empty or null type");
  const std::string& type = args[1].as_string();
  const Map& ident = map_arg(args, 2, kEmpty);
  const Map& on_create = map_arg(args, 3, kEmpty);
  const Map& on_match = map_arg(args, 5, kEmpty);
  storage::NodeRecord& s = exec::live_node(ctx, start);
  exec::live_node(ctx, end);
  int64_t end_id = end.as_node().id;
  auto type_id = ctx.g.types.find(type);
  if (const storage::Adjacency* adj = type_id ? s.relationships_of(*type_id) : nullptr) {
    for (int64_t rid : adj->out) {
      storage::RelRecord* r = ctx.g.rel(rid);
      if (!r || r->end != end_id) continue;
      bool fits = true;
      for (const auto& [k, v] : ident) {
        auto key = ctx.g.keys.find(k);
        const Value* p = key ? storage::find_property(r->props, *key) : nullptr;
        auto eq = p ? cypher_equals(*p, v) : std::nullopt;
        if (!eq || !*eq) fits = false;
      }
      if (!fits) continue;
      Value rel = exec::rel_ref(*r);
      exec::set_entity_properties(ctx, rel, on_match);
      return {{rel}};
    }
  }
  storage::RelRecord& r = ctx.tx.create_rel(ctx.g.types.intern(type), s.id, end_id);
  ctx.counters.relationships_created++;
  Value rel = exec::rel_ref(r);
  exec::set_entity_properties(ctx, rel, ident);
  exec::set_entity_properties(ctx, rel, on_create);
  return {{rel}};
}

}  // namespace velmora::graphd::procedures
