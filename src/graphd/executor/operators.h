// One operator per clause kind; each takes the rows coming in and gives the rows going out.
// Every clause sees all rows of the previous one (an eager pipeline), so a clause never reads
// what a later clause of the same statement writes.
#pragma once

#include "graphd/executor/context.h"

namespace velmora::graphd::exec {

Rows run_clauses(const std::vector<ast::ClausePtr>& clauses, Rows rows, ExecContext& ctx);

// `cap`: stop after this many rows (a LIMIT right behind the MATCH); -1 for all.
Rows run_match(const ast::Clause& c, Rows rows, ExecContext& ctx, int64_t cap = -1);
Rows run_unwind(const ast::Clause& c, Rows rows, ExecContext& ctx);
Rows run_projection(const ast::Clause& c, Rows rows, ExecContext& ctx);
Rows run_create(const ast::Clause& c, Rows rows, ExecContext& ctx);
Rows run_merge(const ast::Clause& c, Rows rows, ExecContext& ctx);
Rows run_set(const ast::Clause& c, Rows rows, ExecContext& ctx);
Rows run_remove(const ast::Clause& c, Rows rows, ExecContext& ctx);
Rows run_delete(const ast::Clause& c, Rows rows, ExecContext& ctx);
Rows run_foreach(const ast::Clause& c, Rows rows, ExecContext& ctx);
Rows run_subquery(const ast::Clause& c, Rows rows, ExecContext& ctx);
Rows run_procedure(const ast::Clause& c, Rows rows, ExecContext& ctx);

// Shared by CREATE and MERGE.
int64_t create_node(const ast::NodePattern& np, Row& row, ExecContext& ctx);
void create_path(const ast::PatternPart& part, Row& row, ExecContext& ctx);
// Shared by SET and MERGE's ON CREATE / ON MATCH.
void apply_set_items(const std::vector<ast::SetItem>& items, Row& row, ExecContext& ctx);
void set_entity_property(ExecContext& ctx, const Value& entity, const std::string& key, const Value& v);

// Uniqueness constraints over the nodes the statement touched.
void check_constraints(ExecContext& ctx);

}  // namespace velmora::graphd::exec
