#include "graphd/executor/property_map.h"

#include "graphd/executor/evaluate.h"

namespace velmora::graphd::exec {

void PropertyMap::evaluate(const ast::Expr* e, Row& row, ExecContext& ctx) {
  items_.clear();
  values_.clear();
  whole_ = Value();
  present_ = e != nullptr;
  not_a_map_ = literal_ = false;
  if (!e) return;
  // A literal the binder put in key order (it orders all it binds) is read item by item: each
  // evaluated in the order written, a repeated key's last value winning. Anything else is
  // evaluated as a map.
  if (e->kind == ast::ExprKind::MapLiteral && (!e->key_order.empty() || e->keys.empty())) {
    literal_ = true;
    // A parameter's or a literal's value is read where it is, with no copy: neither changes
    // while the statement runs. A variable's may (a pattern binds it), so it is copied.
    values_.resize(e->args.size());
    at_.resize(e->args.size());
    for (size_t i = 0; i < e->args.size(); ++i) {
      const ast::Expr& a = *e->args[i];
      at_[i] = a.kind == ast::ExprKind::Parameter || a.kind == ast::ExprKind::Literal
                   ? value_in_place(a, row, ctx, values_[i])
                   : &(values_[i] = exec::evaluate(a, row, ctx));
    }
    for (size_t i : e->key_order) items_.push_back({&e->keys[i], at_[i]});
    return;
  }
  whole_ = exec::evaluate(*e, row, ctx);
  if (!whole_.is_map()) {
    not_a_map_ = true;
    return;
  }
  for (const auto& [k, v] : whole_.as_map()) items_.push_back({&k, &v});
}

uint32_t PropertyMap::intern_key(size_t i, ExecContext& ctx) const {
  return literal_ ? ctx.names.intern(ctx.g.keys, key(i)) : ctx.g.keys.intern(key(i));
}

std::optional<uint32_t> PropertyMap::find_key(size_t i, ExecContext& ctx) const {
  return literal_ ? ctx.names.find(ctx.g.keys, key(i)) : ctx.g.keys.find(key(i));
}

}  // namespace velmora::graphd::exec
