// The syntax tree of one Cypher statement. The binder fills the `slot` fields (where each
// variable lives in a row) and the function ids; after that the tree is read-only and may be
// shared between threads through the statement cache.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "graphd/value.h"

namespace velmora::graphd::ast {

enum class ExprKind {
  Literal,
  Parameter,
  Variable,
  Property,
  Subscript,
  Unary,
  Binary,
  IsNull,
  Function,
  CountStar,
  Case,
  ListLiteral,
  MapLiteral,
  ListComprehension,
  Quantifier,
  Reduce,
  Slice,
  MapProjection,
  PatternPredicate,
  LabelCheck,
};

enum class Op {
  None,
  Or,
  Xor,
  And,
  Not,
  Eq,
  Neq,
  Lt,
  Le,
  Gt,
  Ge,
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  Pow,
  Neg,
  Plus,
  In,
  Contains,
  StartsWith,
  EndsWith,
};

struct PatternPart;
struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct Expr {
  ExprKind kind = ExprKind::Literal;
  size_t begin = 0, end = 0;  // source span, for column names and messages
  Value literal;
  std::string name;  // parameter, variable, property key, function name, quantifier
  Op op = Op::None;
  bool negated = false;      // IS NOT NULL
  bool distinct = false;     // count(DISTINCT x)
  bool has_subject = false;  // simple CASE form
  bool has_else = false;
  std::vector<ExprPtr> args;             // operands, call arguments, list items, map values, CASE parts;
                                         // a Slice has [list, from, to] with null for an open end; a
                                         // MapProjection [subject, value per key] with null for `.key`
                                         // (and key "*" for `.*`)
  std::vector<std::string> keys;         // map keys, label names of a LabelCheck
  ExprPtr where, projection;             // list comprehension / quantifier parts
  std::shared_ptr<PatternPart> pattern;  // pattern predicate
  int height = 1;                        // levels of the tree from this node down, leaves being 1
  // Bound by the binder.
  int slot = -1;              // variable / comprehension variable (a slot of the row)
  int accumulator_slot = -1;  // reduce()
  int function = -1;          // scalar function id
  int aggregate = -1;         // aggregate function id
  int parameter = -1;         // a parameter's place in Statement::parameters
  // A map literal's items as the map holds them: for each key, in key order, the item that
  // gives its value (the last one naming it).
  std::vector<size_t> key_order;
};

enum class Direction { Right, Left, Both };

struct NodePattern {
  std::string var;
  std::vector<std::string> labels;
  ExprPtr props;
  size_t pos = 0;
  int slot = -1;
  bool bound_before = false;  // variable already bound when the clause starts
  // Bound: `var.key = expr` conjuncts of the clause's WHERE whose expr reads nothing of this
  // clause; the matcher may start from an index with them (WHERE is still applied in full).
  std::vector<std::pair<std::string, const Expr*>> where_keys;
  // Bound, for a node a CREATE or MERGE makes: the `var.key = ...` items that set its
  // properties right after (ON CREATE, and the SET clauses that follow at once), so that its
  // property list is made the size it ends up instead of growing and shrinking again.
  size_t later_properties = 0;
};

struct RelPattern {
  std::string var;
  std::vector<std::string> types;
  Direction dir = Direction::Both;
  ExprPtr props;
  bool var_length = false;
  int64_t min_hops = 1, max_hops = -1;  // -1: unbounded
  size_t pos = 0;
  int slot = -1;
  bool bound_before = false;
};

struct PatternPart {
  std::string path_var;
  int path_slot = -1;
  std::vector<NodePattern> nodes;  // nodes.size() == rels.size() + 1
  std::vector<RelPattern> rels;
};

struct ProjectionItem {
  ExprPtr expr;
  std::string alias;  // column name: the alias, or the expression as written
  int slot = -1;
  bool aggregating = false;
};

struct OrderItem {
  ExprPtr expr;
  bool descending = false;
};

struct Projection {
  bool distinct = false;
  bool star = false;
  std::vector<ProjectionItem> items;
  std::vector<OrderItem> order;
  ExprPtr skip, limit, where;
  bool aggregating = false;
  // Bound: the aggregate calls of the items (each numbered by its `slot`), and for each item
  // whether it is a grouping key.
  std::vector<Expr*> aggregates;
};

enum class SetKind { Property, Replace, MergeMap, Labels };

struct SetItem {
  SetKind kind = SetKind::Property;
  ExprPtr target;  // the entity expression (variable), for all kinds
  std::string key;
  ExprPtr value;
  std::vector<std::string> labels;
  size_t pos = 0;
  // Bound, for an item of a SET a MERGE takes in: no key of the MERGE's map nor of an earlier
  // item is this one's, so the new node cannot hold it yet.
  bool folded_key_fresh = false;
};

enum class ClauseKind { Match, Unwind, With, Return, Create, Merge, Set, Remove, Delete, Foreach, Subquery, Procedure };

// The keyword a clause begins with, for messages.
inline const char* clause_name(ClauseKind k) {
  switch (k) {
    case ClauseKind::Match: return "MATCH";
    case ClauseKind::Unwind: return "UNWIND";
    case ClauseKind::With: return "WITH";
    case ClauseKind::Return: return "RETURN";
    case ClauseKind::Create: return "CREATE";
    case ClauseKind::Merge: return "MERGE";
    case ClauseKind::Set: return "SET";
    case ClauseKind::Remove: return "REMOVE";
    case ClauseKind::Delete: return "DELETE";
    case ClauseKind::Foreach: return "FOREACH";
    case ClauseKind::Subquery: return "CALL";
    case ClauseKind::Procedure: return "CALL";
  }
  return "?";
}

struct YieldItem {
  std::string column;
  std::string alias;
  int slot = -1;
};

struct Clause;
using ClausePtr = std::unique_ptr<Clause>;

struct Clause {
  ClauseKind kind = ClauseKind::Match;
  size_t pos = 0;
  bool optional = false;              // OPTIONAL MATCH
  bool detach = false;                // DETACH DELETE
  std::vector<PatternPart> patterns;  // MATCH, CREATE, MERGE (one part)
  ExprPtr where;                      // MATCH, procedure YIELD ... WHERE
  ExprPtr expr;                       // UNWIND / FOREACH list
  std::string var;                    // UNWIND / FOREACH variable
  int slot = -1;
  Projection projection;           // WITH, RETURN
  std::vector<SetItem> set_items;  // SET, REMOVE
  std::vector<SetItem> on_create, on_match;
  // MERGE of one node: the SET right after it when nothing that SET computes can tell whether
  // the node already holds what it sets (values of parameters, literals and pure functions,
  // all set on that node). A node the MERGE creates from its only row takes them in at once.
  const Clause* folded_set = nullptr;
  std::vector<ExprPtr> exprs;   // DELETE targets, procedure arguments
  std::vector<ClausePtr> body;  // FOREACH body, CALL { } body
  std::string procedure;        // CALL name
  bool has_yield = false, yield_star = false, standalone = false;
  std::vector<YieldItem> yields;
  // Bound: CALL {} imports and the outer slots its RETURN columns fill.
  std::vector<int> import_slots_outer, import_slots_inner;
  std::vector<int> export_slots_inner, export_slots_outer;
  bool subquery_returns = false;
};

enum class SchemaKind { None, CreateIndex, DropIndex, CreateConstraint, DropConstraint, ShowIndexes, ShowConstraints };

struct SchemaCommand {
  SchemaKind kind = SchemaKind::None;
  std::string name;
  bool if_not_exists = false, if_exists = false;
  std::string label, property;
};

enum class QueryType { Read, Write, ReadWrite, Schema };

struct UnionPart {
  bool all = false;  // UNION ALL keeps duplicate rows
  std::vector<ClausePtr> clauses;
  std::vector<int> column_slots;  // bound
};

struct Statement {
  SchemaCommand schema;
  std::vector<ClausePtr> clauses;
  std::vector<UnionPart> unions;  // the queries after the first, each after UNION [ALL]
  // Bound.
  int slot_count = 0;
  std::vector<std::string> columns;
  std::vector<int> column_slots;
  std::vector<std::string> parameters;  // every $name the text uses
  QueryType type = QueryType::Read;
};

}  // namespace velmora::graphd::ast
