// Cypher's rules for values: equality and comparison with null logic, the global sort order,
// grouping equivalence, and the text forms (toString, literals).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "graphd/value.h"

namespace velmora::graphd {

// What bounds a walk over the elements of lists and maps. A value of shared sub-lists costs
// little to build and holds more elements than any walk can visit (`[l, l]` forty times over
// holds 2^40), so each walk that visits elements (comparing, hashing, writing a literal) tells
// the bound of its thread how many it is about to visit: while a statement runs, that is the
// statement's cancellation, which ends the walk at its time-out, when its client has gone or
// at a shutdown, as it ends the statement's row loops.
class WalkBound {
 public:
  virtual void visit(size_t elements) = 0;

 protected:
  ~WalkBound() = default;
};

// Makes `bound` the bound of this thread's walks for as long as it lives; scopes nest.
class WalkScope {
 public:
  explicit WalkScope(WalkBound& bound);
  ~WalkScope();
  WalkScope(const WalkScope&) = delete;
  WalkScope& operator=(const WalkScope&) = delete;

 private:
  WalkBound* outer_;
};

// Tells this thread's bound that a walk visits `elements` more (none outside a statement, where
// values are only those the engine made itself). May throw the bound's CypherError.
void visit_elements(size_t elements);

// `a = b`: nullopt when the answer is null. Values of different types are unequal.
std::optional<bool> cypher_equals(const Value& a, const Value& b);
// `a < b` and friends: sign of the comparison; nullopt when null or not comparable.
std::optional<int> cypher_compare(const Value& a, const Value& b);
// ORDER BY's total order across types; null sorts last ascending.
int order_compare(const Value& a, const Value& b);

// Grouping and DISTINCT: null ~ null, 1 ~ 1.0, nodes by id.
bool equivalent(const Value& a, const Value& b);
size_t equivalence_hash(const Value& v);

struct ValueHash {
  size_t operator()(const Value& v) const { return equivalence_hash(v); }
};
struct ValueEquivalent {
  bool operator()(const Value& a, const Value& b) const { return equivalent(a, b); }
};

// Java-like rendering of a double, as Neo4j prints it: 1.0, 0.1, 1.0E20, NaN, Infinity.
std::string format_float(double d);
// toString(): text of scalars and temporals; nullopt for types it refuses.
std::optional<std::string> scalar_to_string(const Value& v);
// A Cypher literal that reads back to the same value: "text" in double quotes, [1, 2], {k: v},
// datetime('...'). Property keys are back-quoted when needed.
std::string cypher_literal(const Value& v);
std::string quote_name(const std::string& name);  // `name` when it is not a plain identifier
std::string always_quote_name(const std::string& name);
std::string quote_string(const std::string& s);
// quote_string(s) appended to `out`.
void append_quoted(std::string& out, std::string_view s);

}  // namespace velmora::graphd
