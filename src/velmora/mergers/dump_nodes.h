// What a dump's node statements make, as the dump check read them (see dump_script.h): it parsed
// each statement and held it to the exporter's few shapes, whose rows and property maps are
// literals, so what they make is known without running them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "graphd/tools/dump_check.h"

namespace velmora::mergers {

// The `id` of every node of `label` that one admitted statement makes, in its order: the rows of
// an UNWIND ... CREATE/MERGE (their `properties`), or the property map of a node made or merged
// alone. A text id is given as it is, a number as its text; a statement that makes no such node
// gives none.
std::vector<std::string> ids_of_nodes_made(const graphd::tools::DumpItem& statement, std::string_view label);

}  // namespace velmora::mergers
