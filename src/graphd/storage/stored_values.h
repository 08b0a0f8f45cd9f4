// The texts of a store's rows read back into records. A store file may come from outside (a
// dump), so nothing in it is trusted: every text goes through the checked JSON reader, and
// every value must have a shape the engine writes, or the store is said to be damaged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "graphd/cypher_error.h"
#include "graphd/storage/graph.h"

namespace velmora::graphd::storage {

// A store that holds what the engine never writes. `detail` says what and where.
class DamagedStore : public CypherError {
 public:
  explicit DamagedStore(const std::string& detail)
      : CypherError(codes::kStorageError, "graph store is damaged: " + detail), detail_(detail) {}
  const std::string& detail() const { return detail_; }

 private:
  std::string detail_;
};

// The record a text belongs to, named only in an error ("node 7"): a store of millions of rows
// spells out none of them while it loads.
struct RecordName {
  const char* kind;  // "node", "relationship"
  int64_t id;
  std::string text() const { return std::string(kind) + " " + std::to_string(id); }
};

// A property list back from its stored text (see RecordTexts::encode). Throws DamagedStore.
PropertyList decode_properties(Graph& g, std::string_view text, RecordName owner);
// A node's labels back from their stored text, a JSON array of distinct names. Throws DamagedStore.
LabelList decode_labels(Graph& g, std::string_view text, RecordName owner);

}  // namespace velmora::graphd::storage
