// What the operators of one statement share: the transaction's view of the graph, the
// parameters, the statement's clock, its counters.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "graphd/executor/memory.h"
#include "graphd/parser/ast.h"
#include "graphd/result.h"
#include "graphd/storage/transaction_state.h"

namespace velmora::graphd::exec {

using Row = std::vector<Value>;
using Rows = std::vector<Row>;

struct ExecContext {
  storage::TransactionState& tx;
  storage::Graph& g;
  const Map& params;
  DateTime now;  // datetime() is one value for the whole statement
  Counters& counters;
  const std::string& store_id;
  std::string_view text;
  const std::filesystem::path& import_dir;  // empty: procedures may not write files
  MemoryTracker& memory;
  int slot_count = 0;
  const Value* aggregates = nullptr;        // results of the current group's aggregate calls
};

}  // namespace velmora::graphd::exec
