// The changes of one open transaction: every mutation goes through here so that it can be
// undone (a failed statement, a rollback) and so that commit knows which records to write.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "graphd/storage/graph.h"

namespace velmora::graphd::storage {

// The ids of the records a transaction changed, ascending and each once when read. Kept as a
// list that is sorted when read (and whenever it has grown well past its distinct ids), not as
// a hash set: a transaction of a thousand new nodes then costs no allocation per node.
class DirtyIds {
 public:
  void add(int64_t id) {
    if (!ids_.empty() && ids_.back() == id) return;
    ids_.push_back(id);
    if (ids_.size() > 2 * distinct_ + 1024) compact();
  }
  const std::vector<int64_t>& sorted() const {
    compact();
    return ids_;
  }
  bool empty() const { return ids_.empty(); }
  void clear() {
    ids_.clear();
    distinct_ = 0;
  }
  // The list's room, empty, for another set to grow into.
  std::vector<int64_t> take_room() {
    clear();
    return std::move(ids_);
  }
  void give_room(std::vector<int64_t> room) {
    if (!ids_.empty() || room.capacity() <= ids_.capacity()) return;
    room.clear();
    ids_ = std::move(room);
    distinct_ = 0;
  }

 private:
  void compact() const;
  mutable std::vector<int64_t> ids_;
  mutable size_t distinct_ = 0;  // ids_ up to here are sorted and distinct
};

class TransactionState {
 public:
  explicit TransactionState(Graph& g) : g_(g) {}

  Graph& graph() { return g_; }

  NodeRecord& create_node(LabelList labels);
  // A node made whole, its properties given at once (keys distinct, no null value): indexed in
  // one pass and, like any record created in the statement, rolled back whole. `miss`: see
  // Graph::insert_node.
  NodeRecord& create_node(LabelList labels, PropertyList props, const IndexMiss* miss = nullptr);
  RelRecord& create_rel(uint32_t type, int64_t start, int64_t end, PropertyList props = {});  // keys distinct, no null
  void delete_node(int64_t id);  // the node must have no relationships left
  // The relationships of `ids` that are there, all at once; returns how many went.
  size_t delete_rels(const std::vector<int64_t>& ids);
  bool add_label(NodeRecord& n, uint32_t label);
  bool remove_label(NodeRecord& n, uint32_t label);
  // A null value removes the property. Returns false when there was no property to remove;
  // setting the value a property already holds counts as a change but logs and writes nothing.
  // The value is taken (moved from), so that a caller done with it hands it on instead of a copy.
  bool set_property(NodeRecord& n, uint32_t key, Value&& v);
  bool set_property(RelRecord& r, uint32_t key, Value&& v);
  // A SET of a map: each of `items` (keys distinct) as set_property would set it and, with
  // `replace`, first every other key removed, in one pass over the record's list and logged as
  // one change. Returns how many of those set_property calls would have returned true.
  size_t set_properties(NodeRecord& n, PropertyList&& items, bool replace);
  size_t set_properties(RelRecord& r, PropertyList&& items, bool replace);
  void add_rule(SchemaRule rule);
  void remove_rule(const std::string& name);

  // A savepoint stays good until the log is rolled back past it. Records created after the
  // latest savepoint log no undo for their properties: any rollback that could reach them
  // takes the whole record out, whatever it holds.
  size_t savepoint() {
    fresh_nodes_from_ = std::max(fresh_nodes_from_ == kNone ? 0 : fresh_nodes_from_, g_.next_node_id());
    fresh_rels_from_ = std::max(fresh_rels_from_ == kNone ? 0 : fresh_rels_from_, g_.next_rel_id());
    return log_.size();
  }
  void rollback_to(size_t savepoint);
  void rollback() { rollback_to(0); }
  // After a durable commit or a rollback, with the graph held alone: forget the undo log and
  // the dirty sets.
  void clear();

  // Takes the changes out of the graph, keeping them, so that others read the last committed
  // state; unpark() puts them back. Only while no statement of the transaction runs.
  void park();
  void unpark();
  bool parked() const { return parked_; }

  bool empty() const { return log_.empty(); }
  const DirtyIds& dirty_nodes() const { return dirty_nodes_; }
  const DirtyIds& dirty_rels() const { return dirty_rels_; }
  bool schema_dirty() const { return schema_dirty_; }
  // Nodes changed since the statement began; uniqueness is checked on these.
  std::vector<int64_t>& touched_nodes() { return touched_; }

  // One change in the graph. undo() puts the inverse change into the graph and makes the entry
  // describe that, so undoing the log backwards rolls back and undoing it forwards again redoes.
  struct Change {
    enum class Kind : uint8_t {
      NodeIn,
      NodeOut,
      RelIn,
      RelOut,
      LabelOn,
      LabelOff,
      NodeProp,
      RelProp,
      NodeProps,
      RelProps,
      RuleIn,
      RuleOut
    };
    Kind kind;
    uint32_t key = 0;  // label or property key
    int64_t id = 0;
    Value value{};                       // a property's other value
    std::unique_ptr<NodeRecord> node{};  // a record out of the graph
    std::unique_ptr<RelRecord> rel{};
    std::unique_ptr<SchemaRule> rule{};
    std::unique_ptr<PropertyList> props{};  // a record's other property list, whole
    uint32_t place = 0;                     // where a property that is not there now stood
  };

  // The room of the undo log and the id lists, kept from one transaction for the next: a batch
  // grows them to thousands of entries, and regrowing them each time faults in fresh pages.
  struct Buffers {
    std::vector<Change> log;
    std::vector<int64_t> dirty_nodes, dirty_rels, touched;
  };
  // Both only while the transaction holds no change (else they take or give nothing). A buffer
  // grown past `max_entries` goes back to the allocator, so that one huge transaction pins
  // nothing.
  void adopt_buffers(Buffers&& b);
  Buffers release_buffers(size_t max_entries);

 private:
  void touch(int64_t id) {
    // A statement sets a node's properties one after another: the node is noted once for them.
    if (!touched_.empty() && touched_.back() == id) return;
    dirty_nodes_.add(id);
    touched_.push_back(id);
  }
  void undo(Change& c);
  // Undoes log_[begin, end) from its last entry down (`backwards`) or from its first up, a run
  // of relationships made or deleted one after another in one step.
  void undo_span(size_t begin, size_t end, bool backwards);

  // Ids from here on were handed out after the latest savepoint, to this transaction (the only
  // writer); none are fresh before a savepoint is taken.
  static constexpr int64_t kNone = INT64_MAX;
  int64_t fresh_nodes_from_ = kNone, fresh_rels_from_ = kNone;

  Graph& g_;
  std::vector<Change> log_;
  bool parked_ = false;
  DirtyIds dirty_nodes_, dirty_rels_;
  std::vector<int64_t> touched_;
  bool schema_dirty_ = false;
};

}  // namespace velmora::graphd::storage
