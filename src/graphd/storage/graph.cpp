/*
 * Stores nodes and relationships in tables indexed by id and updates what is derived from them in
 * the same call: label member lists, per-type adjacency, property indexes and live counts. A
 * property index maps a value through an open-addressed slot table to an entry holding an IdList
 * of node ids, and an entry is dropped once its list is empty. The mutators find index entries by
 * the value a node holds, so an old value is taken out of the indexes while it can still be read,
 * and the new one goes in once it is stored. Removed records leave null slots, which keeps their
 * ids from being handed out again.
 */
#include "graphd/storage/graph.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <mutex>
#include <thread>

namespace velmora::graphd::storage {

// A linear scan; the pointer returned points into the list and holds until that list is changed.
const Value* find_property(const PropertyList& props, uint32_t key) {
  for (const auto& [k, v] : props)
    if (k == key) return &v;
  return nullptr;
}

// Types are compared first, so an integer 1 and a float 1.0 differ here even though an index files
// them under one entry. Floats compare by bits, which also makes a NaN identical to itself, and
// lists recurse so that the same holds for their elements.
bool identical(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  if (a.is_float()) return std::bit_cast<uint64_t>(a.as_float()) == std::bit_cast<uint64_t>(b.as_float());
  if (a.is_list()) {
    const List &x = a.as_list(), &y = b.as_list();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (!identical(x[i], y[i])) return false;
    return true;
  }
  return a == b;
}

// The capacity already held is kept and refilled. The self-assignment check must come first:
// setting size_ to 0 would otherwise empty the source too.
LabelList& LabelList::operator=(const LabelList& o) {
  if (this == &o) return *this;
  size_ = 0;
  for (uint32_t id : o) push_back(id);
  return *this;
}

// Capacity doubles from the two places held inside the object: the third label moves the list to
// the heap with room for 4, the fifth to room for 8.
void LabelList::push_back(uint32_t id) {
  if (size_ == capacity_) {
    const uint32_t capacity = 2 * capacity_;
    auto* grown = new uint32_t[capacity];
    // The copy comes before ids_.heap is set, because the in-place ids share their bytes with that
    // pointer in the union.
    std::copy(begin(), end(), grown);
    if (on_heap()) delete[] ids_.heap;
    ids_.heap = grown;
    capacity_ = capacity;
  }
  data()[size_++] = id;
}

// Closes the gap by moving the later ids down one. Capacity is left alone, so a list that went to
// the heap stays there: on_heap() goes by capacity, not size.
void LabelList::erase(const uint32_t* at) {
  uint32_t* d = data();
  std::copy(d + (at - d) + 1, d + size_, d + (at - d));
  --size_;
}

bool NodeRecord::has_label(uint32_t label) const {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

const Adjacency* NodeRecord::relationships_of(uint32_t type) const {
  for (const auto& a : adjacency)
    if (a.type == type) return &a;
  return nullptr;
}

// Each group is sorted on its own, but the joined list is not, hence the sort. A self-loop is in
// both `out` and `in` of its type, and the sort brings its two copies together for unique to drop.
std::vector<int64_t> NodeRecord::all_relationships() const {
  std::vector<int64_t> ids;
  for (const auto& a : adjacency) {
    ids.insert(ids.end(), a.out.begin(), a.out.end());
    ids.insert(ids.end(), a.in.begin(), a.in.end());
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

namespace {

// Held for a few instructions at a time, and nearly never wanted by two threads at once: a
// flag costs one atomic exchange where a mutex's lock and unlock cost a call each.
class SpinLock {
 public:
  void lock() {
    // The acquire here pairs with the release in unlock(), so the next holder sees what the last
    // one wrote. While waiting, only the plain load repeats, which does not claim the cache line
    // for writing as an exchange would.
    while (held_.exchange(true, std::memory_order_acquire))
      while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// A free list of fixed-size slots carved from blocks that are never given back: records are
// made and dropped under the graph's lock, but several graphs may live in one process.
class RecordPool {
 public:
  // A free slot stores the pointer to the next free one in its own first bytes, so a slot is at
  // least as large as a pointer.
  explicit RecordPool(size_t slot) : slot_(std::max(slot, sizeof(void*))) {}
  void* take() {
    std::lock_guard<SpinLock> g(lock_);
    // Returned slots are reused first, the latest one given back before the others; a block is
    // carved further only when the free list is empty.
    if (free_) {
      void* p = free_;
      free_ = *static_cast<void**>(p);
      return p;
    }
    if (left_ == 0) {
      blocks_.push_back(std::make_unique<std::byte[]>(slot_ * kSlotsPerBlock));
      next_ = blocks_.back().get();
      left_ = kSlotsPerBlock;
    }
    void* p = next_;
    next_ += slot_;
    --left_;
    return p;
  }
  void give(void* p) {
    std::lock_guard<SpinLock> g(lock_);
    *static_cast<void**>(p) = free_;
    // The record must already be destroyed: the link to the next free slot has just overwritten
    // its first bytes.
    free_ = p;
  }

 private:
  static constexpr size_t kSlotsPerBlock = 1024;
  const size_t slot_;
  SpinLock lock_;
  void* free_ = nullptr;
  std::byte* next_ = nullptr;
  size_t left_ = 0;
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
};

template <typename Record>
RecordPool& pool_of() {
  static RecordPool* pool = new RecordPool(sizeof(Record));  // outlives every graph
  return *pool;
}

}  // namespace

// Reached when the list already holds an id. The first time, the id kept in place moves into a new
// Many, and from then on one_ stays empty until the list is back to one id.
void IdList::push_back_shared(int64_t id) {
  if (!many_) {
    many_ = std::make_unique<Many>();
    many_->ids.push_back(one_);
    many_->live = 1;
    one_ = kEmpty;
  }
  Many& m = *many_;
  // The last place never holds a hole: holes at the end go at once.
  m.ascending = m.ascending && id > m.ids.back();
  // The place map is kept up only once it has been built; while it is empty, place_of can still
  // build it from the list.
  if (!m.place.empty()) m.place.emplace(id, m.ids.size());
  m.ids.push_back(id);
  ++m.live;
}

// Tries three ways in turn: the last id, a binary search while the list is ascending, then the
// hash map of places. An id that is not there gives the size of the list.
size_t IdList::place_of(int64_t id) {
  Many& m = *many_;
  // The newest first: a statement that deletes many nodes of one value does so from the highest
  // id down, each then the last of the list.
  if (m.ids.back() == id) return m.ids.size() - 1;
  if (m.ascending) {
    // A hole is turned back into its old id for the comparison, so the order holds across holes.
    // With 3, ~5, 7 held, a search for 5 stops at the hole, and the equality test then rejects it,
    // since ~5 is -6.
    auto it = std::lower_bound(m.ids.begin(), m.ids.end(), id,
                               [](int64_t held, int64_t wanted) { return (held < 0 ? ~held : held) < wanted; });
    return it != m.ids.end() && *it == id ? static_cast<size_t>(it - m.ids.begin()) : m.ids.size();
  }
  if (m.place.empty()) {
    m.place.reserve(m.live);
    for (size_t i = 0; i < m.ids.size(); ++i)
      if (m.ids[i] >= 0) m.place.emplace(m.ids[i], i);
  }
  auto it = m.place.find(id);
  return it == m.place.end() ? m.ids.size() : it->second;
}

// At least two ids are live on entry, so one is left after the removal and the loop that trims
// holes off the end stops at it.
void IdList::erase_shared(int64_t id) {
  Many& m = *many_;
  const size_t at = place_of(id);
  if (at == m.ids.size()) return;
  m.place.erase(id);
  m.ids[at] = ~id;
  --m.live;
  while (m.ids.back() < 0) m.ids.pop_back();
  if (m.live == 1) {
    // begin() reads through many_ and skips the holes before the last id, so this must come before
    // the reset.
    one_ = *begin();
    many_.reset();
  } else if (m.ids.size() - m.live > m.live) {
    // Closing happens once holes outnumber live ids: of 10 places, 5 holes are kept and a sixth
    // closes them all. The cost of moving the list is thus spread over many removals.
    close_holes();
  }
}

void IdList::close_holes() {
  Many& m = *many_;
  std::erase_if(m.ids, [](int64_t held) { return held < 0; });
  // Every place after a hole has shifted, so the map is void. The ids left may be in order even if
  // the full list was not, and then binary search serves again.
  m.place.clear();
  m.ascending = std::is_sorted(m.ids.begin(), m.ids.end());
}

// The reference returned holds until a group is added or erased, since the groups sit side by side
// in a vector.
Adjacency& AdjacencyList::add(uint32_t type) {
  if (!groups_) groups_ = std::make_unique<std::vector<Adjacency>>();
  groups_->push_back(Adjacency{type, {}, {}});
  return groups_->back();
}

void AdjacencyList::erase(const Adjacency* group) {
  groups_->erase(groups_->begin() + (group - groups_->data()));
  // Going back to a null pointer frees the vector of a node that has no relationships left.
  if (groups_->empty()) groups_.reset();
}

template <typename Record>
void* Pooled<Record>::operator new(size_t size) {
  // A class derived from the record with a larger size would not fit a slot and takes ordinary
  // memory. operator delete makes the same test on size, so that memory goes back where it came
  // from.
  return size == sizeof(Record) ? pool_of<Record>().take() : ::operator new(size);
}

template <typename Record>
void Pooled<Record>::operator delete(void* p, size_t size) {
  if (size == sizeof(Record))
    pool_of<Record>().give(p);
  else
    ::operator delete(p);
}

// The operators are defined in this file and only declared in the header, so they are instantiated
// here for the record types that use them.
template struct Pooled<NodeRecord>;
template struct Pooled<RelRecord>;

uint32_t NameTable::intern(const std::string& name) {
  auto it = ids_.find(name);
  if (it != ids_.end()) return it->second;
  // Ids are dense and double as positions in names_: with three names held, the next new one gets
  // 3. Nothing is ever taken out, so an id stays valid.
  uint32_t id = static_cast<uint32_t>(names_.size());
  names_.push_back(name);
  ids_.emplace(name, id);
  return id;
}

std::optional<uint32_t> NameTable::find(const std::string& name) const {
  auto it = ids_.find(name);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

namespace {
// Lets nodes_with_label return a reference for a label that has no member list yet.
const LabelMembers kNoMembers;

// The record slots grow with the graph by a quarter instead of doubling: they are never shrunk,
// and doubling would leave up to half unused.
template <typename T>
void make_room(std::vector<T>& v, size_t size) {
  // A full vector of 1000 slots goes to 1266 (1000 + 250 + 16). Only capacity changes here; the
  // caller adds the slots.
  if (size > v.capacity()) v.reserve(std::max(size, v.capacity() + v.capacity() / 4 + 16));
}

// A node's relationships of one type, ascending: a relationship a rollback puts back goes where
// it stood, so that expansions list them in the same order after as before.
void sorted_add(std::vector<int64_t>& v, int64_t id) {
  // A new relationship has the highest id so far and is appended without a search. An id already
  // present is not added twice.
  if (v.empty() || v.back() < id) {
    v.push_back(id);
    return;
  }
  auto it = std::lower_bound(v.begin(), v.end(), id);
  if (it == v.end() || *it != id) v.insert(it, id);
}

void sorted_drop(std::vector<int64_t>& v, int64_t id) {
  auto it = std::lower_bound(v.begin(), v.end(), id);
  if (it != v.end() && *it == id) v.erase(it);
}

// A list that fills grows to eight slots at once rather than through one, two and four: most
// records are written whole in one statement, and TransactionState::clear gives back the
// spare slots once the transaction is over.
void add_property(PropertyList& props, uint32_t key, Value&& v) {
  if (props.size() == props.capacity()) props.reserve(std::max<size_t>(8, 2 * props.capacity()));
  props.emplace_back(key, std::move(v));
}

Adjacency& adjacency_for(NodeRecord& n, uint32_t type) {
  for (auto& a : n.adjacency)
    if (a.type == type) return a;
  return n.adjacency.add(type);
}

void drop_relationship(NodeRecord& n, uint32_t type, int64_t id, bool outgoing) {
  for (auto& a : n.adjacency) {
    if (a.type != type) continue;
    sorted_drop(outgoing ? a.out : a.in, id);
    // A group with nothing in either direction must go, since has_relationships() only asks
    // whether any group exists. The erase moves the groups after it, so the loop may not go on.
    if (a.out.empty() && a.in.empty()) n.adjacency.erase(&a);
    return;
  }
}

}  // namespace

namespace {

// `equivalent`, told at once for the strings and integers that index keys nearly always are.
bool same_key(const Value& a, const Value& b) {
  if (a.is_string() && b.is_string()) return a.as_string() == b.as_string();
  if (a.is_int() && b.is_int()) return a.as_int() == b.as_int();
  return equivalent(a, b);
}

}  // namespace

// Values that same_key matches must get equal tags: slot_of compares tags before it looks at a
// key.
uint32_t ValueIdIndex::tag_of(const Value& v) {
  // Scrambled, since an integer hashes to itself and the top bits must still tell ids apart.
  return static_cast<uint32_t>((static_cast<uint64_t>(equivalence_hash(v)) * 0x9E3779B97F4A7C15ULL) >> 32);
}

// Needs a table with slots. Their number is a power of two, so the mask wraps the probe from the
// last slot to the first. The tag is compared first, which spares reading most entries whose key
// differs.
size_t ValueIdIndex::slot_of(const Value& v, uint32_t tag) const {
  // A free slot is always left: the table grows before it is seven eighths full.
  const size_t mask = slots_.size() - 1;
  for (size_t i = home(tag);; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.entry == 0 || (s.tag == tag && same_key(entry(s.entry - 1).key, v))) return i;
  }
}

const IdList* ValueIdIndex::find(const Value& v, IndexMiss* miss) const {
  if (slots_.empty()) return nullptr;
  const uint32_t tag = tag_of(v);
  const size_t slot = slot_of(v, tag);
  const Slot& s = slots_[slot];
  if (s.entry) return &entry(s.entry - 1).ids;
  if (miss) *miss = IndexMiss{this, &v, version_, tag, slot};
  return nullptr;
}

ValueIdIndex::Entry& ValueIdIndex::add_entry(const Value& key) {
  if (blocks_.empty() || blocks_.back().size() == kBlock) {
    blocks_.emplace_back();
    if (blocks_.size() > 1) blocks_.back().reserve(kBlock);
  }
  ++size_;
  // A full block is never added to, and growing blocks_ moves the inner vectors without moving
  // their elements, so entries in full blocks keep their addresses.
  return blocks_.back().emplace_back(key);
}

void ValueIdIndex::pop_entry() {
  blocks_.back().pop_back();
  if (blocks_.back().empty()) blocks_.pop_back();
  --size_;
}

IdList& ValueIdIndex::at(const Value& v, const IndexMiss* miss) {
  uint32_t tag = 0;
  size_t free = 0;
  // The remembered slot is trusted only if the look-up was made in this index, no slot has changed
  // since, and the value matches. insert_node hands one miss to the indexes of all the node's
  // labels, so the first test often fails.
  if (miss && miss->index == this && miss->version == version_ && same_key(*miss->value, v)) {
    tag = miss->tag;
    free = miss->slot;
  } else {
    tag = tag_of(v);
    if (!slots_.empty()) {
      free = slot_of(v, tag);
      if (slots_[free].entry) return entry(slots_[free].entry - 1).ids;
    }
  }
  // Reached only when an entry will be added. Handing out an entry that exists leaves the version
  // alone, since no slot changes.
  ++version_;
  // The free slot found holds unless the table grows.
  if ((size_ + 1) * 8 > slots_.size() * 7) {
    grow();
    free = slot_of(v, tag);
  }
  Entry& e = add_entry(v);
  // add_entry has already counted the new entry, so size_ is its place plus one, as the slot wants
  // it.
  slots_[free] = Slot{tag, static_cast<uint32_t>(size_)};
  return e.ids;
}

// Removes without leaving a marker: later slots of the probe run are moved back, so that a probe
// may still stop at the first free slot. The entries are kept dense too, so references to entries
// or their id lists do not hold across this call.
void ValueIdIndex::erase(const Value& v) {
  if (slots_.empty()) return;
  const size_t mask = slots_.size() - 1;
  size_t hole = slot_of(v, tag_of(v));
  if (slots_[hole].entry == 0) return;
  ++version_;
  const uint32_t gone = slots_[hole].entry - 1;
  // The slots after it move up into the hole, each that would stay reachable from its home.
  for (size_t j = (hole + 1) & mask; slots_[j].entry != 0; j = (j + 1) & mask) {
    // A slot may move only if its home is not past the hole. With the hole at 3 and j at 5, a home
    // of 3 gives 2 >= 2 and moves; a home of 4 gives 1 >= 2 and stays, as a probe from 4 would
    // never reach 3. The mask keeps the distances right across the wrap.
    if (((j - home(slots_[j].tag)) & mask) >= ((j - hole) & mask)) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = Slot{};
  // The last entry fills the place of the one that went.
  const uint32_t last = static_cast<uint32_t>(size_ - 1);
  if (gone != last) {
    // The slot of the last entry is found by its entry number, with no key comparison. This needs
    // the probe runs already mended, or the walk could meet the hole.
    size_t i = home(tag_of(entry(last).key));
    while (slots_[i].entry != last + 1) i = (i + 1) & mask;
    slots_[i].entry = gone + 1;
    entry(gone) = std::move(entry(last));
  }
  pop_entry();
}

void ValueIdIndex::grow() {
  // Starts at 16 slots and doubles. bits_ is then at least 4, so the shift in home() stays below
  // 32.
  bits_ = slots_.empty() ? 4 : bits_ + 1;
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(size_t{1} << bits_, Slot{});
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.entry == 0) continue;
    // The tag kept in each slot gives its new home, so no key is hashed again. Keys are distinct,
    // so the first free slot will do, and the entries themselves do not move.
    size_t i = home(s.tag);
    while (slots_[i].entry != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

const LabelMembers& Graph::nodes_with_label(uint32_t label) const {
  return label < label_members_.size() ? label_members_[label] : kNoMembers;
}

void Graph::unlabeled_add(const NodeRecord& n) {
  // find rather than intern: if no `id` key has been named, no node can hold one, and there is
  // nothing to file.
  auto key = keys.find("id");
  if (const Value* v = key ? find_property(n.props, *key) : nullptr) unlabeled_ids_.at(*v).push_back(n.id);
}

// Looks the entry up by the `id` the node holds now, so callers run this before they change that
// property.
void Graph::unlabeled_remove(const NodeRecord& n) {
  auto key = keys.find("id");
  const Value* v = key ? find_property(n.props, *key) : nullptr;
  if (!v) return;
  IdList* ids = unlabeled_ids_.find(*v);
  if (!ids) return;
  ids->erase(n.id);
  if (ids->empty()) unlabeled_ids_.erase(*v);
}

std::vector<int64_t> Graph::nodes_with_id(const Value& v) const {
  std::vector<int64_t> ids;
  if (const IdList* unlabeled = unlabeled_ids_.find(v)) ids.assign(unlabeled->begin(), unlabeled->end());
  // id_key_ is set when the first label gets its id index, so without it only unlabelled nodes can
  // be found.
  if (!id_key_) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  for (const auto& [label, list] : indexes_by_label_)
    for (const PropertyIndex* idx : list) {
      if (idx->key != *id_key_) continue;
      if (const IdList* found = idx->entries.find(v)) ids.insert(ids.end(), found->begin(), found->end());
    }
  // A node with two labels stands in the id index of both and was gathered twice. The lists are
  // also in order of insertion, not of id.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

const PropertyIndex* Graph::find_index(uint32_t label, uint32_t key) const {
  auto it = indexes_by_label_.find(label);
  if (it == indexes_by_label_.end()) return nullptr;
  for (auto* idx : it->second)
    if (idx->key == key) return idx;
  return nullptr;
}

PropertyIndex* Graph::index_for(uint32_t label, uint32_t key) {
  return const_cast<PropertyIndex*>(find_index(label, key));
}

const SchemaRule* Graph::find_rule(const std::string& name) const {
  for (const auto& r : rules_)
    if (r.name == name) return &r;
  return nullptr;
}

void Graph::index_add(uint32_t label, uint32_t key, const Value& v, int64_t id) {
  if (!key_indexed(key)) return;
  if (auto* idx = index_for(label, key)) idx->entries.at(v).push_back(id);
}

void Graph::index_remove(uint32_t label, uint32_t key, const Value& v, int64_t id) {
  if (!key_indexed(key)) return;
  auto* idx = index_for(label, key);
  if (!idx) return;
  // The entry must be found with the value it was filed under; a missing index or entry is passed
  // over.
  IdList* ids = idx->entries.find(v);
  if (!ids) return;
  ids->erase(id);
  if (ids->empty()) idx->entries.erase(v);
}

// Registers the index and then fills it from the nodes that already carry the label. A node being
// given the label must not be among the members yet, or it would be filed here and again by the
// caller.
PropertyIndex* Graph::make_index(uint32_t label, uint32_t key) {
  auto owned = std::make_unique<PropertyIndex>();
  owned->label = label;
  owned->key = key;
  PropertyIndex* idx = owned.get();
  indexes_.push_back(std::move(owned));
  ++index_generation_;
  indexes_by_label_[label].push_back(idx);
  if (indexed_keys_.size() <= key) indexed_keys_.resize(key + 1);
  ++indexed_keys_[key];
  nodes_with_label(label).for_each([&](int64_t id) {
    if (const Value* v = find_property(nodes_[static_cast<size_t>(id)]->props, key)) idx->entries.at(*v).push_back(id);
  });
  return idx;
}

// An `id` index that a schema rule made earlier is taken over by setting its flag, which keeps
// remove_rule from dropping it later.
void Graph::make_id_index(uint32_t label) {
  if (!id_key_) id_key_ = keys.intern("id");
  if (PropertyIndex* existing = index_for(label, *id_key_))
    existing->implicit = true;
  else
    make_index(label, *id_key_)->implicit = true;
  if (id_indexed_.size() <= label) id_indexed_.resize(label + 1);
  id_indexed_[label] = true;
}

NodeRecord& Graph::insert_node(std::unique_ptr<NodeRecord> rec, const IndexMiss* miss) {
  // Made before the node joins any member list, so make_index does not file this node; the loop
  // below does that once per index.
  for (uint32_t l : rec->labels) ensure_id_index(l);
  size_t id = static_cast<size_t>(rec->id);
  // Moving the unique_ptr does not move the record, so this reference outlives the move out of
  // rec.
  NodeRecord& n = *rec;
  if (nodes_.size() == id) {  // a new node: the next id
    make_room(nodes_, id + 1);
    nodes_.push_back(std::move(rec));
  } else {
    // An id past the end, as in loading, leaves null slots between: with 3 slots and id 7 the
    // table grows to 8 and slots 3 to 6 stay null.
    if (nodes_.size() < id) {
      make_room(nodes_, id + 1);
      nodes_.resize(id + 1);
    }
    nodes_[id] = std::move(rec);
  }
  ++node_count_;
  if (n.labels.empty()) unlabeled_add(n);
  for (uint32_t l : n.labels) {
    if (label_members_.size() <= l) label_members_.resize(l + 1);
    label_members_[l].insert(n.id);
    auto it = indexes_by_label_.find(l);
    if (it != indexes_by_label_.end())
      for (auto* idx : it->second)
        if (const Value* v = find_property(n.props, idx->key)) idx->entries.at(*v, miss).push_back(n.id);
  }
  return n;
}

std::unique_ptr<NodeRecord> Graph::remove_node(int64_t id) {
  NodeRecord* n = node(id);
  if (!n) return nullptr;
  for (uint32_t l : n->labels) {
    label_members_[l].erase(id);
    // index_remove returns at once for keys no label indexes, so passing every property costs
    // little.
    for (const auto& [k, v] : n->props) index_remove(l, k, v, id);
  }
  --node_count_;
  if (n->labels.empty()) unlabeled_remove(*n);
  // The moved-from slot stays in the table as null, which node() reports as no such node.
  return std::move(nodes_[static_cast<size_t>(id)]);
}

// The id must not belong to a live relationship, since the count goes up regardless. An end whose
// node does not exist is skipped.
RelRecord& Graph::insert_rel(std::unique_ptr<RelRecord> rec) {
  size_t id = static_cast<size_t>(rec->id);
  if (rels_.size() <= id) {
    make_room(rels_, id + 1);
    rels_.resize(id + 1);
  }
  RelRecord& r = *rec;
  rels_[id] = std::move(rec);
  ++rel_count_;
  if (NodeRecord* s = node(r.start)) sorted_add(adjacency_for(*s, r.type).out, r.id);
  if (NodeRecord* e = node(r.end)) sorted_add(adjacency_for(*e, r.type).in, r.id);
  return r;
}

std::unique_ptr<RelRecord> Graph::remove_rel(int64_t id) {
  RelRecord* r = rel(id);
  if (!r) return nullptr;
  // For a self-loop both calls work on the same group: the first clears `out` but leaves the group
  // because `in` still holds the id, and the second removes it.
  if (NodeRecord* s = node(r->start)) drop_relationship(*s, r->type, id, true);
  if (NodeRecord* e = node(r->end)) drop_relationship(*e, r->type, id, false);
  --rel_count_;
  return std::move(rels_[static_cast<size_t>(id)]);
}

namespace {

// The (node, type) lists the relationships touch, each once.
std::vector<std::pair<int64_t, uint32_t>> lists_of(const std::vector<const RelRecord*>& rels) {
  std::vector<std::pair<int64_t, uint32_t>> lists;
  lists.reserve(2 * rels.size());
  for (const RelRecord* r : rels) {
    lists.emplace_back(r->start, r->type);
    lists.emplace_back(r->end, r->type);
  }
  // Sorting brings equal pairs together, so a node with 500 of the relationships under one type
  // has that group handled once.
  std::sort(lists.begin(), lists.end());
  lists.erase(std::unique(lists.begin(), lists.end()), lists.end());
  return lists;
}

}  // namespace

// The result lines up with ids, place for place. An id given twice yields its record the first
// time and null the second, because its slot is empty by then.
std::vector<std::unique_ptr<RelRecord>> Graph::remove_rels(const std::vector<int64_t>& ids) {
  std::vector<std::unique_ptr<RelRecord>> out;
  out.reserve(ids.size());
  std::vector<const RelRecord*> gone;
  for (int64_t id : ids) {
    out.push_back(rel(id) ? std::move(rels_[static_cast<size_t>(id)]) : nullptr);
    if (out.back()) gone.push_back(out.back().get());
  }
  rel_count_ -= gone.size();
  // Out of the table first: what a node's list holds that the table has not is what went.
  for (const auto& [id, type] : lists_of(gone)) {
    NodeRecord* n = node(id);
    if (!n) continue;
    for (auto& a : n->adjacency) {
      if (a.type != type) continue;
      // One pass over each list drops all the ids whose slot is now null, keeping the order of the
      // rest.
      std::erase_if(a.out, [&](int64_t r) { return !rel(r); });
      std::erase_if(a.in, [&](int64_t r) { return !rel(r); });
      if (a.out.empty() && a.in.empty()) n->adjacency.erase(&a);
      break;
    }
  }
  return out;
}

// Appends all ids unsorted and then sorts each touched group once. No record may be null, so the
// nulls remove_rels can return have to be left out first, and unlike sorted_add nothing filters an
// id that is already listed.
void Graph::insert_rels(std::vector<std::unique_ptr<RelRecord>> recs) {
  std::vector<const RelRecord*> back;
  for (auto& rec : recs) {
    const size_t id = static_cast<size_t>(rec->id);
    if (rels_.size() <= id) {
      make_room(rels_, id + 1);
      rels_.resize(id + 1);
    }
    RelRecord& r = *rec;
    rels_[id] = std::move(rec);
    back.push_back(&r);
    if (NodeRecord* s = node(r.start)) adjacency_for(*s, r.type).out.push_back(r.id);
    if (NodeRecord* e = node(r.end)) adjacency_for(*e, r.type).in.push_back(r.id);
  }
  rel_count_ += back.size();
  for (const auto& [id, type] : lists_of(back)) {
    NodeRecord* n = node(id);
    if (!n) continue;
    for (auto& a : n->adjacency) {
      if (a.type != type) continue;
      std::sort(a.out.begin(), a.out.end());
      std::sort(a.in.begin(), a.in.end());
      break;
    }
  }
}

bool Graph::add_label(NodeRecord& n, uint32_t label) {
  if (n.has_label(label)) return false;
  // Comes before the node joins label_members_, so an index made here does not take it in; the
  // loop at the end does.
  ensure_id_index(label);
  // The node leaves the unlabelled index with its first label, after which that label's id index
  // holds it.
  if (n.labels.empty()) unlabeled_remove(n);
  n.labels.push_back(label);
  if (label_members_.size() <= label) label_members_.resize(label + 1);
  label_members_[label].insert(n.id);
  auto it = indexes_by_label_.find(label);
  if (it != indexes_by_label_.end())
    for (auto* idx : it->second)
      if (const Value* v = find_property(n.props, idx->key)) idx->entries.at(*v).push_back(n.id);
  return true;
}

bool Graph::remove_label(NodeRecord& n, uint32_t label) {
  auto it = std::find(n.labels.begin(), n.labels.end(), label);
  if (it == n.labels.end()) return false;
  n.labels.erase(it);
  // Losing the last label puts the node back in the unlabelled index, where nodes_with_id still
  // finds it.
  if (n.labels.empty()) unlabeled_add(n);
  label_members_[label].erase(n.id);
  for (const auto& [k, v] : n.props) index_remove(label, k, v, n.id);
  return true;
}

Value Graph::set_node_property(NodeRecord& n, PropertyList::iterator at, uint32_t key, Value&& v) {
  bool unlabeled_id = n.labels.empty() && keys.name(key) == "id";
  // Unlabelled nodes are unfiled under the old `id` before the change and refiled under the new
  // one after it. If the new value is null, the refiling finds no `id` and adds nothing.
  if (unlabeled_id) unlabeled_remove(n);
  Value old = set_node_property_indexed(n, at, key, std::move(v));
  if (unlabeled_id) unlabeled_add(n);
  return old;
}

Value Graph::set_node_property_indexed(NodeRecord& n, PropertyList::iterator it, uint32_t key, Value&& v) {
  Value old;
  const Value* now = nullptr;
  if (it != n.props.end()) {
    // The old value is moved out, so the indexes are cleared with `old`; the place left behind is
    // then erased or overwritten.
    old = std::move(it->second);
    for (uint32_t l : n.labels) index_remove(l, key, old, n.id);
    if (v.is_null()) {
      n.props.erase(it);
    } else {
      it->second = std::move(v);
      now = &it->second;
    }
  } else if (!v.is_null()) {
    add_property(n.props, key, std::move(v));
    now = &n.props.back().second;
  }
  // The value is read from its final place in the list, since v has been moved from by now. It
  // stays null when the property was removed or never set.
  if (now)
    for (uint32_t l : n.labels) index_add(l, key, *now, n.id);
  return old;
}

// Relationship properties have no index, so only the list changes. Setting null on a missing key
// does nothing and returns null.
Value Graph::set_rel_property(RelRecord& r, uint32_t key, Value&& v) {
  Value old;
  auto it = std::find_if(r.props.begin(), r.props.end(), [&](const auto& p) { return p.first == key; });
  if (it != r.props.end()) {
    old = it->second;
    if (v.is_null())
      r.props.erase(it);
    else
      it->second = std::move(v);
  } else if (!v.is_null()) {
    add_property(r.props, key, std::move(v));
  }
  return old;
}

void Graph::swap_node_properties(NodeRecord& n, PropertyList& other) {
  // Each watched key with its value before and after; the swap keeps both lists' elements where
  // they are, so the pointers hold across it.
  const auto found = n.labels.empty() ? keys.find("id") : std::nullopt;
  const int64_t id_key = found ? int64_t{*found} : -1;  // an unlabelled node's `id` is indexed too
  std::unordered_map<uint32_t, std::pair<const Value*, const Value*>> moved;
  for (const auto& [k, v] : n.props)
    if (key_indexed(k) || k == id_key) moved[k].first = &v;
  for (const auto& [k, v] : other)
    if (key_indexed(k) || k == id_key) moved[k].second = &v;
  // A key whose value is identical on both sides keeps its index entries untouched. A key found on
  // one side only has a null pointer for the other and stays in the map.
  std::erase_if(moved, [](const auto& m) {
    const auto [before, after] = m.second;
    return before && after && identical(*before, *after);
  });
  const bool id_moves = id_key >= 0 && moved.count(static_cast<uint32_t>(id_key));
  // Must run before the swap, as it reads the `id` from n.props; its counterpart after the swap
  // reads the new one there.
  if (id_moves) unlabeled_remove(n);
  for (uint32_t l : n.labels)
    for (const auto& [k, m] : moved)
      if (m.first) index_remove(l, k, *m.first, n.id);
  n.props.swap(other);
  for (uint32_t l : n.labels)
    for (const auto& [k, m] : moved)
      if (m.second) index_add(l, k, *m.second, n.id);
  if (id_moves) unlabeled_add(n);
}

// Rules on the same label and key share one index, and its count of rules decides when it may go.
void Graph::add_rule(SchemaRule rule) {
  PropertyIndex* idx = index_for(rule.label, rule.key);
  if (!idx) idx = make_index(rule.label, rule.key);
  ++idx->rules;
  rules_.push_back(std::move(rule));
}

void Graph::remove_rule(const std::string& name) {
  auto it = std::find_if(rules_.begin(), rules_.end(), [&](const SchemaRule& r) { return r.name == name; });
  if (it == rules_.end()) return;
  PropertyIndex* idx = index_for(it->label, it->key);
  // Copied out because erasing the rule ends the life of what `it` points to.
  uint32_t label = it->label;
  rules_.erase(it);
  // The index goes with its last rule unless it is a label's implicit id index. The raw pointers
  // to it are dropped first and its key is read before indexes_ frees it.
  if (idx && --idx->rules == 0 && !idx->implicit) {
    auto& list = indexes_by_label_[label];
    list.erase(std::find(list.begin(), list.end(), idx));
    --indexed_keys_[idx->key];
    indexes_.erase(std::find_if(indexes_.begin(), indexes_.end(), [&](const auto& p) { return p.get() == idx; }));
    ++index_generation_;
  }
}

// Only ever grows the tables, with null slots. With 4 node slots and next_node 10, slots 4 to 9
// are null and next_node_id() gives 10.
void Graph::reserve_ids(int64_t next_node, int64_t next_rel) {
  if (static_cast<int64_t>(nodes_.size()) < next_node) nodes_.resize(static_cast<size_t>(next_node));
  if (static_cast<int64_t>(rels_.size()) < next_rel) rels_.resize(static_cast<size_t>(next_rel));
}

}  // namespace velmora::graphd::storage
