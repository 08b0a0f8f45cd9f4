// MATCH and OPTIONAL MATCH (whose WHERE belongs to the match: a row failing it becomes a row
// of nulls, not a dropped row).
#include "graphd/executor/evaluate.h"
#include "graphd/executor/operators.h"
#include "graphd/executor/pattern_matcher.h"

namespace velmora::graphd::exec {

Rows run_match(const ast::Clause& c, Rows rows, ExecContext& ctx, int64_t cap) {
  Rows out;
  PatternMatcher matcher(ctx, c.patterns);
  for (auto& row : rows) {
    if (cap >= 0 && static_cast<int64_t>(out.size()) >= cap) break;
    size_t before = out.size();
    matcher.match(row, [&](Row& r) {
      if (!c.where || is_true(*c.where, r, ctx)) out.push_back(r);
      return cap < 0 || static_cast<int64_t>(out.size()) < cap;
    });
    if (c.optional && out.size() == before) {
      Row r = row;
      for (const auto& part : c.patterns) {
        for (const auto& n : part.nodes)
          if (n.slot >= 0 && !n.bound_before) r[n.slot] = Value();
        for (const auto& rel : part.rels)
          if (rel.slot >= 0 && !rel.bound_before) r[rel.slot] = Value();
        if (part.path_slot >= 0) r[part.path_slot] = Value();
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

Rows run_unwind(const ast::Clause& c, Rows rows, ExecContext& ctx) {
  Rows out;
  for (auto& row : rows) {
    Value v = evaluate(*c.expr, row, ctx);
    if (v.is_null()) continue;
    if (!v.is_list()) {
      Row r = row;
      r[c.slot] = v;
      out.push_back(std::move(r));
      continue;
    }
    for (const auto& e : v.as_list()) {
      Row r = row;
      r[c.slot] = e;
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace velmora::graphd::exec
