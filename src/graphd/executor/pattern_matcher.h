// Finds the ways a pattern occurs in the graph, extending a row with its variables.
// Relationships are distinct within one match of all the parts (Cypher's relationship
// isomorphism); the start of each part is chosen by what is cheapest: a bound node, an index
// look-up, a label, or all nodes.
#pragma once

#include <functional>
#include <vector>

#include "graphd/executor/context.h"

namespace velmora::graphd::exec {

class PatternMatcher {
 public:
  using Emit = std::function<bool(Row&)>;  // return false to stop

  PatternMatcher(ExecContext& ctx, const std::vector<ast::PatternPart>& parts)
      : ctx_(ctx), parts_(parts.data()), count_(parts.size()) {}
  PatternMatcher(ExecContext& ctx, const ast::PatternPart& part) : ctx_(ctx), parts_(&part), count_(1) {}

  // Returns false when stopped by emit.
  bool match(Row& row, const Emit& emit);

 private:
  struct PartState;
  bool match_part(size_t part_index, Row& row, const Emit& emit);
  bool extend(PartState& st, size_t node_index, bool going_right, Row& row, const Emit& emit);
  bool step(PartState& st, size_t from, size_t to, bool going_right, Row& row, const Emit& emit);
  bool var_step(PartState& st, size_t from, size_t to, bool going_right, int64_t current, size_t depth,
                std::vector<int64_t>& rels, Row& row, const Emit& emit);
  bool arrive(PartState& st, size_t to, bool going_right, int64_t node, Row& row, const Emit& emit);
  bool node_fits(PartState& st, size_t index, int64_t node, Row& row);
  bool rel_fits(PartState& st, size_t index, const storage::RelRecord& r);
  bool finish_part(PartState& st, Row& row, const Emit& emit);

  ExecContext& ctx_;
  const ast::PatternPart* parts_;
  size_t count_;
  std::vector<int64_t> used_rels_;
  std::vector<int> bound_slots_;  // slots this match has assigned, to tell repeats apart
};

}  // namespace velmora::graphd::exec
