/*
 * Applies a transaction's writes directly to the graph and logs, for the changes that may have to
 * be reversed on their own, what reversing them takes. Undoing an entry turns it into its own
 * opposite, so the same log can take the changes out and put them back. rollback_to undoes the
 * tail of the log and drops it, while park and unpark run the whole log backwards and forwards and
 * keep it. Beside the log, the dirty ids gather which records were written, and clear ends the
 * transaction by emptying all of this.
 */
#include "graphd/storage/transaction_state.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <type_traits>
#include <unordered_map>

namespace velmora::graphd::storage {

using Kind = TransactionState::Change::Kind;

// Sorts the ids and drops repeats, so 7, 3, 7 becomes 3, 7. When distinct_ equals the length the
// list is taken to be in that state already, which makes repeated calls cheap.
void DirtyIds::compact() const {
  if (distinct_ == ids_.size()) return;
  std::sort(ids_.begin(), ids_.end());
  ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
  distinct_ = ids_.size();
}

namespace {

// The list a SET of `items` leaves in place of `now`: the keys it keeps where they stand (a new
// value in place of the old), then its new keys in the items' order; the items' values are moved
// from. `counted` is raised by how many items (and, replacing, removed keys) count as set.
// Returns false when the list would stay as it is.
bool set_into(const PropertyList& now, PropertyList& items, bool replace, PropertyList& next, size_t& counted) {
  // Maps each key to its index in items, so the walk over `now` finds a new value without a scan.
  // Keys are expected at most once in items, as emplace keeps only the first index of a key.
  std::unordered_map<uint32_t, size_t> place;
  place.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) place.emplace(items[i].first, i);
  std::vector<bool> used(items.size());
  bool changed = false;
  next.reserve(now.size() + items.size());
  // With now {a:1, b:2} and items {b:3, c:4}, a merge gives {a:1, b:3, c:4} and counts 2. With
  // replace the result is {b:3, c:4} and the count 3, since the removed a counts too.
  for (const auto& [k, v] : now) {
    const auto it = place.find(k);
    if (it == place.end()) {
      if (replace) {
        ++counted;
        changed = true;
      } else {
        next.emplace_back(k, v);
      }
      continue;
    }
    used[it->second] = true;
    ++counted;
    Value& given = items[it->second].second;
    // A null removes the key: nothing goes into next, yet the item has been counted.
    if (given.is_null()) {
      changed = true;
    } else if (identical(v, given)) {
      next.emplace_back(k, v);
    } else {
      next.emplace_back(k, std::move(given));
      changed = true;
    }
  }
  for (size_t i = 0; i < items.size(); ++i) {
    // Items matched above are done, and a null for a key the record lacks is neither stored nor
    // counted.
    if (used[i] || items[i].second.is_null()) continue;
    next.emplace_back(items[i].first, std::move(items[i].second));
    ++counted;
    changed = true;
  }
  // False also means that no value was moved out of items, because each move above sets changed.
  return changed;
}

// Sets c.value back as the record's value of c.key through `set`, a property that comes back
// where it stood when it went; c is left holding the value it replaced, and where that stood.
template <typename Set>
void put_back(PropertyList& props, TransactionState::Change& c, Set&& set) {
  // The place is refreshed only while the property is present; when it is absent, c.place still
  // says where it stood before it went.
  const auto at = find_property_place(props, c.key);
  if (at != props.end()) c.place = static_cast<uint32_t>(at - props.begin());
  // Worked out before c.value is moved from on the next line, after which the test for null would
  // mean nothing.
  const bool returns = at == props.end() && !c.value.is_null();
  c.value = set(at, std::move(c.value));
  // A returning property is appended at the end and then rotated into its old place. If b left [a,
  // b, c] from place 1, setting it gives [a, c, b], and rotating from place 1 gives [a, b, c]. If
  // it already belongs last, nothing moves.
  if (returns && c.place + size_t{1} < props.size()) std::rotate(props.begin() + c.place, props.end() - 1, props.end());
}

}  // namespace

NodeRecord& TransactionState::create_node(LabelList labels) { return create_node(std::move(labels), {}); }

NodeRecord& TransactionState::create_node(LabelList labels, PropertyList props, const IndexMiss* miss) {
  auto rec = std::make_unique<NodeRecord>();
  rec->id = g_.next_node_id();
  rec->labels = std::move(labels);
  rec->props = std::move(props);
  NodeRecord& n = g_.insert_node(std::move(rec), miss);
  // Logged only after insert_node has returned, so an insert that throws leaves no entry for a
  // node that is not there. The id is enough here: undoing takes the whole record out of the graph
  // and keeps it in the entry.
  log_.push_back(Change{Kind::NodeIn, 0u, n.id});
  touch(n.id);
  return n;
}

// Works as create_node does, with the id recorded in dirty_rels_.
RelRecord& TransactionState::create_rel(uint32_t type, int64_t start, int64_t end, PropertyList props) {
  auto rec = std::make_unique<RelRecord>();
  rec->id = g_.next_rel_id();
  rec->type = type;
  rec->start = start;
  rec->end = end;
  rec->props = std::move(props);
  RelRecord& r = g_.insert_rel(std::move(rec));
  log_.push_back(Change{Kind::RelIn, 0u, r.id});
  dirty_rels_.add(r.id);
  return r;
}

void TransactionState::delete_node(int64_t id) {
  auto rec = g_.remove_node(id);
  // An id the graph does not hold is ignored: no entry and no dirty mark.
  if (!rec) return;
  // The entry takes ownership of the removed record, so a rollback can insert that same record
  // again with its labels and properties.
  log_.push_back(Change{Kind::NodeOut, 0, id, {}, std::move(rec), nullptr, nullptr});
  dirty_nodes_.add(id);
}

size_t TransactionState::delete_rels(const std::vector<int64_t>& ids) {
  // recs runs parallel to ids, with null where nothing was removed; those places are skipped and
  // left out of the returned count.
  auto recs = g_.remove_rels(ids);
  size_t gone = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!recs[i]) continue;
    log_.push_back(Change{Kind::RelOut, 0, ids[i], {}, nullptr, std::move(recs[i]), nullptr});
    dirty_rels_.add(ids[i]);
    ++gone;
  }
  return gone;
}

bool TransactionState::add_label(NodeRecord& n, uint32_t label) {
  // The graph reports whether the label set changed. Logging an addition that changed nothing
  // would make a rollback take away a label the node had before.
  if (!g_.add_label(n, label)) return false;
  log_.push_back(Change{Kind::LabelOn, label, n.id});
  touch(n.id);
  return true;
}

bool TransactionState::remove_label(NodeRecord& n, uint32_t label) {
  if (!g_.remove_label(n, label)) return false;
  log_.push_back(Change{Kind::LabelOff, label, n.id});
  touch(n.id);
  return true;
}

// Returns whether the call counts as setting something: removing a property that is absent does
// not, while writing an identical value does, though it is neither logged nor marked dirty.
bool TransactionState::set_property(NodeRecord& n, uint32_t key, Value&& v) {
  const auto at = find_property_place(n.props, key);
  const Value* cur = at != n.props.end() ? &at->second : nullptr;
  if (!cur && v.is_null()) return false;
  if (cur && identical(*cur, v)) return true;
  // Taken before the graph changes the list, which may invalidate the iterator. For an absent
  // property it equals the list's size.
  const auto place = static_cast<uint32_t>(at - n.props.begin());
  Value old = g_.set_node_property(n, at, key, std::move(v));
  // Nodes with ids from fresh_nodes_from_ on get no property entry, because undoing their creation
  // removes the record with its properties. A rollback that stops after the creation would keep
  // the new value, so the threshold must not cover nodes made before a savepoint still in use.
  if (n.id < fresh_nodes_from_)
    log_.push_back(Change{Kind::NodeProp, key, n.id, std::move(old), nullptr, nullptr, nullptr, nullptr, place});
  touch(n.id);
  return true;
}

// Follows the same rules as for a node, with fresh_rels_from_ as the threshold.
bool TransactionState::set_property(RelRecord& r, uint32_t key, Value&& v) {
  const auto at = find_property_place(r.props, key);
  const Value* cur = at != r.props.end() ? &at->second : nullptr;
  if (!cur && v.is_null()) return false;
  if (cur && identical(*cur, v)) return true;
  const auto place = static_cast<uint32_t>(at - r.props.begin());
  Value old = g_.set_rel_property(r, key, std::move(v));
  if (r.id < fresh_rels_from_)
    log_.push_back(Change{Kind::RelProp, key, r.id, std::move(old), nullptr, nullptr, nullptr, nullptr, place});
  dirty_rels_.add(r.id);
  return true;
}

size_t TransactionState::set_properties(NodeRecord& n, PropertyList&& items, bool replace) {
  size_t counted = 0;
  auto next = std::make_unique<PropertyList>();
  // When nothing would change, the new list is dropped and only the count is returned.
  if (!set_into(n.props, items, replace, *next, counted)) return counted;
  // After the swap, next holds the former list, which the entry then keeps whole; undoing is
  // another swap.
  g_.swap_node_properties(n, *next);
  if (n.id < fresh_nodes_from_)
    log_.push_back(Change{Kind::NodeProps, 0, n.id, {}, nullptr, nullptr, nullptr, std::move(next)});
  touch(n.id);
  return counted;
}

size_t TransactionState::set_properties(RelRecord& r, PropertyList&& items, bool replace) {
  size_t counted = 0;
  auto next = std::make_unique<PropertyList>();
  if (!set_into(r.props, items, replace, *next, counted)) return counted;
  // A plain swap of the lists, with no call into the graph, unlike the node version.
  r.props.swap(*next);
  if (r.id < fresh_rels_from_)
    log_.push_back(Change{Kind::RelProps, 0, r.id, {}, nullptr, nullptr, nullptr, std::move(next)});
  dirty_rels_.add(r.id);
  return counted;
}

void TransactionState::add_rule(SchemaRule rule) {
  // The copy is made before the rule is moved into the graph; undoing needs its name, and redoing
  // needs the whole rule.
  auto copy = std::make_unique<SchemaRule>(rule);
  g_.add_rule(std::move(rule));
  log_.push_back(Change{Kind::RuleIn, 0, 0, {}, nullptr, nullptr, std::move(copy)});
  schema_dirty_ = true;
}

void TransactionState::remove_rule(const std::string& name) {
  const SchemaRule* r = g_.find_rule(name);
  if (!r) return;
  // Copied before the removal, since r may not outlive the rule it points to.
  auto copy = std::make_unique<SchemaRule>(*r);
  g_.remove_rule(name);
  log_.push_back(Change{Kind::RuleOut, 0, 0, {}, nullptr, nullptr, std::move(copy)});
  schema_dirty_ = true;
}

// Reverses one entry and flips its kind, so that calling it again reapplies the change. Entries
// must be taken in strict order, newest first to undo and oldest first to redo: the label and
// property cases dereference the record without a check and rely on it being in the graph at that
// point.
void TransactionState::undo(Change& c) {
  switch (c.kind) {
    case Kind::NodeIn:
      c.node = g_.remove_node(c.id);
      c.kind = Kind::NodeOut;
      break;
    case Kind::NodeOut:
      g_.insert_node(std::move(c.node));
      c.kind = Kind::NodeIn;
      break;
    case Kind::RelIn:
      c.rel = g_.remove_rel(c.id);
      c.kind = Kind::RelOut;
      break;
    case Kind::RelOut:
      g_.insert_rel(std::move(c.rel));
      c.kind = Kind::RelIn;
      break;
    case Kind::LabelOn:
      g_.remove_label(*g_.node(c.id), c.key);
      c.kind = Kind::LabelOff;
      break;
    case Kind::LabelOff:
      g_.add_label(*g_.node(c.id), c.key);
      c.kind = Kind::LabelOn;
      break;
    // The kind stays as it is for property entries, because they exchange the value held with the
    // one in the record and are thus their own opposite.
    case Kind::NodeProp: {
      NodeRecord& n = *g_.node(c.id);
      put_back(n.props, c, [&](auto at, Value&& v) { return g_.set_node_property(n, at, c.key, std::move(v)); });
      break;
    }
    case Kind::RelProp: {
      RelRecord& r = *g_.rel(c.id);
      put_back(r.props, c, [&](auto, Value&& v) { return g_.set_rel_property(r, c.key, std::move(v)); });
      break;
    }
    case Kind::NodeProps: g_.swap_node_properties(*g_.node(c.id), *c.props); break;
    case Kind::RelProps: g_.rel(c.id)->props.swap(*c.props); break;
    case Kind::RuleIn:
      g_.remove_rule(c.rule->name);
      c.kind = Kind::RuleOut;
      break;
    case Kind::RuleOut:
      // Passes a copy, so the entry keeps its rule for the next reversal.
      g_.add_rule(*c.rule);
      c.kind = Kind::RuleIn;
      break;
  }
}

namespace {

bool of_relationships(TransactionState::Change::Kind k) { return k == Kind::RelIn || k == Kind::RelOut; }

}  // namespace

// Undoes the entries in [begin, end) from the chosen end, handing runs of relationship entries of
// one kind to the graph in a single call. Going backwards over entries 0 to 7 where 5, 6 and 7 are
// RelOut, from drops from 7 to 5, the three records go in together, and end becomes 5.
void TransactionState::undo_span(size_t begin, size_t end, bool backwards) {
  while (begin < end) {
    // The run of one kind of relationship entry at the end it is undone from.
    size_t from = backwards ? end - 1 : begin, to = from + 1;
    const Kind kind = log_[from].kind;
    if (of_relationships(kind)) {
      while (backwards && from > begin && log_[from - 1].kind == kind) --from;
      while (!backwards && to < end && log_[to].kind == kind) ++to;
    }
    // A single entry takes the plain path. A longer run can only be of relationships, as the run
    // is not widened for other kinds.
    if (to - from == 1) {
      undo(log_[from]);
    } else if (kind == Kind::RelOut) {
      std::vector<std::unique_ptr<RelRecord>> recs;
      recs.reserve(to - from);
      for (size_t i = from; i < to; ++i) {
        // The record goes back to the graph, leaving the entry with its id alone, which is all a
        // later removal needs.
        recs.push_back(std::move(log_[i].rel));
        log_[i].kind = Kind::RelIn;
      }
      g_.insert_rels(std::move(recs));
    } else {
      std::vector<int64_t> ids;
      ids.reserve(to - from);
      for (size_t i = from; i < to; ++i) ids.push_back(log_[i].id);
      // The records come back in the order of ids, so recs[i - from] belongs to entry i.
      auto recs = g_.remove_rels(ids);
      for (size_t i = from; i < to; ++i) {
        log_[i].rel = std::move(recs[i - from]);
        log_[i].kind = Kind::RelOut;
      }
    }
    if (backwards)
      end = from;
    else
      begin = to;
  }
}

// A savepoint is a length of the log: entries below it stay applied. The dirty ids are kept even
// for undone changes, since a commit writes the current state of those records.
void TransactionState::rollback_to(size_t savepoint) {
  if (log_.size() > savepoint) {
    undo_span(savepoint, log_.size(), true);
    log_.erase(log_.begin() + static_cast<std::ptrdiff_t>(savepoint), log_.end());
  }
  touched_.clear();
}

// Takes the transaction's changes out of the graph but keeps them in the log for unpark. The flag
// guards against a second pass, which would put them back.
void TransactionState::park() {
  if (parked_) return;
  undo_span(0, log_.size(), true);
  parked_ = true;
}

void TransactionState::unpark() {
  if (!parked_) return;
  // Runs forwards, because a change may need an earlier one in place, such as a label on a node
  // the transaction created.
  undo_span(0, log_.size(), false);
  parked_ = false;
}

void TransactionState::adopt_buffers(Buffers&& b) {
  // Swapping the log while it holds entries would lose the means to undo them, so the offered
  // buffers are then ignored.
  if (!log_.empty() || parked_) return;
  // Only a larger buffer is worth taking; it is emptied first so that just its capacity carries
  // over.
  if (b.log.capacity() > log_.capacity()) {
    b.log.clear();
    log_ = std::move(b.log);
  }
  dirty_nodes_.give_room(std::move(b.dirty_nodes));
  dirty_rels_.give_room(std::move(b.dirty_rels));
  if (b.touched.capacity() > touched_.capacity() && touched_.empty()) {
    b.touched.clear();
    touched_ = std::move(b.touched);
  }
}

// Hands the emptied buffers over for reuse by another transaction. With changes still in the log
// it returns empty ones, so a transaction that wrote something has to be cleared first.
TransactionState::Buffers TransactionState::release_buffers(size_t max_entries) {
  auto bounded = [&](auto&& v) {
    using V = std::decay_t<decltype(v)>;
    V out = std::move(v);  // NOLINT(bugprone-move-forwarding-reference): the buffers are taken over, lvalue or not
    out.clear();
    // clear() keeps the capacity, so a buffer grown past max_entries is replaced by a new one to
    // let its memory go.
    if (out.capacity() > max_entries) out = V();
    return out;
  };
  Buffers b;
  if (!log_.empty() || parked_) return b;  // changes still held: none of their room is free
  b.log = bounded(log_);
  b.dirty_nodes = bounded(dirty_nodes_.take_room());
  b.dirty_rels = bounded(dirty_rels_.take_room());
  b.touched = bounded(touched_);
  return b;
}

void TransactionState::clear() {
  // A record keeps its property list for its whole life: the spare slots a vector grows by are
  // given back once the transaction is over, rather than avoided by growing one slot at a time.
  for (int64_t id : dirty_nodes_.sorted())
    if (NodeRecord* n = g_.node(id); n && n->props.capacity() > n->props.size()) n->props.shrink_to_fit();
  // The lookup gives null for a relationship that was deleted. Both loops must run before the
  // dirty ids are cleared below.
  for (int64_t id : dirty_rels_.sorted())
    if (RelRecord* r = g_.rel(id); r && r->props.capacity() > r->props.size()) r->props.shrink_to_fit();
  // Frees the deleted records that log entries still own. After this the changes can be neither
  // undone nor, if the transaction was parked, put back.
  log_.clear();
  dirty_nodes_.clear();
  dirty_rels_.clear();
  touched_.clear();
  schema_dirty_ = false;
  parked_ = false;
  fresh_nodes_from_ = fresh_rels_from_ = kNone;
}

}  // namespace velmora::graphd::storage
