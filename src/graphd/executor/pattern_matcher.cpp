/*
 * Finds the matches of graph patterns by backtracking. Each pattern part is planned first, which
 * picks an anchor node and its candidate ids; every candidate is then walked to the right end of
 * the part and from the anchor to the left end, and a finished part leads on to the next until the
 * row is emitted. Bindings are written into the one row passed in and undone on the way back, so
 * an emit must copy what it keeps. A false from emit unwinds the search; true means go on.
 */
#include "graphd/executor/pattern_matcher.h"

#include <algorithm>
#include <list>
#include <span>

#include "graphd/common/value_ops.h"
#include "graphd/cypher_error.h"
#include "graphd/executor/entities.h"
#include "graphd/executor/evaluate.h"

namespace velmora::graphd::exec {

namespace {

// The nodes a part may start from: the ids an index holds for one value, or ids found otherwise.
struct Candidates {
  // Null also when an index look-up found nothing; found is then empty too, so the size is 0. Both
  // members only point at ids owned elsewhere, which must outlive the choice of the anchor.
  const storage::IdList* indexed = nullptr;
  std::span<const int64_t> found;
  size_t size() const { return indexed ? indexed->size() : found.size(); }
  void append_to(std::vector<int64_t>& out) const {
    if (indexed)
      out.insert(out.end(), indexed->begin(), indexed->end());
    else
      out.insert(out.end(), found.begin(), found.end());
  }
};

}  // namespace

// The start ids still to try. pos and end count positions in ids or, with all set, are node ids
// themselves.
struct PatternMatcher::Starts {
  bool all = false;          // every node slot, 0 .. end
  std::vector<int64_t> ids;  // else these
  size_t pos = 0, end = 0;
};

// The plan of one part together with the state of the walk through it. The plan stays fixed while
// the part's starts are tried; node_at and rels_at change with each step and are put back on
// return.
struct PatternMatcher::PartState {
  const ast::PatternPart* part = nullptr;
  size_t anchor = 0;
  // The node standing at each position of the part, -1 where the walk has not arrived.
  std::vector<int64_t> node_at;
  std::vector<std::vector<int64_t>> rels_at;  // per step, left to right
  // Evaluated property maps (resolved to key ids; a key unknown to the graph can never match).
  struct Props {
    bool present = false;
    // Set when a key is unknown to the graph or a wanted value is null: no element can match, and
    // planning ends.
    bool impossible = false;
    PropertyMap evaluated;  // unless the caller evaluated the map; `items` point into the map
    // The value pointers go stale when the map is evaluated again, so each plan must refill or
    // refresh them before they are read.
    std::vector<std::pair<uint32_t, const Value*>> items;
  };
  std::vector<Props> node_props, rel_props;
  std::vector<std::vector<uint32_t>> node_labels;  // resolved
  std::vector<bool> node_label_missing;
  std::vector<std::vector<uint32_t>> rel_types;
  std::vector<bool> rel_type_missing;
  // A part of one node started from an index, its map given by the caller (a MERGE): the plan
  // holds for the next row while the graph's indexes and the map's keys stay the same, and only
  // the values and the look-up are new.
  struct Kept {
    const storage::PropertyIndex* index = nullptr;  // null: nothing kept
    uint64_t generation = 0;
    size_t key_item = 0;                   // the item giving the index's key
    std::vector<const std::string*> keys;  // the map's keys, as the map holds them
  } kept;
};

namespace {

// Each hop of a variable-length walk is a level of recursion.
constexpr size_t kMaxPathLength = 10000;

// An element fits only when every wanted key is present and compares as definitely equal; an
// undecided comparison, as with null, counts as no match. An empty list of wanted items fits
// everything.
bool props_match(const storage::PropertyList& have, const std::vector<std::pair<uint32_t, const Value*>>& want) {
  for (const auto& [k, v] : want) {
    const Value* p = storage::find_property(have, k);
    if (!p) return false;
    auto eq = cypher_equals(*p, *v);
    if (!eq || !*eq) return false;
  }
  return true;
}

}  // namespace

bool PatternMatcher::match(Row& row, const Emit& emit) {
  // Both stacks are emptied here because an exception in mid-walk skips the pops that would
  // normally leave them empty.
  used_rels_.clear();
  bound_slots_.clear();
  miss_ = storage::IndexMiss{};
  return match_part(0, row, emit);
}

// Refreshes the kept plan for a new row. False means the plan no longer holds and plan_part() must
// start over; true means starts is filled, possibly with nothing.
bool PatternMatcher::replan_kept(PartState& st, Starts& starts) {
  PartState::Kept& kept = st.kept;
  // Comes before any use of kept.index, which is only relied on while the graph's index generation
  // is unchanged.
  if (ctx_->g.index_generation() != kept.generation) return false;
  const PropertyMap& m = (*given_props_)[0];
  auto& items = st.node_props[0].items;
  if (m.not_a_map() || m.size() != kept.keys.size()) return false;
  // Keys are compared by address, not by text. The same keys in the same order mean that entry i
  // of the map still belongs to items[i], whose resolved key id can stay.
  for (size_t i = 0; i < m.size(); ++i)
    if (&m.key(i) != kept.keys[i]) return false;
  for (size_t i = 0; i < m.size(); ++i) items[i].second = &m.value(i);
  starts.all = false;
  starts.pos = 0;
  starts.ids.clear();
  for (const auto& [k, v] : items)
    if (v->is_null()) {
      starts.end = 0;  // a null never matches
      return true;
    }
  // The look-up notes in miss_ where it found nothing, which a MERGE hands on to the creation of
  // the node. The full plan below makes its look-up without it.
  if (const storage::IdList* ids = kept.index->entries.find(*items[kept.key_item].second, &miss_))
    starts.ids.assign(ids->begin(), ids->end());
  starts.end = starts.ids.size();
  return true;
}

// Resolves names to ids, evaluates the property maps and chooses the start nodes. False means the
// part cannot match this row; true may still come with an empty list of starts. An early false
// leaves starts untouched, so the caller must not read it then.
bool PatternMatcher::plan_part(size_t pi, Row& row, PartState& st, Starts& starts) {
  const ast::PatternPart& part = parts_[pi];
  if (st.kept.index && st.part == &part && replan_kept(st, starts)) return starts.end > 0;
  st.part = &part;
  st.kept.index = nullptr;
  size_t n = part.nodes.size();
  st.node_at.assign(n, -1);
  st.rels_at.assign(part.rels.size(), {});
  // Cleared rather than made anew: a matcher plans again for every row, and keeps what it
  // allocated for the last one.
  auto clear_props = [](std::vector<PartState::Props>& props, size_t count) {
    props.resize(count);
    for (auto& p : props) {
      p.present = p.impossible = false;
      p.items.clear();
    }
  };
  auto clear_ids = [](std::vector<std::vector<uint32_t>>& ids, size_t count) {
    ids.resize(count);
    for (auto& v : ids) v.clear();
  };
  clear_props(st.node_props, n);
  clear_props(st.rel_props, part.rels.size());
  clear_ids(st.node_labels, n);
  st.node_label_missing.assign(n, false);
  clear_ids(st.rel_types, part.rels.size());
  st.rel_type_missing.assign(part.rels.size(), false);
  auto resolve_props = [&](const ast::ExprPtr& e, size_t element, PartState::Props& out) {
    if (!e) return;
    out.present = true;
    // Only the first part can use the caller's maps. They lie with the nodes first and then the
    // relationships, which is why the relationship calls below pass n + i.
    const bool given = given_props_ && pi == 0;
    if (!given) out.evaluated.evaluate(e.get(), row, *ctx_);
    const PropertyMap& m = given ? (*given_props_)[element] : out.evaluated;
    if (const Value* other = m.not_a_map()) {
      if (other->is_null()) {
        out.impossible = true;
        return;
      }
      type_error(std::string("Type mismatch: expected a map but was ") + type_name(other->type()));
    }
    for (size_t i = 0; i < m.size(); ++i) {
      auto id = m.find_key(i, *ctx_);
      if (!id || m.value(i).is_null()) {
        out.impossible = true;
        return;
      }
      out.items.emplace_back(*id, &m.value(i));
    }
  };
  for (size_t i = 0; i < n; ++i) {
    resolve_props(part.nodes[i].props, i, st.node_props[i]);
    for (const auto& l : part.nodes[i].labels) {
      auto id = ctx_->names.find(ctx_->g.labels, l);
      // A node needs all its labels, so a single unknown one rules out the part. Relationship
      // types are alternatives: with [:A|B] and only A known, rel_types holds A and the search
      // goes on.
      if (!id)
        st.node_label_missing[i] = true;
      else
        st.node_labels[i].push_back(*id);
    }
    if (st.node_label_missing[i] || st.node_props[i].impossible) return false;  // no match at all
  }
  for (size_t i = 0; i < part.rels.size(); ++i) {
    resolve_props(part.rels[i].props, n + i, st.rel_props[i]);
    if (st.rel_props[i].impossible) return false;
    bool any = false;
    for (const auto& t : part.rels[i].types) {
      auto id = ctx_->names.find(ctx_->g.types, t);
      if (id) {
        st.rel_types[i].push_back(*id);
        any = true;
      }
    }
    if (!part.rels[i].types.empty() && !any) {
      // No relationship of these types exists; only a zero-length hop could still match.
      if (!(part.rels[i].var_length && part.rels[i].min_hops == 0)) return false;
      st.rel_type_missing[i] = true;
    }
  }

  // Choose the anchor: a bound node, else an index look-up, else the smallest label, else all nodes.
  auto is_bound = [&](const ast::NodePattern& np) {
    // Bound either by an earlier clause or by an earlier part of this same match, whose slots are
    // still on bound_slots_ while this part is planned.
    return np.slot >= 0 &&
           (np.bound_before || std::find(bound_slots_.begin(), bound_slots_.end(), np.slot) != bound_slots_.end());
  };
  size_t best = 0;
  // Lower is better: 0 for a bound node, 1 to 1001 for an index or id look-up, 2000 and up for a
  // label, 1 << 29 for all nodes. An index hit with one node scores 2 and a label with 30 members
  // 2030, so the walk starts at the former. On a tie the leftmost node stays.
  int best_score = 1 << 30;
  // The index a node found by an item of its map, and that item (of the last node that did).
  std::pair<const storage::PropertyIndex*, size_t> keyed_by{nullptr, 0};
  size_t best_degree = SIZE_MAX;
  Candidates candidates;
  std::list<std::vector<int64_t>> by_id;                    // stable addresses for `cand`
  const storage::LabelMembers* label_candidates = nullptr;  // in place of `candidates`
  bool all_nodes = true;
  for (size_t i = 0; i < n; ++i) {
    const auto& np = part.nodes[i];
    int score;
    Candidates cand;
    const storage::LabelMembers* by_label = nullptr;
    bool all = false;
    if (is_bound(np)) {
      score = 0;
      // Any anchor gives the same yes or no, so among several bound nodes the one with the fewest
      // relationships to look at is taken. best_score becomes 0, which no unbound node can beat. A
      // bound value that is no node counts as degree 0.
      if (existence_only_) {
        const Value& v = row[np.slot];
        const size_t degree = v.is_node() ? bound_degree(st, i, v.as_node().id) : 0;
        if (degree < best_degree) {
          best_degree = degree;
          best = i;
          best_score = 0;
          candidates = {};
          label_candidates = nullptr;
          all_nodes = false;
        }
        continue;
      }
    } else {
      const storage::PropertyIndex* idx = nullptr;
      const Value* key = nullptr;
      Value where_key;
      // The first label with a usable index decides, the pattern's own map being tried before the
      // keys taken from WHERE. An index only narrows the candidates: node_fits() still checks all
      // labels and the map's items.
      for (uint32_t l : st.node_labels[i]) {
        const auto& items = st.node_props[i].items;
        for (size_t j = 0; j < items.size(); ++j)
          if ((idx = ctx_->g.find_index(l, items[j].first))) {
            key = items[j].second;
            keyed_by = {idx, j};
            break;
          }
        if (idx) break;
        for (const auto& [name, expr] : np.where_keys) {
          auto k = ctx_->names.find(ctx_->g.keys, name);
          if (!k || !ctx_->g.find_index(l, *k)) continue;
          // A failing value is left for WHERE to report (or to skip, when AND short-circuits).
          try {
            where_key = evaluate(*expr, row, *ctx_);
            key = &where_key;
          } catch (const CypherError&) {
            continue;
          }
          idx = ctx_->g.find_index(l, *k);
          break;
        }
        if (idx) break;
      }
      const Value* id_value = nullptr;
      if (!idx && st.node_labels[i].empty()) {
        // Without a label, `{id: ...}` still finds its nodes through the id index every label has.
        auto id_key = ctx_->g.keys.find("id");
        for (const auto& [k, v] : st.node_props[i].items)
          if (id_key && k == *id_key) id_value = v;
      }
      if (idx) {
        cand = Candidates{idx->entries.find(*key), {}};
        score = 1 + static_cast<int>(std::min<size_t>(cand.size(), 1000));
      } else if (id_value) {
        by_id.push_back(ctx_->g.nodes_with_id(*id_value));
        cand = Candidates{nullptr, by_id.back()};
        score = 1 + static_cast<int>(std::min<size_t>(cand.size(), 1000));
      } else if (!st.node_labels[i].empty()) {
        // All labels are required, so the members of the smallest one already include every
        // possible match.
        for (uint32_t l : st.node_labels[i]) {
          const auto& members = ctx_->g.nodes_with_label(l);
          if (!by_label || members.size() < by_label->size()) by_label = &members;
        }
        score = 2000 + static_cast<int>(std::min<size_t>(by_label->size(), 1 << 28));
      } else {
        all = true;
        score = 1 << 29;
      }
    }
    if (score < best_score) {
      best_score = score;
      best = i;
      candidates = cand;
      label_candidates = by_label;
      all_nodes = all;
    }
  }
  st.anchor = best;
  starts.all = false;
  starts.ids.clear();
  starts.pos = starts.end = 0;
  const auto& anchor = part.nodes[best];
  if (is_bound(anchor)) {
    const Value& v = row[anchor.slot];
    if (!v.is_node()) return false;  // null (or not a node): no match
    starts.ids.push_back(v.as_node().id);
  } else if (all_nodes) {
    starts.all = true;
    starts.end = ctx_->g.node_slots();
    return true;
  } else {
    // Copy: the candidate list may change while later clauses of this row write.
    if (label_candidates)
      label_candidates->append_to(starts.ids);
    else
      candidates.append_to(starts.ids);
    // With a single node, keyed_by can only come from the anchor itself. A key found through
    // where_keys leaves it null, so such a plan is not kept.
    if (n == 1 && part.rels.empty() && pi == 0 && given_props_ && !existence_only_ && keyed_by.first)
      keep_plan(st, keyed_by.first, keyed_by.second);
  }
  starts.end = starts.ids.size();
  return true;
}

void PatternMatcher::keep_plan(PartState& st, const storage::PropertyIndex* index, size_t key_item) {
  const PropertyMap& m = (*given_props_)[0];
  // Only a literal's keys are the same names wherever they lie; a map's are its own.
  if (!m.literal() || m.size() != st.node_props[0].items.size() || !st.part->nodes[0].where_keys.empty()) return;
  PartState::Kept& kept = st.kept;
  kept.index = index;
  kept.generation = ctx_->g.index_generation();
  kept.key_item = key_item;
  kept.keys.clear();
  // Stores addresses for replan_kept() to compare, so the key strings must stay where they are
  // while the plan is kept.
  for (size_t i = 0; i < m.size(); ++i) kept.keys.push_back(&m.key(i));
}

namespace {

// Which of a node's relationships a step follows, {outgoing, incoming}: out when the arrow
// points away from the node the step leaves.
std::pair<bool, bool> directions(const ast::RelPattern& rp, bool going_right) {
  // For (a)-->(b) walked from b, the step goes left against a Right arrow and the result is
  // {false, true}: b's incoming relationships are followed.
  const bool both = rp.dir == ast::Direction::Both;
  return {both || rp.dir == (going_right ? ast::Direction::Right : ast::Direction::Left),
          both || rp.dir == (going_right ? ast::Direction::Left : ast::Direction::Right)};
}

}  // namespace

// How many relationships the expansions from this node of the part would look at.
size_t PatternMatcher::bound_degree(PartState& st, size_t index, int64_t node) {
  const storage::NodeRecord* rec = ctx_->g.node(node);
  if (!rec) return 0;
  size_t degree = 0;
  for (size_t ri : {index - 1, index}) {
    if (ri >= st.part->rels.size()) continue;  // index - 1 wraps for the first node
    const ast::RelPattern& rp = st.part->rels[ri];
    const auto [out_wanted, in_wanted] = directions(rp, ri == index);
    const bool want_out = out_wanted, want_in = in_wanted;
    auto add = [&](const storage::Adjacency* a) {
      // A relationship list counts once for each wanted direction, so a self-loop counts twice
      // under an undirected pattern. This is a cost estimate and does not affect which rows match.
      if (a) degree += (want_out ? a->out.size() : 0) + (want_in ? a->in.size() : 0);
    };
    if (rp.types.empty())
      for (const auto& a : rec->adjacency) add(&a);
    else
      for (uint32_t t : st.rel_types[ri]) add(rec->relationships_of(t));
  }
  return degree;
}

bool PatternMatcher::next_start(Starts& starts, int64_t& id) {
  // Skips ids that have no node: unused slots when all are scanned, or nodes gone since the list
  // was copied. pos moves on before returning, so the next call resumes behind the id handed out.
  while (starts.pos < starts.end) {
    int64_t candidate = starts.all ? static_cast<int64_t>(starts.pos) : starts.ids[starts.pos];
    ++starts.pos;
    if (ctx_->g.node(candidate)) {
      id = candidate;
      return true;
    }
  }
  return false;
}

bool PatternMatcher::match_part(size_t pi, Row& row, const Emit& emit) {
  // Past the last part everything is bound, so the row is a complete match.
  if (pi == count_) return emit(row);
  // The part's state from the last row, unless this part is being matched already (an emit
  // that matches again with this matcher).
  if (part_states_.size() < count_) part_states_.resize(count_);
  // This reference stays valid through nested calls, because part_states_ already has its full
  // size of count_ and does not grow again.
  auto& kept = part_states_[pi];
  std::unique_ptr<PartState> own_state;
  std::unique_ptr<Starts> own_starts;
  if (!kept.busy) {
    if (!kept.state) {
      kept.state = std::make_unique<PartState>();
      kept.starts = std::make_unique<Starts>();
    }
  } else {
    own_state = std::make_unique<PartState>();
    own_starts = std::make_unique<Starts>();
  }
  PartState& st = own_state ? *own_state : *kept.state;
  Starts& starts = own_starts ? *own_starts : *kept.starts;
  // Puts the flag back to its former value on every way out, exceptions included. A nested use
  // finds it true and leaves it true for the outer one.
  struct Busy {
    bool& flag;
    bool was;
    ~Busy() { flag = was; }
  } busy{kept.busy, kept.busy};
  kept.busy = true;
  // True although nothing matched: the caller should go on with its other candidates.
  if (!plan_part(pi, row, st, starts)) return true;
  int64_t id;
  while (next_start(starts, id))
    if (!arrive(st, st.anchor, true, id, row, emit)) return false;
  return true;
}

// Keeps pointers to the parts rather than copies, so the pattern must outlive the matcher.
PatternMatcher::PatternMatcher(ExecContext& ctx, const std::vector<ast::PatternPart>& parts)
    : ctx_(&ctx), parts_(parts.data()), count_(parts.size()) {}
PatternMatcher::PatternMatcher(ExecContext& ctx, const ast::PatternPart& part) : ctx_(&ctx), parts_(&part), count_(1) {}
PatternMatcher::~PatternMatcher() = default;

// Finds a matcher by the address of its part, so that its plan and buffers serve later rows and
// calls. The context is set again each time, as the one from the last call may no longer be the
// right one. The reference returned stays good when more matchers are added, each being allocated
// on its own.
PatternMatcher& KeptMatchers::of(ExecContext& ctx, const ast::PatternPart& part) {
  for (auto& [at, matcher] : kept_)
    if (at == &part) {
      matcher->ctx_ = &ctx;
      return *matcher;
    }
  kept_.emplace_back(&part, std::make_unique<PatternMatcher>(ctx, part));
  return *kept_.back().second;
}

// The first call switches the matcher over: from then on the first part's maps come from this
// vector and are not evaluated here. The caller must size and fill it before each match().
std::vector<PropertyMap>& PatternMatcher::given_props() {
  if (!given_props_) given_props_ = std::make_unique<std::vector<PropertyMap>>();
  return *given_props_;
}

KeptMatchers::KeptMatchers() = default;
KeptMatchers::~KeptMatchers() = default;
void KeptMatchers::clear() { kept_.clear(); }

// Plans the first part for run_next(), which then works through its starts one at a time. After a
// false run_next() must not be called, since a plan that ended early may leave the starts of the
// row before.
bool PatternMatcher::start(Row& row) {
  used_rels_.clear();
  bound_slots_.clear();
  miss_ = storage::IndexMiss{};
  if (!first_) {
    first_ = std::make_unique<PartState>();
    first_starts_ = std::make_unique<Starts>();
  } else {
    *first_ = PartState();
  }
  if (count_ == 0) {
    first_starts_->end = 0;
    return false;
  }
  return plan_part(0, row, *first_, *first_starts_);
}

// Emits all matches of the next start node. True only says that there was a start, even if it
// matched nothing, and false that none is left. The result of emit is dropped here, so a false
// from it ends this start's matches but not later calls. The row must stay the one given to
// start().
bool PatternMatcher::run_next(Row& row, const Emit& emit) {
  int64_t id;
  if (!first_starts_ || !next_start(*first_starts_, id)) return false;
  arrive(*first_, first_->anchor, true, id, row, emit);
  return true;
}

bool PatternMatcher::node_fits(PartState& st, size_t index, int64_t node, Row& row) {
  const auto& np = st.part->nodes[index];
  if (np.slot >= 0) {
    // A slot that already has a value must hold this very node. That is how (a)-->(b)-->(a) closes
    // its circle: the second a is reached by the walk and compared with the first.
    bool bound = np.bound_before || std::find(bound_slots_.begin(), bound_slots_.end(), np.slot) != bound_slots_.end();
    if (bound) {
      const Value& v = row[np.slot];
      return v.is_node() && v.as_node().id == node;
    }
  }
  storage::NodeRecord* rec = ctx_->g.node(node);
  if (!rec) return false;
  for (uint32_t l : st.node_labels[index])
    if (!rec->has_label(l)) return false;
  return props_match(rec->props, st.node_props[index].items);
}

bool PatternMatcher::rel_fits(PartState& st, size_t index, const storage::RelRecord& r) {
  // No relationship may be used twice in one match, across all its parts. In (a)--(b)--(c) the
  // walk thus cannot return to a over the relationship it came by.
  if (std::find(used_rels_.begin(), used_rels_.end(), r.id) != used_rels_.end()) return false;
  const auto& types = st.rel_types[index];
  if (!st.part->rels[index].types.empty() && std::find(types.begin(), types.end(), r.type) == types.end()) return false;
  return props_match(r.props, st.rel_props[index].items);
}

// Calls visit for each fitting relationship of the node, outgoing ones first, and returns false as
// soon as visit does. A single group is walked in the stored list itself, so visit must not add or
// remove relationships of this node.
template <class Visit>
bool PatternMatcher::for_each_rel(PartState& st, size_t ri, const storage::NodeRecord& rec, bool going_right,
                                  Visit&& visit) {
  const ast::RelPattern& rp = st.part->rels[ri];
  const auto [out_wanted, in_wanted] = directions(rp, going_right);
  const bool want_out = out_wanted, want_in = in_wanted;
  // The adjacency groups the pattern asks for: all of them when it names no type.
  const storage::Adjacency* groups[8];
  size_t group_count = 0;
  std::vector<const storage::Adjacency*> many;
  auto add_group = [&](const storage::Adjacency* a) {
    if (!a) return;
    if (group_count < 8)
      groups[group_count++] = a;
    else
      many.push_back(a);
  };
  if (rp.types.empty()) {
    for (const auto& a : rec.adjacency) add_group(&a);
  } else {
    for (uint32_t t : st.rel_types[ri]) add_group(rec.relationships_of(t));
  }
  // With 10 groups, 8 lie in the fixed array and 2 in many; this puts the 8 in front so that many
  // holds all 10 in order. Up to 8 groups need no allocation.
  if (!many.empty()) many.insert(many.begin(), groups, groups + group_count);
  const storage::Adjacency* const* begin = many.empty() ? groups : many.data();
  size_t count = many.empty() ? group_count : many.size();
  auto visit_ids = [&](const std::vector<int64_t>& ids, bool outgoing) {
    for (int64_t rid : ids) {
      const storage::RelRecord* r = ctx_->g.rel(rid);
      if (!r) continue;
      // A self-loop stands in both the outgoing and the incoming list, so an undirected step would
      // otherwise yield it in each pass.
      if (!outgoing && want_out && r->start == r->end) continue;  // a self-loop is found once
      if (!rel_fits(st, ri, *r)) continue;
      if (!visit(rid, *r, outgoing)) return false;
    }
    return true;
  };
  for (int pass = 0; pass < 2; ++pass) {
    bool outgoing = pass == 0;
    if ((outgoing && !want_out) || (!outgoing && !want_in)) continue;
    if (count == 1) {
      if (!visit_ids(outgoing ? begin[0]->out : begin[0]->in, outgoing)) return false;
      continue;
    }
    if (count == 0) continue;
    // Several types: in the order the relationships were made, as one list would have them.
    std::vector<int64_t> ids;
    for (size_t i = 0; i < count; ++i) {
      const auto& part = outgoing ? begin[i]->out : begin[i]->in;
      ids.insert(ids.end(), part.begin(), part.end());
    }
    std::sort(ids.begin(), ids.end());
    if (!visit_ids(ids, outgoing)) return false;
  }
  return true;
}

Value PatternMatcher::cached_node_ref(int64_t id) {
  // Node values only name their node and are never changed, so one can stand in every row. A
  // matcher that binds few nodes (a look-up) does not pay for the cache.
  if (node_refs_.empty()) {
    if (++uncached_refs_ < kNodeRefCache / 4) return node_ref(id);
    node_refs_.assign(kNodeRefCache, {-1, Value()});
  }
  // Each id has one possible place: id and id + kNodeRefCache share it, and the later one replaces
  // the earlier. The id of -1 marks a place not yet filled.
  auto& slot = node_refs_[static_cast<uint64_t>(id) % kNodeRefCache];
  if (slot.first != id) slot = {id, node_ref(id)};
  return slot.second;
}

// Binds node `to` (reached going left or right) and continues the walk.
bool PatternMatcher::arrive(PartState& st, size_t to, bool going_right, int64_t node, Row& row, const Emit& emit) {
  ctx_->cancel.tick();
  // Start candidates pass through here as well, so whatever the chosen look-up did not cover is
  // checked at this point. A node that does not fit gives true, letting the search try the next
  // one.
  if (!node_fits(st, to, node, row)) return true;
  const auto& np = st.part->nodes[to];
  bool newly = false;
  Value saved;
  // Only the arrival that binds a slot may unbind it. A node met again leaves the slot alone, so
  // the first binding survives until its own arrival returns.
  if (np.slot >= 0 && !np.bound_before &&
      std::find(bound_slots_.begin(), bound_slots_.end(), np.slot) == bound_slots_.end()) {
    saved = std::move(row[np.slot]);
    row[np.slot] = cached_node_ref(node);
    bound_slots_.push_back(np.slot);
    newly = true;
  }
  st.node_at[to] = node;
  bool go_on = extend(st, to, going_right, row, emit);
  st.node_at[to] = -1;
  if (newly) {
    bound_slots_.pop_back();
    row[np.slot] = std::move(saved);
  }
  return go_on;
}

bool PatternMatcher::extend(PartState& st, size_t at, bool going_right, Row& row, const Emit& emit) {
  size_t last = st.part->nodes.size() - 1;
  // With four nodes and anchor 1 the order is 1, 2, 3, then 0: at the right end the walk jumps
  // back to the anchor and goes left. With anchor 0 the part is finished at the right end.
  if (going_right) {
    if (at < last) return step(st, at, at + 1, true, row, emit);
    // Right side done: walk left from the anchor.
    if (st.anchor > 0) return step(st, st.anchor, st.anchor - 1, false, row, emit);
    return finish_part(st, row, emit);
  }
  if (at > 0) return step(st, at, at - 1, false, row, emit);
  return finish_part(st, row, emit);
}

bool PatternMatcher::step(PartState& st, size_t from, size_t to, bool going_right, Row& row, const Emit& emit) {
  // Relationship i lies between nodes i and i + 1, so its index is the left one of the two
  // positions.
  size_t ri = going_right ? from : to;
  const ast::RelPattern& rp = st.part->rels[ri];
  int64_t current = st.node_at[from];
  if (rp.var_length) {
    std::vector<int64_t> rels;
    return var_step(st, from, to, going_right, current, 0, rels, row, emit);
  }
  storage::NodeRecord* rec = ctx_->g.node(current);
  if (!rec) return true;
  bool bound_rel = rp.slot >= 0 && (rp.bound_before ||
                                    std::find(bound_slots_.begin(), bound_slots_.end(), rp.slot) != bound_slots_.end());
  return for_each_rel(st, ri, *rec, going_right, [&](int64_t rid, const storage::RelRecord& r, bool outgoing) {
    // A relationship variable that already has a value allows only that same relationship; others
    // are passed over.
    if (bound_rel) {
      const Value& v = row[rp.slot];
      if (!v.is_relationship() || v.as_relationship().id != rid) return true;
    }
    int64_t other = outgoing ? r.end : r.start;
    // Everything pushed or set from here on must be undone after arrive() returns, since the next
    // relationship visited starts from the same row and stacks.
    used_rels_.push_back(rid);
    Value saved;
    if (rp.slot >= 0 && !bound_rel) {
      saved = std::move(row[rp.slot]);
      row[rp.slot] = rel_ref(r);
      bound_slots_.push_back(rp.slot);
    }
    st.rels_at[ri] = {rid};
    bool go_on = arrive(st, to, going_right, other, row, emit);
    st.rels_at[ri].clear();
    if (rp.slot >= 0 && !bound_rel) {
      bound_slots_.pop_back();
      row[rp.slot] = std::move(saved);
    }
    used_rels_.pop_back();
    return go_on;
  });
}

bool PatternMatcher::var_step(PartState& st, size_t from, size_t to, bool going_right, int64_t current, size_t depth,
                              std::vector<int64_t>& rels, Row& row, const Emit& emit) {
  size_t ri = going_right ? from : to;
  const ast::RelPattern& rp = st.part->rels[ri];
  // Each depth from min_hops on is tried as an end before the walk goes deeper. For *1..2 along
  // a->b->c, depth 0 is too short, depth 1 arrives at b, and depth 2 arrives at c and then stops
  // at max_hops. With a minimum of 0 the far node may be the one the step left.
  if (static_cast<int64_t>(depth) >= rp.min_hops) {
    // Stop here: bind the list of relationships in pattern order.
    st.rels_at[ri] = rels;
    // A walk to the left collects its hops from right to left. rels itself keeps the walking
    // order, because longer walks go on appending to it.
    if (!going_right) std::reverse(st.rels_at[ri].begin(), st.rels_at[ri].end());
    Value saved;
    if (rp.slot >= 0) {
      saved = row[rp.slot];
      List l;
      for (int64_t id : st.rels_at[ri]) l.push_back(rel_ref(*ctx_->g.rel(id)));
      row[rp.slot] = Value(std::move(l));
    }
    bool go_on = arrive(st, to, going_right, current, row, emit);
    if (rp.slot >= 0) row[rp.slot] = saved;
    st.rels_at[ri].clear();
    if (!go_on) return false;
  }
  // A negative max_hops means no upper bound. This test precedes the length check, so a pattern
  // bounded at exactly kMaxPathLength does not fail.
  if (rp.max_hops >= 0 && static_cast<int64_t>(depth) >= rp.max_hops) return true;
  if (st.rel_type_missing[ri]) return true;
  if (depth >= kMaxPathLength)
    throw CypherError(codes::kNotSupported,
                      "A variable-length pattern longer than " + std::to_string(kMaxPathLength) +
                          " relationships is not supported by velmora-graphd; give an upper bound");
  storage::NodeRecord* rec = ctx_->g.node(current);
  if (!rec) return true;
  return for_each_rel(st, ri, *rec, going_right, [&](int64_t rid, const storage::RelRecord& r, bool outgoing) {
    int64_t other = outgoing ? r.end : r.start;
    used_rels_.push_back(rid);
    rels.push_back(rid);
    bool go_on = var_step(st, from, to, going_right, other, depth + 1, rels, row, emit);
    rels.pop_back();
    used_rels_.pop_back();
    return go_on;
  });
}

bool PatternMatcher::finish_part(PartState& st, Row& row, const Emit& emit) {
  const ast::PatternPart& part = *st.part;
  Value saved;
  if (part.path_slot >= 0) {
    Path p;
    // The path is rebuilt from left to right whatever the anchor was. Each relationship leads to
    // its other end: from node 5 over one running 3 to 5, cur becomes 3. Only ids are filled in.
    int64_t cur = st.node_at[0];
    Node first;
    first.id = cur;
    p.nodes.push_back(std::move(first));
    for (const auto& step_rels : st.rels_at) {
      for (int64_t rid : step_rels) {
        const storage::RelRecord* r = ctx_->g.rel(rid);
        Relationship rel;
        rel.id = rid;
        rel.start_id = r->start;
        rel.end_id = r->end;
        p.relationships.push_back(std::move(rel));
        cur = r->start == cur ? r->end : r->start;
        Node n;
        n.id = cur;
        p.nodes.push_back(std::move(n));
      }
    }
    saved = row[part.path_slot];
    row[part.path_slot] = Value(std::move(p));
  }
  // The part's number follows from its address, so st.part must point into parts_. The next part
  // is then matched with this one's bindings still in the row.
  size_t pi = static_cast<size_t>(&part - parts_);
  bool go_on = match_part(pi + 1, row, emit);
  if (part.path_slot >= 0) row[part.path_slot] = saved;
  return go_on;
}

// Stops at the first match, since emit returns false. found carries the answer, and the row has
// its old values again when this returns.
bool pattern_exists(const ast::PatternPart& part, Row& row, ExecContext& ctx) {
  PatternMatcher m(ctx, part);
  m.set_existence_only();
  bool found = false;
  m.match(row, [&](Row&) {
    found = true;
    return false;
  });
  return found;
}

}  // namespace velmora::graphd::exec
