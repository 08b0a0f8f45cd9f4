// What a dump's node statements make, read from statements the dump check has admitted (see
// dump_script.h): those are of the exporter's few shapes, so their rows and property maps are
// literals that can be read without running them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::mergers {

// The `id` of every node of `label` that one admitted statement makes, in its order: the rows of
// an UNWIND ... CREATE/MERGE (their `properties`), or the property map of a node made whole. A
// text id is given as it is, a number as its text; a statement that makes no such node gives none.
std::vector<std::string> ids_of_nodes_made(std::string_view statement, std::string_view label);

}  // namespace velmora::mergers
