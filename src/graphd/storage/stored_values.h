// The texts of a store's rows read back into records. A store file may come from outside (a
// dump), so nothing in it is trusted: every text goes through the checked JSON reader, and
// every value must have a shape the engine writes, or the store is said to be damaged.
#pragma once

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

// A property list back from its stored text (see RecordTexts::encode); `owner` names the record
// in the error ("node 7"). Throws DamagedStore.
PropertyList decode_properties(Graph& g, std::string_view text, const std::string& owner);
// A node's labels back from their stored text, a JSON array of distinct names. Throws DamagedStore.
LabelList decode_labels(Graph& g, std::string_view text, const std::string& owner);

}  // namespace velmora::graphd::storage
