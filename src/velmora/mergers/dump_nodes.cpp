/*
 * Copies out the ids the dump check already gathered when the wanted label is among the
 * statement's labels, otherwise nothing.
 */
#include "velmora/mergers/dump_nodes.h"

#include <algorithm>

namespace velmora::mergers {

std::vector<std::string> ids_of_nodes_made(const graphd::tools::DumpItem& statement, std::string_view label) {
  const auto& labels = statement.made.labels;
  if (std::find(labels.begin(), labels.end(), label) == labels.end()) return {};
  return statement.made.ids;
}

}  // namespace velmora::mergers
