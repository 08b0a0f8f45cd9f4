// What a statement gives back: column names, rows and a summary of what it changed.
#pragma once

#include <string>
#include <vector>

#include "graphd/value.h"

namespace velmora::graphd {

struct Counters {
  int64_t nodes_created = 0;
  int64_t nodes_deleted = 0;
  int64_t relationships_created = 0;
  int64_t relationships_deleted = 0;
  int64_t properties_set = 0;
  int64_t labels_added = 0;
  int64_t labels_removed = 0;
  int64_t indexes_added = 0;
  int64_t indexes_removed = 0;
  int64_t constraints_added = 0;
  int64_t constraints_removed = 0;

  bool contains_updates() const {
    return nodes_created || nodes_deleted || relationships_created || relationships_deleted || properties_set ||
           labels_added || labels_removed || indexes_added || indexes_removed || constraints_added ||
           constraints_removed;
  }
};

struct Summary {
  Counters counters;
  std::string query_type;  // "r", "w", "rw" or "s", as Bolt reports it
};

struct Result {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  Summary summary;
};

}  // namespace velmora::graphd
