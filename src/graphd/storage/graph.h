// The in-memory property graph: node and relationship records, label lists, property indexes
// and schema rules. Mutators here keep the label lists, adjacency and indexes consistent; the
// undo log and the dirty sets of a transaction live in TransactionState.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graphd/common/value_ops.h"
#include "graphd/storage/label_members.h"
#include "graphd/value.h"

namespace velmora::graphd::storage {

using PropertyList = std::vector<std::pair<uint32_t, Value>>;

const Value* find_property(const PropertyList& props, uint32_t key);
// The same stored value: `==` of values, except that floats must match bit for bit (0.0 and
// -0.0 are equal, but are different values to keep).
bool identical(const Value& a, const Value& b);
inline PropertyList::iterator find_property_place(PropertyList& props, uint32_t key) {
  auto it = props.begin();
  while (it != props.end() && it->first != key) ++it;
  return it;
}

// The relationships of one type at one node, by direction (ids ascending).
struct Adjacency {
  uint32_t type = 0;
  std::vector<int64_t> out, in;
};

// One entry per relationship type a node takes part in, so that an expansion by type touches
// only the relationships it asks for. Many nodes have none: until then the list is one pointer.
class AdjacencyList {
 public:
  const Adjacency* begin() const { return groups_ ? groups_->data() : nullptr; }
  const Adjacency* end() const { return groups_ ? groups_->data() + groups_->size() : nullptr; }
  Adjacency* begin() { return groups_ ? groups_->data() : nullptr; }
  Adjacency* end() { return groups_ ? groups_->data() + groups_->size() : nullptr; }
  bool empty() const { return !groups_ || groups_->empty(); }
  Adjacency& add(uint32_t type);
  void erase(const Adjacency* group);

 private:
  std::unique_ptr<std::vector<Adjacency>> groups_;
};

// Records come from pools of their own size: the graph holds millions of them for its whole
// life, and malloc's header and rounding would add a quarter to each.
template <typename Record>
struct Pooled {
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);
};

// The labels of a node, ids in the order they were added. A node has one or two nearly always:
// those are kept in place, where a vector would take a heap block of its own for each node.
class LabelList {
 public:
  LabelList() = default;
  LabelList(const std::vector<uint32_t>& ids) {  // NOLINT: a vector of ids stands for its list
    for (uint32_t id : ids) push_back(id);
  }
  LabelList(const LabelList& o) { *this = o; }
  LabelList(LabelList&& o) noexcept { swap(o); }
  LabelList& operator=(const LabelList& o);
  LabelList& operator=(LabelList&& o) noexcept {
    swap(o);
    return *this;
  }
  void swap(LabelList& o) noexcept {
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
    std::swap(ids_, o.ids_);
  }
  ~LabelList() {
    if (on_heap()) delete[] ids_.heap;
  }

  const uint32_t* begin() const { return on_heap() ? ids_.heap : ids_.in_place; }
  const uint32_t* end() const { return begin() + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint32_t operator[](size_t i) const { return begin()[i]; }
  void push_back(uint32_t id);
  void erase(const uint32_t* at);
  operator std::vector<uint32_t>() const { return {begin(), end()}; }  // NOLINT
  bool operator==(const LabelList& o) const { return std::equal(begin(), end(), o.begin(), o.end()); }

 private:
  static constexpr uint32_t kInPlace = 2;
  bool on_heap() const { return capacity_ > kInPlace; }
  uint32_t* data() { return on_heap() ? ids_.heap : ids_.in_place; }
  uint32_t size_ = 0, capacity_ = kInPlace;
  union Ids {
    uint32_t in_place[kInPlace];
    uint32_t* heap;
  } ids_{};
};

struct NodeRecord : Pooled<NodeRecord> {
  int64_t id = 0;
  LabelList labels;
  PropertyList props;
  AdjacencyList adjacency;
  bool has_label(uint32_t label) const;
  const Adjacency* relationships_of(uint32_t type) const;
  bool has_relationships() const { return !adjacency.empty(); }
  // Every relationship id at the node, ascending (a self-loop once).
  std::vector<int64_t> all_relationships() const;
};

struct RelRecord : Pooled<RelRecord> {
  int64_t id = 0;
  uint32_t type = 0;
  int64_t start = 0, end = 0;
  PropertyList props;
};

// Interned names (labels, relationship types, property keys). Ids are never reused.
class NameTable {
 public:
  uint32_t intern(const std::string& name);
  std::optional<uint32_t> find(const std::string& name) const;
  const std::string& name(uint32_t id) const { return names_[id]; }
  size_t size() const { return names_.size(); }

 private:
  std::vector<std::string> names_;
  std::unordered_map<std::string, uint32_t> ids_;
};

struct SchemaRule {
  std::string name;
  bool unique = false;  // a uniqueness constraint (it owns an index) or a plain range index
  uint32_t label = 0;
  uint32_t key = 0;
};

// The ids of the nodes holding one value in an index, in the order they were added: nearly
// always one (an `id`), kept in place; a value several nodes share keeps them on the heap.
// Taking an id off a shared value leaves a hole where it stood, so that one statement taking
// many nodes off it (deleting them, setting the key to another value) does not move the rest of
// the list for each; the holes go once they outnumber the ids.
class IdList {
 public:
  // Reads the ids, in their order, over the holes.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = int64_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const int64_t*;
    using reference = const int64_t&;
    const_iterator() = default;
    explicit const_iterator(std::span<const int64_t> rest) : at_(rest.data()), end_(rest.data() + rest.size()) {
      skip();
    }
    reference operator*() const { return *at_; }
    const_iterator& operator++() {
      ++at_;
      skip();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++*this;
      return was;
    }
    bool operator==(const const_iterator& o) const { return at_ == o.at_; }

   private:
    void skip() {
      while (at_ != end_ && *at_ < 0) ++at_;
    }
    const int64_t* at_ = nullptr;
    const int64_t* end_ = nullptr;
  };

  IdList() = default;
  IdList(IdList&& o) noexcept : one_(o.one_), many_(std::move(o.many_)) { o.one_ = kEmpty; }
  IdList& operator=(IdList&& o) noexcept {
    one_ = o.one_;
    many_ = std::move(o.many_);
    o.one_ = kEmpty;
    return *this;
  }

  const_iterator begin() const { return const_iterator(held()); }
  const_iterator end() const { return const_iterator(held().last(0)); }
  size_t size() const { return many_ ? many_->live : (one_ == kEmpty ? 0 : 1); }
  bool empty() const { return size() == 0; }
  void push_back(int64_t id) {
    if (!many_ && one_ == kEmpty)
      one_ = id;
    else
      push_back_shared(id);
  }
  void erase(int64_t id) {
    if (many_)
      erase_shared(id);
    else if (one_ == id)
      one_ = kEmpty;
  }

 private:
  static constexpr int64_t kEmpty = -1;  // ids are never negative
  // A hole keeps the id that stood there as ~id: negative, and still in its place among the
  // others for a search.
  struct Many {
    std::vector<int64_t> ids;
    size_t live = 0;
    // While each id came after a lower one (as a label's nodes are made, loaded or indexed), the
    // list is sorted and an id is found by halving it.
    bool ascending = true;
    // Where each id stands, for a list that is not sorted; made at its first removal from
    // anywhere but its end, and dropped when the holes go.
    std::unordered_map<int64_t, size_t> place;
  };
  // Every place, holes and all.
  std::span<const int64_t> held() const {
    if (many_) return many_->ids;
    return {&one_, one_ == kEmpty ? size_t{0} : size_t{1}};
  }
  void push_back_shared(int64_t id);
  void erase_shared(int64_t id);
  size_t place_of(int64_t id);  // its place in many_->ids, or the size there when it has none
  void close_holes();
  int64_t one_ = kEmpty;  // the one id, while `many_` is null
  std::unique_ptr<Many> many_;
};

// Node ids by property value (values equal as grouping sees them share an entry: 1 and 1.0).
// The entries sit side by side in one array, found through a table of 8-byte slots probed
// linearly: an index holds an entry for nearly every node of its label, and a look-up that
// finds nothing (every MERGE that creates) reads one slot's cache line instead of a chain of
// nodes.
class ValueIdIndex;

// Where a look-up that found nothing ended: the slot the value would take. A MERGE that finds
// no node makes one with that value next, and the index then takes it in without hashing and
// probing the value a second time, for as long as nothing else has changed the index.
struct IndexMiss {
  const ValueIdIndex* index = nullptr;  // null: nothing missed
  const Value* value = nullptr;         // what was looked up, held by the one who looked
  uint64_t version = 0;
  uint32_t tag = 0;
  size_t slot = 0;
};

class ValueIdIndex {
 public:
  // `miss`, when given, is set to where the look-up ended when it finds nothing in a table that
  // has slots (else it is left as it was).
  const IdList* find(const Value& v, IndexMiss* miss = nullptr) const;
  IdList* find(const Value& v) { return const_cast<IdList*>(std::as_const(*this).find(v)); }
  // The entry of `v`, made (empty) when missing; `miss` (any, or null) is used when it was this
  // index's look-up of a value equivalent to `v` and the index has not changed since.
  IdList& at(const Value& v, const IndexMiss* miss = nullptr);
  void erase(const Value& v);
  size_t size() const { return size_; }

 private:
  struct Entry {
    explicit Entry(const Value& k) : key(k) {}
    Value key;
    IdList ids;
  };
  // The entries lie in blocks of kBlock that never move once full: an index grows by an entry
  // for each node of its label, and a single array would move every entry, value and all, each
  // time it grew. The first block grows like a vector, for the many small indexes.
  static constexpr size_t kBlock = 1024;
  Entry& entry(size_t i) { return blocks_[i / kBlock][i % kBlock]; }
  const Entry& entry(size_t i) const { return blocks_[i / kBlock][i % kBlock]; }
  Entry& add_entry(const Value& key);
  void pop_entry();
  // `tag`: the high half of the key's scrambled hash, whose top bits are the slot it belongs in;
  // `entry`: 1 + its place among the entries, 0 for a free slot.
  struct Slot {
    uint32_t tag = 0;
    uint32_t entry = 0;
  };
  static uint32_t tag_of(const Value& v);
  size_t home(uint32_t tag) const { return tag >> (32 - bits_); }
  size_t slot_of(const Value& v, uint32_t tag) const;  // its slot, or the free one it would take
  void grow();

  std::vector<std::vector<Entry>> blocks_;
  size_t size_ = 0;
  std::vector<Slot> slots_;  // 2^bits_ of them, or none
  unsigned bits_ = 0;
  uint64_t version_ = 0;  // changes whenever a slot does
};

struct PropertyIndex {
  uint32_t label = 0, key = 0;
  int rules = 0;          // how many schema rules rely on it
  bool implicit = false;  // the `id` index every label gets; it outlives the rules on it
  ValueIdIndex entries;
};

class Graph {
 public:
  NameTable labels, types, keys;

  NodeRecord* node(int64_t id) const {
    return id >= 0 && static_cast<size_t>(id) < nodes_.size() ? nodes_[static_cast<size_t>(id)].get() : nullptr;
  }
  RelRecord* rel(int64_t id) const {
    return id >= 0 && static_cast<size_t>(id) < rels_.size() ? rels_[static_cast<size_t>(id)].get() : nullptr;
  }
  size_t node_count() const { return node_count_; }
  size_t rel_count() const { return rel_count_; }
  int64_t next_node_id() const { return static_cast<int64_t>(nodes_.size()); }
  int64_t next_rel_id() const { return static_cast<int64_t>(rels_.size()); }
  size_t node_slots() const { return nodes_.size(); }
  size_t rel_slots() const { return rels_.size(); }

  // Node ids carrying the label (read ascending).
  const LabelMembers& nodes_with_label(uint32_t label) const;
  // Ids of the nodes whose `id` equals v, ascending: through every label's id index, and the
  // one kept for nodes without a label.
  std::vector<int64_t> nodes_with_id(const Value& v) const;

  const PropertyIndex* find_index(uint32_t label, uint32_t key) const;
  // Changes whenever an index is made or dropped: a plan that starts from an index found
  // earlier holds for as long as this stays the same.
  uint64_t index_generation() const { return index_generation_; }
  const std::vector<SchemaRule>& rules() const { return rules_; }
  const SchemaRule* find_rule(const std::string& name) const;

  // Low-level mutation; each returns what undoing it needs. `miss`: where a look-up of one of
  // the node's values in an index of its labels found nothing (see IndexMiss), or null.
  NodeRecord& insert_node(std::unique_ptr<NodeRecord> rec, const IndexMiss* miss = nullptr);
  std::unique_ptr<NodeRecord> remove_node(int64_t id);  // the node must have no relationships
  RelRecord& insert_rel(std::unique_ptr<RelRecord> rec);
  std::unique_ptr<RelRecord> remove_rel(int64_t id);
  // Many at once (a statement's deletes, or their undoing): each node's lists are put right once
  // for all of its relationships that come or go, where one at a time each would move the rest of
  // the list. Ids no relationship has give a null record.
  std::vector<std::unique_ptr<RelRecord>> remove_rels(const std::vector<int64_t>& ids);
  void insert_rels(std::vector<std::unique_ptr<RelRecord>> recs);
  bool add_label(NodeRecord& n, uint32_t label);
  bool remove_label(NodeRecord& n, uint32_t label);
  // Sets (or with a null value removes) a property; returns the previous value, null if none.
  Value set_node_property(NodeRecord& n, uint32_t key, Value&& v) {
    return set_node_property(n, find_property_place(n.props, key), key, std::move(v));
  }
  // The same with the property's place in n.props already looked up (its end: there is none).
  Value set_node_property(NodeRecord& n, PropertyList::iterator at, uint32_t key, Value&& v);
  Value set_rel_property(RelRecord& r, uint32_t key, Value&& v);
  // Exchanges n's property list with `other`: what a SET of many keys, or its undoing, does at
  // once. Only the indexed keys whose value differs between the two lists change index entries.
  void swap_node_properties(NodeRecord& n, PropertyList& other);
  void add_rule(SchemaRule rule);
  void remove_rule(const std::string& name);
  // Reserve id space when loading, so ids of deleted records are not handed out again.
  void reserve_ids(int64_t next_node, int64_t next_rel);

 private:
  void index_add(uint32_t label, uint32_t key, const Value& v, int64_t id);
  void index_remove(uint32_t label, uint32_t key, const Value& v, int64_t id);
  PropertyIndex* index_for(uint32_t label, uint32_t key);
  PropertyIndex* make_index(uint32_t label, uint32_t key);
  // Records are looked up by `id` all the time (MERGE (f:Finding {id: $id})), so every label
  // is indexed on it from its first node, whether or not a schema rule asks for that.
  void ensure_id_index(uint32_t label) {
    if (label >= id_indexed_.size() || !id_indexed_[label]) make_id_index(label);
  }
  void make_id_index(uint32_t label);

  std::vector<std::unique_ptr<NodeRecord>> nodes_;
  std::vector<std::unique_ptr<RelRecord>> rels_;
  size_t node_count_ = 0, rel_count_ = 0;
  // `id` of the nodes without a label, which no label's index holds.
  Value set_node_property_indexed(NodeRecord& n, PropertyList::iterator at, uint32_t key, Value&& v);
  void unlabeled_add(const NodeRecord& n);
  void unlabeled_remove(const NodeRecord& n);
  ValueIdIndex unlabeled_ids_;
  // Whether any label has an index on the key: most properties have none, and setting them
  // then skips the index work for each of the node's labels.
  bool key_indexed(uint32_t key) const { return key < indexed_keys_.size() && indexed_keys_[key] > 0; }
  std::vector<uint32_t> indexed_keys_;  // indexes per key
  std::vector<LabelMembers> label_members_;
  std::vector<std::unique_ptr<PropertyIndex>> indexes_;
  uint64_t index_generation_ = 0;
  std::unordered_map<uint32_t, std::vector<PropertyIndex*>> indexes_by_label_;
  std::vector<SchemaRule> rules_;
  std::optional<uint32_t> id_key_;
  // By label: its `id` index is made. That index is never dropped, so a label's first node
  // settles it for every later one.
  std::vector<bool> id_indexed_;
};

}  // namespace velmora::graphd::storage
