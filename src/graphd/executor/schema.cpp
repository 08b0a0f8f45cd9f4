// Index and constraint commands, and the uniqueness check run at the end of each statement.
#include <cstdio>
#include <iterator>

#include "graphd/common/value_ops.h"
#include "graphd/cypher_error.h"
#include "graphd/executor/executor.h"
#include "graphd/executor/operators.h"

namespace velmora::graphd::exec {

namespace {

std::string generated_name(const char* prefix, const std::string& label, const std::string& prop) {
  uint32_t h = 2166136261u;
  for (char c : std::string(prefix) + ":" + label + ":" + prop) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", h);
  return std::string(prefix) + "_" + buf;
}

std::string describe(const storage::Graph& g, const storage::SchemaRule& r) {
  return std::string(r.unique ? "Constraint( name='" : "Index( name='") + r.name + "', type='" +
         (r.unique ? "UNIQUENESS" : "RANGE") + "', schema=(:" + g.labels.name(r.label) + " {" + g.keys.name(r.key) +
         "}) )";
}

}  // namespace

Result run_schema(const ast::Statement& st, ExecContext& ctx) {
  const ast::SchemaCommand& s = st.schema;
  Result res;
  res.columns = st.columns;
  storage::Graph& g = ctx.g;
  switch (s.kind) {
    case ast::SchemaKind::CreateIndex:
    case ast::SchemaKind::CreateConstraint: {
      bool unique = s.kind == ast::SchemaKind::CreateConstraint;
      std::string name = s.name.empty() ? generated_name(unique ? "constraint" : "index", s.label, s.property) : s.name;
      auto label = g.labels.find(s.label);
      auto key = g.keys.find(s.property);
      // An equivalent rule (same kind and schema), or one of the same name.
      for (const auto& r : g.rules()) {
        bool same_schema = label && key && r.label == *label && r.key == *key;
        if (r.name == name || (same_schema && r.unique == unique)) {
          if (s.if_not_exists) return res;
          if (r.name == name && !(same_schema && r.unique == unique))
            throw CypherError(unique ? codes::kConstraintExists : codes::kSchemaRuleExists,
                              "There already exists an index or constraint called '" + name + "'.");
          throw CypherError(codes::kEquivalentSchemaRule, "An equivalent " +
                                                              std::string(unique ? "constraint" : "index") +
                                                              " already exists, '" + describe(g, r) + "'.");
        }
        if (same_schema && !unique && r.unique) {
          if (s.if_not_exists) return res;
          throw CypherError(codes::kSchemaRuleExists, "There is a uniqueness constraint on :" + s.label + "(" +
                                                          s.property +
                                                          "), so an index is already created that matches this.");
        }
      }
      storage::SchemaRule rule;
      rule.name = name;
      rule.unique = unique;
      rule.label = g.labels.intern(s.label);
      rule.key = g.keys.intern(s.property);
      if (unique) {
        // Existing data must already satisfy the constraint.
        std::unordered_map<Value, int64_t, ValueHash, ValueEquivalent> seen;
        g.nodes_with_label(rule.label).for_each([&](int64_t id) {
          const Value* v = storage::find_property(g.node(id)->props, rule.key);
          if (!v) return;
          auto [it, fresh] = seen.emplace(*v, id);
          if (!fresh)
            throw CypherError(
                codes::kConstraintCreation,
                "Unable to create Constraint( name='" + name + "', type='UNIQUENESS', schema=(:" + s.label + " {" +
                    s.property + "}) ):\nBoth Node(" + std::to_string(it->second) + ") and Node(" + std::to_string(id) +
                    ") have the label `" + s.label + "` and property `" + s.property + "` = " + cypher_literal(*v));
        });
      }
      ctx.tx.add_rule(std::move(rule));
      if (unique)
        ctx.counters.constraints_added++;
      else
        ctx.counters.indexes_added++;
      return res;
    }
    case ast::SchemaKind::DropIndex:
    case ast::SchemaKind::DropConstraint: {
      bool unique = s.kind == ast::SchemaKind::DropConstraint;
      const storage::SchemaRule* r = g.find_rule(s.name);
      if (!r || r->unique != unique) {
        if (s.if_exists) return res;
        if (unique)
          throw CypherError(codes::kConstraintNotFound,
                            "Unable to drop constraint `" + s.name + "`: No such constraint " + s.name + ".");
        throw CypherError(codes::kIndexNotFound, "Unable to drop index: Index does not exist: " + s.name);
      }
      ctx.tx.remove_rule(s.name);
      if (unique)
        ctx.counters.constraints_removed++;
      else
        ctx.counters.indexes_removed++;
      return res;
    }
    case ast::SchemaKind::ShowIndexes: {
      int64_t id = 1;
      for (const auto& r : g.rules()) {
        std::string index_name = r.name;
        res.rows.push_back({Value(id++), Value(index_name), Value("ONLINE"), Value(100.0), Value("RANGE"),
                            Value("NODE"), Value(List{Value(g.labels.name(r.label))}),
                            Value(List{Value(g.keys.name(r.key))}), Value("range-1.0"),
                            r.unique ? Value(r.name) : Value()});
      }
      return res;
    }
    case ast::SchemaKind::ShowConstraints: {
      int64_t id = 1;
      for (const auto& r : g.rules()) {
        if (!r.unique) continue;
        res.rows.push_back({Value(id++), Value(r.name), Value("UNIQUENESS"), Value("NODE"),
                            Value(List{Value(g.labels.name(r.label))}), Value(List{Value(g.keys.name(r.key))}),
                            Value(r.name)});
      }
      return res;
    }
    case ast::SchemaKind::None: break;
  }
  return res;
}

void check_constraints(ExecContext& ctx) {
  auto& touched = ctx.tx.touched_nodes();
  if (touched.empty()) return;
  bool any_unique = false;
  for (const auto& r : ctx.g.rules()) any_unique |= r.unique;
  if (any_unique) {
    for (int64_t id : touched) {
      const storage::NodeRecord* n = ctx.g.node(id);
      if (!n) continue;
      for (const auto& r : ctx.g.rules()) {
        if (!r.unique || !n->has_label(r.label)) continue;
        const Value* v = storage::find_property(n->props, r.key);
        if (!v) continue;
        const storage::PropertyIndex* idx = ctx.g.find_index(r.label, r.key);
        const storage::IdList* ids = idx->entries.find(*v);
        if (ids && ids->size() > 1) {
          const int64_t first = *ids->begin();
          const int64_t other = first == id ? *std::next(ids->begin()) : first;
          throw CypherError(codes::kConstraintValidation, "Node(" + std::to_string(other) +
                                                              ") already exists with label `" +
                                                              ctx.g.labels.name(r.label) + "` and property `" +
                                                              ctx.g.keys.name(r.key) + "` = " + cypher_literal(*v));
        }
      }
    }
  }
  touched.clear();
}

}  // namespace velmora::graphd::exec
