// MERGE: match the whole pattern, or create what of it is not bound; then ON MATCH / ON CREATE.
#include "graphd/cypher_error.h"
#include "graphd/executor/entities.h"
#include "graphd/executor/evaluate.h"
#include "graphd/executor/operators.h"
#include "graphd/executor/pattern_matcher.h"

namespace velmora::graphd::exec {

namespace {

void reject_null_properties(const ast::Expr* props, const std::string& what, const std::vector<std::string>& labels,
                            Row& row, ExecContext& ctx) {
  if (!props) return;
  Value m = evaluate(*props, row, ctx);
  if (!m.is_map()) return;
  for (const auto& [k, v] : m.as_map())
    if (v.is_null()) {
      std::string shown = what == "node" ? "(" : "[";
      for (const auto& l : labels) shown += ":" + l;
      shown += " {" + k + ": null}" + std::string(what == "node" ? ")" : "]");
      throw CypherError(codes::kSemanticError, "Cannot merge the following " + what +
                                                   " because of null property value for '" + k + "': " + shown);
    }
}

}  // namespace

Rows run_merge(const ast::Clause& c, Rows rows, ExecContext& ctx) {
  const ast::PatternPart& part = c.patterns[0];
  PatternMatcher matcher(ctx, part);
  Rows out;
  for (auto& row : rows) {
    for (const auto& np : part.nodes) reject_null_properties(np.props.get(), "node", np.labels, row, ctx);
    for (const auto& rp : part.rels) reject_null_properties(rp.props.get(), "relationship", rp.types, row, ctx);
    size_t before = out.size();
    matcher.match(row, [&](Row& r) {
      out.push_back(r);
      return true;
    });
    if (out.size() > before) {
      for (size_t i = before; i < out.size(); ++i) apply_set_items(c.on_match, out[i], ctx);
      continue;
    }
    Row r = row;
    create_path(part, r, ctx);
    apply_set_items(c.on_create, r, ctx);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace velmora::graphd::exec
