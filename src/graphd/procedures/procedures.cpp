#include "graphd/procedures/procedures.h"

#include <set>

#include "graphd/cypher_error.h"

namespace velmora::graphd::procedures {

Records call(const std::string& name, const std::vector<Value>& args, exec::ExecContext& ctx) {
  if (name == "db.labels") return db_labels(ctx);
  // Indexes are built synchronously when created, so waiting has nothing to wait for.
  if (name == "db.awaitIndexes" || name == "db.awaitIndex") return {};
  if (name == "apoc.merge.relationship") return apoc_merge_relationship(args, ctx);
  if (name == "apoc.export.cypher.all") return apoc_export_cypher_all(args, ctx);
  throw CypherError(codes::kProcedureNotFound,
                    "There is no procedure with the name `" + name + "` registered for this database instance.");
}

Records db_labels(exec::ExecContext& ctx) {
  // Labels in use, in the order they were first seen.
  Records out;
  for (uint32_t l = 0; l < ctx.g.labels.size(); ++l)
    if (!ctx.g.nodes_with_label(l).empty()) out.push_back({Value(ctx.g.labels.name(l))});
  return out;
}

}  // namespace velmora::graphd::procedures
