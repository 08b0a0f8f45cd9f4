// The operators of a statement, one per clause, pull rows from the clause before them, so
// that rows stream from clause to clause and only aggregation, ORDER BY, DISTINCT and
// writing clauses hold rows. A writing clause takes all rows of the clause before it first
// and finishes its writes before it hands on a row, so a clause never reads what a later
// clause of the same statement writes, and never misses what an earlier one wrote.
#pragma once

#include <memory>

#include "graphd/executor/context.h"

namespace velmora::graphd::exec {

class PropertyMap;

class Operator {
 public:
  virtual ~Operator() = default;
  // The next row into `row` (whose old contents are overwritten); false when there are no more.
  virtual bool next(Row& row) = 0;
};
using OperatorPtr = std::unique_ptr<Operator>;

// Hands on the given rows, each once.
OperatorPtr rows_source(Rows rows, ExecContext& ctx);
// The clauses as a chain of operators over `input`.
OperatorPtr build_pipeline(const std::vector<ast::ClausePtr>& clauses, OperatorPtr input, ExecContext& ctx);
// All rows of an operator, counted against the memory limit while held.
Rows drain(Operator& op, ExecContext& ctx);
// The clauses over the given rows, all at once (bodies of FOREACH and writing subqueries).
Rows run_clauses(const std::vector<ast::ClausePtr>& clauses, Rows rows, ExecContext& ctx);
// When every clause writes: runs them over `rows` (counted as held, at `held` bytes), which
// their rows then replace (`held` then says what those are counted at), as a pipeline of them
// would but without the operators. False (nothing run) when some clause reads.
bool run_writing_clauses(const std::vector<ast::ClausePtr>& clauses, Rows& rows, ExecContext& ctx, size_t& held);

OperatorPtr make_match(const ast::Clause& c, OperatorPtr input, ExecContext& ctx);
OperatorPtr make_unwind(const ast::Clause& c, OperatorPtr input, ExecContext& ctx);
OperatorPtr make_projection(const ast::Clause& c, OperatorPtr input, ExecContext& ctx);
OperatorPtr make_subquery(const ast::Clause& c, OperatorPtr input, ExecContext& ctx);

// Writing clauses, each over all the rows of the clause before it.
Rows run_create(const ast::Clause& c, Rows rows, ExecContext& ctx);
Rows run_merge(const ast::Clause& c, Rows rows, ExecContext& ctx);
Rows run_set(const ast::Clause& c, Rows rows, ExecContext& ctx);
Rows run_remove(const ast::Clause& c, Rows rows, ExecContext& ctx);
Rows run_delete(const ast::Clause& c, Rows rows, ExecContext& ctx);
Rows run_foreach(const ast::Clause& c, Rows rows, ExecContext& ctx);
Rows run_subquery(const ast::Clause& c, Rows rows, ExecContext& ctx);
// Does the clause (or a clause inside it) change the graph?
bool clause_writes(const ast::Clause& c);
Rows run_procedure(const ast::Clause& c, Rows rows, ExecContext& ctx);

// Shared by CREATE and MERGE.
// `props`: the property maps of the part's nodes, then of its relationships: as the caller
// evaluated them for this row (`evaluated`), or room to evaluate them in, each right before
// its element is made.
// `then_set`: SET items (of values that read nothing of the graph) the first new node takes in
// as it is made, as if they were applied to it right after.
// `miss`: where the look-up of the first node's values in an index (a MERGE's) found nothing.
int64_t create_node(const ast::NodePattern& np, Row& row, ExecContext& ctx, PropertyMap& props, bool evaluated,
                    const std::vector<ast::SetItem>* then_set = nullptr, const storage::IndexMiss* miss = nullptr);
void create_path(const ast::PatternPart& part, Row& row, ExecContext& ctx, std::vector<PropertyMap>& props,
                 bool evaluated, const std::vector<ast::SetItem>* then_set = nullptr,
                 const storage::IndexMiss* miss = nullptr);
// Shared by SET and MERGE's ON CREATE / ON MATCH.
void apply_set_items(const std::vector<ast::SetItem>& items, Row& row, ExecContext& ctx);
void set_entity_property(ExecContext& ctx, const Value& entity, const std::string& key, const Value& v);
// SET entity += m, or with `replace` SET entity = m.
void set_entity_properties(ExecContext& ctx, const Value& entity, const Map& m, bool replace = false);

// Uniqueness constraints over the nodes the statement touched.
void check_constraints(ExecContext& ctx);

}  // namespace velmora::graphd::exec
