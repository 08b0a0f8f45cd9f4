// What the server reported about a finished query.
#pragma once

#include <cstdint>
#include <string>

#include "platform/neo4j/types.h"

namespace velmora::platform::neo4j {

struct SummaryCounters {
  std::int64_t nodes_created = 0;
  std::int64_t nodes_deleted = 0;
  std::int64_t relationships_created = 0;
  std::int64_t relationships_deleted = 0;
  std::int64_t properties_set = 0;
  std::int64_t labels_added = 0;
  std::int64_t labels_removed = 0;
  std::int64_t indexes_added = 0;
  std::int64_t indexes_removed = 0;
  std::int64_t constraints_added = 0;
  std::int64_t constraints_removed = 0;
  bool contains_updates() const;
};

struct ResultSummary {
  std::string query;
  std::string query_type;  // "r", "w", "rw", "s"
  std::string database;
  SummaryCounters counters;
  Map metadata;  // everything the server sent, RUN's answer and the final one merged

  static ResultSummary from_metadata(std::string query, Map metadata);
};

}  // namespace velmora::platform::neo4j
