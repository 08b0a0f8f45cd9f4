#include "platform/neo4j/summary.h"

namespace velmora::platform::neo4j {

bool SummaryCounters::contains_updates() const {
  return nodes_created || nodes_deleted || relationships_created || relationships_deleted || properties_set ||
         labels_added || labels_removed || indexes_added || indexes_removed || constraints_added || constraints_removed;
}

ResultSummary ResultSummary::from_metadata(std::string query, Map metadata) {
  ResultSummary s;
  s.query = std::move(query);
  auto text = [&](std::string_view key) {
    const Value* v = metadata.find(key);
    return v && v->is<std::string>() ? v->as_string() : std::string();
  };
  s.query_type = text("type");
  s.database = text("db");
  if (const Value* stats = metadata.find("stats"); stats && stats->is<Map>()) {
    const Map& m = stats->as_map();
    auto count = [&](std::string_view key) -> std::int64_t {
      const Value* v = m.find(key);
      return v && v->is<std::int64_t>() ? v->as_int() : 0;
    };
    SummaryCounters& c = s.counters;
    c.nodes_created = count("nodes-created");
    c.nodes_deleted = count("nodes-deleted");
    c.relationships_created = count("relationships-created");
    c.relationships_deleted = count("relationships-deleted");
    c.properties_set = count("properties-set");
    c.labels_added = count("labels-added");
    c.labels_removed = count("labels-removed");
    c.indexes_added = count("indexes-added");
    c.indexes_removed = count("indexes-removed");
    c.constraints_added = count("constraints-added");
    c.constraints_removed = count("constraints-removed");
  }
  s.metadata = std::move(metadata);
  return s;
}

}  // namespace velmora::platform::neo4j
