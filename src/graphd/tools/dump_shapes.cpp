// The exporter's statements, as clause sequences (rows are the literal maps of an UNWIND list):
//   schema       CREATE INDEX name FOR (node:Label) ON (node.key), the import constraint
//                CREATE CONSTRAINT UNIQUE_IMPORT_NAME FOR (node:`UNIQUE IMPORT LABEL`)
//                  REQUIRE (node.`UNIQUE IMPORT ID`) IS UNIQUE, DROP CONSTRAINT UNIQUE_IMPORT_NAME,
//                CALL db.awaitIndexes(300)
//   node rows    UNWIND [...] AS row CREATE (n:`UNIQUE IMPORT LABEL`{`UNIQUE IMPORT ID`: row._id})
//                  SET n += row.properties [SET n:Label...]
//                UNWIND [...] AS row MERGE (n:Label{key: row.key}) SET n += row.properties [SET n:Label...]
//   edge rows    UNWIND [...] AS row MATCH (start:Label{key: row.start.key}) MATCH (end:Label{key: row.end.key})
//                  CREATE (start)-[r:TYPE]->(end) SET r += row.properties
//   one node     CREATE (:Label...:`UNIQUE IMPORT LABEL` {..., `UNIQUE IMPORT ID`: 7})
//                MERGE (n:Label{key: value}) SET n += {...} [SET n:Label...]
//   one edge     MATCH (n1:Label{key: value}), (n2:Label{key: value}) CREATE (n1)-[r:TYPE {...}]->(n2)
//   clean-up     MATCH (n:`UNIQUE IMPORT LABEL`) WITH n LIMIT 20000 REMOVE n:`UNIQUE IMPORT LABEL`
//                  REMOVE n.`UNIQUE IMPORT ID`
// and, as the clinical merger writes them, one node made whole, or made unless one with exactly
// its labels and properties exists (which it then leaves as it is):
//   CREATE (p:Paper {...})       MERGE (p:Paper {...})
#include "graphd/tools/dump_shapes.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace velmora::graphd::tools {

namespace {

using ast::Clause;
using ast::clause_name;
using ast::ClauseKind;
using ast::ClausePtr;
using ast::Expr;
using ast::ExprKind;
using ast::NodePattern;

constexpr const char* kImportLabel = "UNIQUE IMPORT LABEL";
constexpr const char* kImportId = "UNIQUE IMPORT ID";
constexpr const char* kImportConstraint = "UNIQUE_IMPORT_NAME";
constexpr const char* kRowId = "_id";  // the row field that carries the import id

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool number(const Expr& e) {
  if (e.kind == ExprKind::Literal) return e.literal.is_int() || e.literal.is_float();
  return e.kind == ExprKind::Unary && e.op == ast::Op::Neg && e.args.size() == 1 &&
         e.args[0]->kind == ExprKind::Literal && (e.args[0]->literal.is_int() || e.args[0]->literal.is_float());
}

// A value as the exporter writes one: literals, lists and maps of them, NaN and the infinities
// as (0.0/0.0) and (±1.0/0.0), and temporal values as date('...'), localdatetime('...') and
// datetime('...') of a string.
bool constant(const Expr& e) {
  switch (e.kind) {
    case ExprKind::Literal: return true;
    case ExprKind::Unary: return number(e);
    case ExprKind::Binary: return e.op == ast::Op::Div && number(*e.args[0]) && number(*e.args[1]);
    case ExprKind::ListLiteral:
    case ExprKind::MapLiteral:
      for (const auto& a : e.args)
        if (!constant(*a)) return false;
      return true;
    case ExprKind::Function:
      return (iequals(e.name, "date") || iequals(e.name, "localdatetime") || iequals(e.name, "datetime")) &&
             !e.distinct && e.args.size() == 1 && e.args[0]->kind == ExprKind::Literal &&
             e.args[0]->literal.is_string();
    default: return false;
  }
}

bool constant_map(const Expr* e) { return e && e->kind == ExprKind::MapLiteral && constant(*e); }

// `row.key`, or `row.part.key` when part is given.
bool reads(const Expr& e, const std::string& row, const std::string& key, const char* part = nullptr) {
  if (e.kind != ExprKind::Property || e.name != key || e.args.size() != 1) return false;
  const Expr* inner = e.args[0].get();
  if (part) {
    if (inner->kind != ExprKind::Property || inner->name != part || inner->args.size() != 1) return false;
    inner = inner->args[0].get();
  }
  return inner->kind == ExprKind::Variable && inner->name == row;
}

bool variable(const Expr& e, const std::string& name) { return e.kind == ExprKind::Variable && e.name == name; }

// A node found or made by one label and one key: (v:Label {key: value}).
struct Keyed {
  std::string var, label, key;
  const Expr* value = nullptr;
};

std::optional<Keyed> keyed(const NodePattern& n) {
  if (n.var.empty() || n.labels.size() != 1 || !n.props || n.props->kind != ExprKind::MapLiteral ||
      n.props->keys.size() != 1)
    return std::nullopt;
  return Keyed{n.var, n.labels[0], n.props->keys[0], n.props->args[0].get()};
}

bool one_node(const Clause& c) {
  return c.patterns.size() == 1 && c.patterns[0].rels.empty() && c.patterns[0].path_var.empty();
}

bool bare(const NodePattern& n, const std::string& var) { return n.var == var && n.labels.empty() && !n.props; }

bool has_label(const NodePattern& n, const char* label) {
  return std::find(n.labels.begin(), n.labels.end(), label) != n.labels.end();
}

// `CREATE (v:Label... {...})` or `MERGE (v:Label... {...})` alone, outside the import label: one
// node, made, or found with exactly these labels and properties and then left unchanged.
bool whole_node(const std::vector<ClausePtr>& c) {
  if (c.size() != 1 || !one_node(*c[0])) return false;
  if (c[0]->kind == ClauseKind::Merge && (!c[0]->on_create.empty() || !c[0]->on_match.empty())) return false;
  const NodePattern& n = c[0]->patterns[0].nodes[0];
  return !n.var.empty() && !n.labels.empty() && !has_label(n, kImportLabel) &&
         (!n.props || constant_map(n.props.get()));
}

// `SET v += row.properties` (rows) or `SET v += {...}` (one record).
bool sets_properties(const Clause& c, const std::string& var, const std::string& row) {
  if (c.kind != ClauseKind::Set || c.set_items.size() != 1) return false;
  const ast::SetItem& s = c.set_items[0];
  if (s.kind != ast::SetKind::MergeMap || !variable(*s.target, var)) return false;
  return row.empty() ? constant_map(s.value.get()) : reads(*s.value, row, "properties");
}

bool sets_labels(const Clause& c, const std::string& var) {
  return c.kind == ClauseKind::Set && c.set_items.size() == 1 && c.set_items[0].kind == ast::SetKind::Labels &&
         variable(*c.set_items[0].target, var);
}

// What follows a node's creation or merge: its properties, then perhaps its other labels.
std::string node_tail(const std::vector<ClausePtr>& c, size_t from, const std::string& var, const std::string& row) {
  if (c.size() <= from || !sets_properties(*c[from], var, row))
    return "the node must be followed by SET " + var + " += " + (row.empty() ? "{...}" : row + ".properties");
  if (c.size() == from + 1) return "";
  if (c.size() == from + 2 && sets_labels(*c[from + 1], var)) return "";
  return "after SET " + var + " += ... only SET " + var + ":Label may follow";
}

std::string relationship_create(const Clause& c, const std::string& from, const std::string& to, bool row_props,
                                std::string* rel_var) {
  if (c.kind != ClauseKind::Create || c.patterns.size() != 1 || !c.patterns[0].path_var.empty() ||
      c.patterns[0].rels.size() != 1)
    return "the nodes must be followed by CREATE of one relationship";
  const ast::PatternPart& p = c.patterns[0];
  const ast::RelPattern& r = p.rels[0];
  if (!bare(p.nodes[0], from) || !bare(p.nodes[1], to))
    return "the relationship must join (" + from + ") to (" + to + ") as they were matched";
  if (r.types.size() != 1 || r.dir != ast::Direction::Right || r.var_length)
    return "the relationship must have one type and point right";
  if (row_props ? r.props != nullptr : (r.props && !constant_map(r.props.get())))
    return "the relationship's properties are not literal values";
  *rel_var = r.var;
  return "";
}

// The item of a map literal that gives `key` its value (the last one naming it), or null.
const Expr* map_item(const Expr* map, std::string_view key) {
  if (!map || map->kind != ExprKind::MapLiteral) return nullptr;
  for (size_t i = map->keys.size(); i-- > 0;)
    if (map->keys[i] == key) return map->args[i].get();
  return nullptr;
}

// A node's `id` as text: a string as it is, a number as JSON writes it.
std::optional<std::string> id_text(const Expr* e) {
  if (!e) return std::nullopt;
  if (e->kind == ExprKind::Literal && e->literal.is_string()) return e->literal.as_string();
  if (!number(*e)) return std::nullopt;
  const bool negated = e->kind == ExprKind::Unary;
  const Value& v = negated ? e->args[0]->literal : e->literal;
  if (v.is_int()) {
    // - -9223372036854775808 overflows when it runs, so no node ever holds it.
    if (negated && v.as_int() == INT64_MIN) return std::nullopt;
    return std::to_string(negated ? -v.as_int() : v.as_int());
  }
  return Json(negated ? -v.as_float() : v.as_float()).dump();
}

void add_id(DumpNodes& made, const Expr* props) {
  if (auto id = id_text(map_item(props, "id"))) made.ids.push_back(std::move(*id));
}

// The labels of a node pattern, and those a `SET v:Label` clause at c[at] (if any) adds.
std::vector<std::string> labels_made(const NodePattern& n, const std::vector<ClausePtr>& c, size_t at) {
  std::vector<std::string> labels = n.labels;
  if (at < c.size() && c[at]->kind == ClauseKind::Set && c[at]->set_items[0].kind == ast::SetKind::Labels)
    for (const std::string& l : c[at]->set_items[0].labels) labels.push_back(l);
  return labels;
}

// The one node a pattern makes, as it is written.
DumpNodes node_made(const NodePattern& n) {
  DumpNodes made{n.labels, {}};
  add_id(made, n.props.get());
  return made;
}

// A node made whole carries the import label too: the reader runs it with that label set.
DumpNodes whole_node_made(const NodePattern& n) {
  DumpNodes made = node_made(n);
  made.labels.emplace_back(kImportLabel);
  return made;
}

}  // namespace

std::string DumpShapes::refusal(const ast::Statement& st) {
  admitted_ = {};
  if (!st.unions.empty()) return "a dump has no UNION";
  if (st.schema.kind != ast::SchemaKind::None) return schema(st.schema);
  const auto& c = st.clauses;
  switch (c.front()->kind) {
    case ClauseKind::Unwind: return unwind(c);
    case ClauseKind::Match: return match(c);
    case ClauseKind::Merge: return merge(c);
    case ClauseKind::Create: {
      // One node with its import id, or one made whole.
      if (c.size() != 1 || !one_node(*c[0])) return "a CREATE alone makes one node";
      const NodePattern& n = c[0]->patterns[0].nodes[0];
      if (whole_node(c)) {
        admitted_.whole_node = n.var;
        admitted_.made = whole_node_made(n);
        return "";
      }
      if (!has_label(n, kImportLabel) || !constant_map(n.props.get()))
        return "the node must carry the import label and literal properties";
      for (size_t i = 0; i < n.props->keys.size(); ++i)
        if (n.props->keys[i] == kImportId && n.props->args[i]->literal.is_int()) {
          admitted_.made = node_made(n);
          return "";
        }
      return "the node must carry its import id";
    }
    case ClauseKind::Procedure: {
      const Clause& p = *c[0];
      if (c.size() == 1 && iequals(p.procedure, "db.awaitIndexes") && !p.has_yield && p.exprs.size() <= 1 &&
          (p.exprs.empty() || (p.exprs[0]->kind == ExprKind::Literal && p.exprs[0]->literal.is_int())))
        return "";
      return "the only procedure a dump calls is db.awaitIndexes";
    }
    default:
      return std::string("a dump's statements begin with UNWIND, CREATE, MERGE, MATCH or CALL db.awaitIndexes, not ") +
             clause_name(c.front()->kind);
  }
}

bool DumpShapes::found_again_by(const std::string& label, const std::string& key) const {
  return import_key_declared_ && label == kImportLabel && key == kImportId;
}

std::string DumpShapes::schema(const ast::SchemaCommand& s) {
  switch (s.kind) {
    case ast::SchemaKind::CreateConstraint:
      if (s.name != kImportConstraint || s.label != kImportLabel || s.property != kImportId)
        return "the only constraint a dump declares is its own " + std::string(kImportConstraint) +
               " on the import label and id";
      import_key_declared_ = true;
      return "";
    case ast::SchemaKind::CreateIndex:
      // An index only speeds look-ups up: it changes no answer and refuses no write.
      return "";
    case ast::SchemaKind::DropConstraint:
      admitted_.clean_up = true;
      if (s.name == kImportConstraint) return "";
      return "the only constraint a dump drops is its own " + std::string(kImportConstraint);
    case ast::SchemaKind::DropIndex: return "a dump drops no index";
    default: return "a dump shows no indexes or constraints";
  }
}

std::string DumpShapes::unwind(const std::vector<ClausePtr>& c) {
  const Clause& u = *c[0];
  if (u.expr->kind != ExprKind::ListLiteral) return "UNWIND must read a list of literal rows";
  for (const auto& row : u.expr->args)
    if (!constant_map(row.get())) return "UNWIND must read a list of literal rows";
  const std::string& row = u.var;
  if (c.size() < 2) return "UNWIND must be followed by CREATE, MERGE or MATCH";
  const Clause& second = *c[1];
  if (second.kind == ClauseKind::Create || second.kind == ClauseKind::Merge) {
    if (!one_node(second)) return std::string(clause_name(second.kind)) + " must make one node";
    if (second.kind == ClauseKind::Merge && (!second.on_create.empty() || !second.on_match.empty()))
      return "MERGE takes no ON CREATE or ON MATCH";
    const auto k = keyed(second.patterns[0].nodes[0]);
    if (!k) return "the node must have one label and one key";
    if (second.kind == ClauseKind::Create) {
      if (k->label != kImportLabel || k->key != kImportId || !reads(*k->value, row, kRowId))
        return "the node must be made with the import label and the row's import id";
    } else if (!found_again_by(k->label, k->key) || !reads(*k->value, row, kRowId)) {
      return "MERGE must find its node by the import label and the row's import id";
    }
    if (std::string why = node_tail(c, 2, k->var, row); !why.empty()) return why;
    admitted_.made.labels = labels_made(second.patterns[0].nodes[0], c, 3);
    for (const auto& r : u.expr->args) add_id(admitted_.made, map_item(r.get(), "properties"));
    return "";
  }
  if (second.kind != ClauseKind::Match) return "UNWIND must be followed by CREATE, MERGE or MATCH";
  if (c.size() != 5 || c[2]->kind != ClauseKind::Match) return "a relationship row must MATCH its two ends in turn";
  std::optional<Keyed> ends[2];
  const char* parts[2] = {"start", "end"};
  for (int i = 0; i < 2; ++i) {
    const Clause& m = *c[1 + i];
    if (m.optional || m.where || !one_node(m) || !(ends[i] = keyed(m.patterns[0].nodes[0])))
      return "each end must be matched alone by one label and one key";
    if (!found_again_by(ends[i]->label, ends[i]->key) || !reads(*ends[i]->value, row, kRowId, parts[i]))
      return std::string("the ") + parts[i] + " must be found by the import label and id, read from row." + parts[i];
  }
  if (ends[0]->var == ends[1]->var) return "the two ends must be two nodes";
  std::string rel;
  if (std::string why = relationship_create(*c[3], ends[0]->var, ends[1]->var, true, &rel); !why.empty()) return why;
  if (rel.empty() || !sets_properties(*c[4], rel, row))
    return "the relationship must be followed by SET " + (rel.empty() ? "r" : rel) + " += " + row + ".properties";
  return "";
}

std::string DumpShapes::match(const std::vector<ClausePtr>& c) {
  const Clause& m = *c[0];
  if (m.optional || m.where) return "a dump's MATCH has no WHERE";
  if (c.size() == 4) {
    // The clean-up of the import label and id.
    const bool ok = one_node(m) && m.patterns[0].nodes[0].labels == std::vector<std::string>{kImportLabel} &&
                    !m.patterns[0].nodes[0].props && !m.patterns[0].nodes[0].var.empty();
    const std::string& v = m.patterns[0].nodes[0].var;
    const Clause &with = *c[1], &labels = *c[2], &key = *c[3];
    const auto& p = with.projection;
    if (ok && with.kind == ClauseKind::With && !p.distinct && !p.star && p.items.size() == 1 &&
        variable(*p.items[0].expr, v) && p.items[0].alias == v && p.order.empty() && !p.skip && !p.where && p.limit &&
        p.limit->kind == ExprKind::Literal && p.limit->literal.is_int() && labels.kind == ClauseKind::Remove &&
        labels.set_items.size() == 1 && labels.set_items[0].kind == ast::SetKind::Labels &&
        variable(*labels.set_items[0].target, v) &&
        labels.set_items[0].labels == std::vector<std::string>{kImportLabel} && key.kind == ClauseKind::Remove &&
        key.set_items.size() == 1 && key.set_items[0].kind == ast::SetKind::Property &&
        variable(*key.set_items[0].target, v) && key.set_items[0].key == kImportId) {
      admitted_.clean_up = true;
      return "";
    }
    return "the only MATCH ... WITH ... REMOVE a dump holds takes the import label and id off its own nodes";
  }
  // One relationship between two nodes found by their keys.
  if (c.size() != 2 || m.patterns.size() != 2)
    return "a MATCH must find two nodes by their keys, then CREATE one relationship";
  std::optional<Keyed> ends[2];
  for (int i = 0; i < 2; ++i) {
    const ast::PatternPart& p = m.patterns[static_cast<size_t>(i)];
    if (!p.rels.empty() || !p.path_var.empty() || !(ends[i] = keyed(p.nodes[0])) || !constant(*ends[i]->value) ||
        !found_again_by(ends[i]->label, ends[i]->key))
      return "each node must be found by the import label and id and a literal value";
  }
  if (ends[0]->var == ends[1]->var) return "the two ends must be two nodes";
  std::string rel;
  return relationship_create(*c[1], ends[0]->var, ends[1]->var, false, &rel);
}

std::string DumpShapes::merge(const std::vector<ClausePtr>& c) {
  const Clause& m = *c[0];
  if (!one_node(m)) return "MERGE must find one node";
  if (!m.on_create.empty() || !m.on_match.empty()) return "MERGE takes no ON CREATE or ON MATCH";
  const NodePattern& n = m.patterns[0].nodes[0];
  if (whole_node(c)) {
    admitted_ = {false, n.var, true, whole_node_made(n)};
    return "";
  }
  const auto k = keyed(n);
  if (!k || !found_again_by(k->label, k->key) || !constant(*k->value))
    return "MERGE must find its node by the import label and id and a literal value";
  if (std::string why = node_tail(c, 1, k->var, ""); !why.empty()) return why;
  admitted_.made.labels = labels_made(n, c, 2);
  add_id(admitted_.made, c[1]->set_items[0].value.get());
  return "";
}

}  // namespace velmora::graphd::tools
