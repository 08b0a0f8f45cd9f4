// Finds the ways a pattern occurs in the graph, extending a row with its variables.
// Relationships are distinct within one match of all the parts (Cypher's relationship
// isomorphism); the start of each part is chosen by what is cheapest: a bound node, an index
// look-up, a label, or all nodes.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "graphd/executor/context.h"
#include "graphd/executor/property_map.h"

namespace velmora::graphd::exec {

class PatternMatcher {
 public:
  using Emit = std::function<bool(Row&)>;  // return false to stop

  PatternMatcher(ExecContext& ctx, const std::vector<ast::PatternPart>& parts);
  PatternMatcher(ExecContext& ctx, const ast::PatternPart& part);
  ~PatternMatcher();

  // Returns false when stopped by emit.
  bool match(Row& row, const Emit& emit);
  // Only whether a match exists is asked (a pattern predicate), so the order matches come in
  // does not matter: of several bound nodes the one with the fewest relationships to follow
  // becomes the anchor.
  void set_existence_only() { existence_only_ = true; }
  // Room for the property maps of the (one) part's nodes, then of its relationships, which the
  // caller evaluates for each row it matches; once asked for, the matcher reads them there
  // instead of evaluating the maps again.
  std::vector<PropertyMap>& given_props();
  // Where the last match's look-up in an index found nothing (none: `index` null), for the
  // node a MERGE then makes; it points into the given maps, good until they are evaluated again.
  const storage::IndexMiss& last_miss() const { return miss_; }

  // The same in steps, so that a caller holds only the matches of one start node at a time:
  // start() plans the first part for the row (false: nothing can match), then each
  // run_next() emits the matches from the next start node (false: none left). The row must
  // stay as start() saw it.
  bool start(Row& row);
  bool run_next(Row& row, const Emit& emit);

 private:
  struct PartState;
  struct Starts;
  bool plan_part(size_t part_index, Row& row, PartState& st, Starts& starts);
  // The plan of the last row for this one (false: it does not hold, plan anew).
  bool replan_kept(PartState& st, Starts& starts);
  void keep_plan(PartState& st, const storage::PropertyIndex* index, size_t key_item);
  size_t bound_degree(PartState& st, size_t node_index, int64_t node);
  bool existence_only_ = false;
  std::unique_ptr<std::vector<PropertyMap>> given_props_;
  storage::IndexMiss miss_;
  bool next_start(Starts& starts, int64_t& id);
  bool match_part(size_t part_index, Row& row, const Emit& emit);
  bool extend(PartState& st, size_t node_index, bool going_right, Row& row, const Emit& emit);
  bool step(PartState& st, size_t from, size_t to, bool going_right, Row& row, const Emit& emit);
  bool var_step(PartState& st, size_t from, size_t to, bool going_right, int64_t current, size_t depth,
                std::vector<int64_t>& rels, Row& row, const Emit& emit);
  bool arrive(PartState& st, size_t to, bool going_right, int64_t node, Row& row, const Emit& emit);
  // Visits the relationships at `rec` that step `ri` may take, by type and direction.
  template <class Visit>
  bool for_each_rel(PartState& st, size_t ri, const storage::NodeRecord& rec, bool going_right, Visit&& visit);
  bool node_fits(PartState& st, size_t index, int64_t node, Row& row);
  bool rel_fits(PartState& st, size_t index, const storage::RelRecord& r);
  bool finish_part(PartState& st, Row& row, const Emit& emit);

  friend class KeptMatchers;
  ExecContext* ctx_;
  const ast::PatternPart* parts_;
  size_t count_;
  std::vector<int64_t> used_rels_;
  std::vector<int> bound_slots_;  // slots this match has assigned, to tell repeats apart
  Value cached_node_ref(int64_t id);
  static constexpr size_t kNodeRefCache = 256;
  std::vector<std::pair<int64_t, Value>> node_refs_;  // by id modulo the size, once in use
  size_t uncached_refs_ = 0;
  std::unique_ptr<PartState> first_;  // the first part, between start() and run_next()
  struct KeptPart {
    std::unique_ptr<PartState> state;
    std::unique_ptr<Starts> starts;
    bool busy = false;
  };
  std::vector<KeptPart> part_states_;  // per part, for match_part()
  std::unique_ptr<Starts> first_starts_;
};

// The matchers of a statement's MERGE patterns, kept while a transaction runs the statement
// again, so that each run finds the state the last one allocated (the statement must be held
// meanwhile: a matcher is known by the address of its pattern).
class KeptMatchers {
 public:
  KeptMatchers();
  ~KeptMatchers();
  // The matcher of `part`, for this run.
  PatternMatcher& of(ExecContext& ctx, const ast::PatternPart& part);
  void clear();

 private:
  std::vector<std::pair<const ast::PatternPart*, std::unique_ptr<PatternMatcher>>> kept_;
};

}  // namespace velmora::graphd::exec
