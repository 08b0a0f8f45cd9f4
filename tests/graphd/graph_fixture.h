// Helpers for the graph engine's tests: results as text, and small named graphs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "graphd/database.h"

namespace velmora::graphd::testing {

// One line per row, cells as Cypher literals joined by " | ".
std::vector<std::string> rows_text(const Result& r);
std::vector<std::string> run_text(Database& db, const std::string& query, const Map& params = {});

// Runs a cypher-shell script (":begin"/":commit" around statements ended by ";") against
// the engine directly; a statement outside :begin/:commit commits on its own.
void run_shell_script(Database& db, std::string_view script);

// Nodes, relationships and indexes as sorted text, ids left out: equal for two databases that
// hold the same graph.
std::vector<std::string> graph_signature(Database& db);

// Two investigations in a lineage chain with findings, challenges and hypotheses of the first.
void graph_with_one_investigation(Database& db);

}  // namespace velmora::graphd::testing
