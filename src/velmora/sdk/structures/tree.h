// The research tree of one run: every research node by identifier, the root, lazy walks,
// queries, aggregates, statistics, the map form and an indented outline.
//
// The parent and child links live in the nodes (parent_id, depth, children); the tree's node
// map is the one place where an identifier turns back into a node. Nodes are shared, never
// copied: the node a query returns is the one the tree holds.
#pragma once

#include "velmora/sdk/structures/nodes.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora::sdk::structures {

// Node identifiers to nodes, kept in the order in which each identifier was first stored.
// Storing under a present identifier replaces the node in place.
class NodeMap {
 public:
  using Entry = std::pair<std::string, ResearchNodePtr>;
  using const_iterator = std::vector<Entry>::const_iterator;

  void insert_or_assign(const std::string& id, ResearchNodePtr node);
  ResearchNodePtr find(const std::string& id) const;  // nullptr when not stored
  bool contains(const std::string& id) const { return index_.count(id) != 0; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear();

  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // Same keys in the same order, nodes compared by value.
  bool operator==(const NodeMap& other) const;

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

struct ResearchTree;
struct TreeWalkState;

// A lazy walk over a tree. Nothing is read until the first node is asked for; the children of
// a node are read only when the node after it is asked for, so changes made to the tree between
// steps are seen, and a walk left early never reads the children of the last node it gave.
class TreeWalk {
 public:
  enum class Order { depth_first, breadth_first };

  TreeWalk(const ResearchTree& tree, Order order, ResearchNodePtr start);

  // The next node, or nullptr once the walk is finished.
  ResearchNodePtr next();

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = ResearchNodePtr;
    using difference_type = std::ptrdiff_t;
    using pointer = const ResearchNodePtr*;
    using reference = const ResearchNodePtr&;

    iterator() = default;
    reference operator*() const { return current_; }
    pointer operator->() const { return &current_; }
    iterator& operator++();
    void operator++(int) { ++*this; }
    bool operator==(const iterator& other) const { return current_ == other.current_; }

   private:
    friend class TreeWalk;
    explicit iterator(std::shared_ptr<TreeWalkState> state);
    std::shared_ptr<TreeWalkState> state_;
    ResearchNodePtr current_;
  };

  // Single pass: begin() asks for the next node of the walk.
  iterator begin();
  iterator end() const { return {}; }

 private:
  std::shared_ptr<TreeWalkState> state_;
};

struct ResearchTreeFields {
  NodeMap nodes{};
  std::optional<std::string> root_id{};
  Timestamp created_at = velmora::platform::time::now();
  Json metadata = Json::object();

  bool operator==(const ResearchTreeFields&) const = default;
};

struct ResearchTree : ResearchTreeFields {
  explicit ResearchTree(ResearchTreeFields fields = {});

  // Structure and navigation.

  // A new node under `parent` (depth + 1, linked both ways) or, without one, at depth 0 (the
  // root when the tree has none yet). `fields` gives the node's other values; content,
  // node_type, parent_id and depth are set here and must be left at their defaults there, else
  // ValueError names the field given twice and nothing is stored.
  ResearchNodePtr create_node(std::string content, NodeType node_type = NodeType::QUESTION,
                              const ResearchNodePtr& parent = nullptr, ResearchNodeFields fields = {});
  // Stores the node as it comes; no link is made.
  void add_node(const ResearchNodePtr& node);
  ResearchNodePtr get_node(const std::string& node_id) const;
  ResearchNodePtr get_root() const;
  ResearchNodePtr get_parent(const ResearchNode& node) const;
  std::vector<ResearchNodePtr> get_children(const ResearchNode& node) const;

  // Traversals and queries.
  std::vector<ResearchNodePtr> get_siblings(const ResearchNode& node) const;
  std::vector<ResearchNodePtr> get_ancestors(const ResearchNode& node) const;    // nearest first
  std::vector<ResearchNodePtr> get_descendants(const ResearchNode& node) const;  // breadth-first
  TreeWalk depth_first(ResearchNodePtr start = nullptr) const;
  TreeWalk breadth_first(ResearchNodePtr start = nullptr) const;
  std::vector<ResearchNodePtr> get_nodes_by_type(NodeType node_type) const;
  std::vector<ResearchNodePtr> get_nodes_by_status(NodeStatus status) const;
  std::vector<ResearchNodePtr> get_open_nodes() const;  // OPEN or IN_PROGRESS
  std::vector<ResearchNodePtr> get_resolved_nodes() const;
  std::vector<ResearchNodePtr> get_blocked_nodes() const;
  std::vector<ResearchNodePtr> get_leaf_nodes() const;  // empty children list
  int get_max_depth() const;
  std::vector<ResearchNodePtr> find_nodes(const std::function<bool(const ResearchNode&)>& predicate) const;

  // Aggregates and statistics.

  // Resolves the node's parent once all its children are resolved, then climbs on; true when
  // the parent was resolved.
  bool check_parent_resolution(const ResearchNode& node);
  std::vector<FindingPtr> get_all_findings() const;  // highest confidence first, stable
  std::vector<ChallengePtr> get_all_challenges() const;
  std::vector<HypothesisPtr> get_all_hypotheses() const;
  Json get_statistics() const;

  // Serialisation and display.
  Json to_dict() const;
  static ResearchTree from_dict(const Json& data);
  // The outline of the subtree under `node` (the root when absent), two blanks per level.
  std::string print_tree(const ResearchNodePtr& node = nullptr, int indent = 0, bool show_status = true) const;
  std::string str() const { return print_tree(); }
  std::string repr() const;  // "ResearchTree(nodes=3, max_depth=2)"

  // Container basics; iterating a tree is the depth-first walk from the root.
  std::size_t size() const { return nodes.size(); }
  bool contains(const std::string& node_id) const { return nodes.contains(node_id); }
  void clear();
  TreeWalk::iterator begin() const { return depth_first().begin(); }
  TreeWalk::iterator end() const { return {}; }

  bool operator==(const ResearchTree&) const = default;

 private:
  std::string print_subtree(const ResearchNodePtr& node, int indent, bool show_status,
                            std::vector<const ResearchNode*>& path) const;
};

using ResearchTreePtr = std::shared_ptr<ResearchTree>;

}  // namespace velmora::sdk::structures
