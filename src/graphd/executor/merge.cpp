// MERGE: match the whole pattern, or create what of it is not bound; then ON MATCH / ON CREATE.
#include <string_view>

#include "graphd/cypher_error.h"
#include "graphd/executor/entities.h"
#include "graphd/executor/evaluate.h"
#include "graphd/executor/operators.h"
#include "graphd/executor/pattern_matcher.h"
#include "graphd/executor/property_map.h"

namespace velmora::graphd::exec {

namespace {

// `what`: "node" or "relationship" (a literal, so that a row's check makes no string).
void reject_null_properties(const PropertyMap& m, std::string_view what, const std::vector<std::string>& labels) {
  for (size_t i = 0; i < m.size(); ++i)
    if (m.value(i).is_null()) {
      const std::string& k = m.key(i);
      std::string shown = what == "node" ? "(" : "[";
      for (const auto& l : labels) shown += ":" + l;
      shown += " {" + k + ": null}" + std::string(what == "node" ? ")" : "]");
      throw CypherError(codes::kSemanticError, "Cannot merge the following " + std::string(what) +
                                                   " because of null property value for '" + k + "': " + shown);
    }
}

}  // namespace

Rows run_merge(const ast::Clause& c, Rows rows, ExecContext& ctx) {
  const ast::PatternPart& part = c.patterns[0];
  PatternMatcher& matcher = ctx.matchers.of(ctx, part);
  // The property maps of the part's nodes, then of its relationships: evaluated once per row,
  // for the match and the creation alike.
  std::vector<PropertyMap>& props = matcher.given_props();
  props.resize(part.nodes.size() + part.rels.size());
  Rows out = ctx.scratch.take_rows();
  for (auto& row : rows) {
    ctx.cancel.tick();
    for (size_t i = 0; i < part.nodes.size(); ++i) {
      const auto& np = part.nodes[i];
      props[i].evaluate(np.props.get(), row, ctx);
      reject_null_properties(props[i], "node", np.labels);
    }
    for (size_t i = 0; i < part.rels.size(); ++i) {
      const auto& rp = part.rels[i];
      PropertyMap& p = props[part.nodes.size() + i];
      p.evaluate(rp.props.get(), row, ctx);
      reject_null_properties(p, "relationship", rp.types);
    }
    size_t before = out.size();
    matcher.match(row, [&](Row& r) {
      out.push_back(r);
      return true;
    });
    if (out.size() > before) {
      for (size_t i = before; i < out.size(); ++i) apply_set_items(c.on_match, out[i], ctx);
      continue;
    }
    // From its only row the node is made with the SET that follows (its items cannot tell),
    // which then passes over it.
    const bool fold = c.folded_set && rows.size() == 1;
    create_path(part, row, ctx, props, true, fold ? &c.folded_set->set_items : nullptr, &matcher.last_miss());
    if (fold) ctx.set_done = c.folded_set;
    if (!c.on_create.empty()) apply_set_items(c.on_create, row, ctx);
    out.push_back(std::move(row));
  }
  ctx.scratch.give_rows(std::move(rows));
  return out;
}

}  // namespace velmora::graphd::exec
