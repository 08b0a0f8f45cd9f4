/*
 * Keeps the nodes of a research run in an insertion-ordered map and answers questions about them:
 * navigation, walks, filtered lists, statistics, map form and text drawing. Nodes refer to one
 * another by id, so a move to a parent or child is a fresh lookup in the node map, and an id with
 * no stored node is passed over. Nodes enter through create_node, add_node or from_dict, and only
 * create_node also links the new node into its parent's child list. Queries hand out the shared
 * node pointers themselves, so a caller's change to a node shows up in the tree. Resolution
 * travels upwards in check_parent_resolution once all stored children of a parent are resolved.
 */
#include "velmora/sdk/structures/tree.h"

#include "platform/text.h"

#include <algorithm>
#include <unordered_set>

namespace velmora::sdk::structures {

namespace ptext = velmora::platform::text;

// ---------------------------------------------------------------------------------------------
// NodeMap

void NodeMap::insert_or_assign(const std::string& id, ResearchNodePtr node) {
  // A known id keeps its place and only its node is swapped, so replacing a node doesn't alter the
  // iteration order.
  if (auto it = index_.find(id); it != index_.end()) {
    entries_[it->second].second = std::move(node);
    return;
  }
  // The index holds positions in entries_, so the size must be read before the append: with two
  // entries stored, the new id maps to 2, the slot that the next line fills.
  index_.emplace(id, entries_.size());
  entries_.emplace_back(id, std::move(node));
}

// An unknown id gives null, which callers use to skip links whose node is not stored.
ResearchNodePtr NodeMap::find(const std::string& id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : entries_[it->second].second;
}

// Both containers must be emptied together, since a leftover index entry would point past the end
// of entries_.
void NodeMap::clear() {
  entries_.clear();
  index_.clear();
}

// Order counts: the same nodes inserted in another order compare unequal. Nodes are compared by
// value, with equal pointers (two nulls included) accepted without the deep comparison; a null
// against a node is unequal.
bool NodeMap::operator==(const NodeMap& other) const {
  if (entries_.size() != other.entries_.size()) return false;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const auto& [id, node] = entries_[i];
    const auto& [other_id, other_node] = other.entries_[i];
    if (id != other_id) return false;
    if (node == other_node) continue;
    if (!node || !other_node || !(*node == *other_node)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Walks

struct TreeWalkState {
  // A plain pointer that owns nothing, so the tree must outlive every walk and iterator that
  // shares this state.
  const ResearchTree* tree = nullptr;
  TreeWalk::Order order = TreeWalk::Order::depth_first;
  ResearchNodePtr start{};
  bool started = false;
  std::deque<ResearchNodePtr> pending{};  // a stack at the back for depth-first, a queue otherwise
  ResearchNodePtr last{};                 // given out, children not read yet
};

namespace {

// Takes one step. The children of the node given out last are read only now, so children added to
// it between two steps are still visited. For a root with children A and B, where A has child C,
// depth-first puts B then A on the stack and yields root, A, C, B; breadth-first yields root, A,
// B, C.
ResearchNodePtr advance(TreeWalkState& walk) {
  if (!walk.started) {
    walk.started = true;
    // Without a start node the walk begins at the tree's root, looked up at the first step and not
    // when the walk is created. An empty tree leaves nothing pending and the walk ends at once.
    ResearchNodePtr first = walk.start ? walk.start : walk.tree->get_root();
    if (first) walk.pending.push_back(std::move(first));
  } else if (walk.last) {
    auto children = walk.tree->get_children(*walk.last);
    walk.last = nullptr;
    if (walk.order == TreeWalk::Order::depth_first) {
      // Reversed onto the stack so that the first child comes off next.
      for (auto it = children.rbegin(); it != children.rend(); ++it) walk.pending.push_back(*it);
    } else {
      for (auto& child : children) walk.pending.push_back(child);
    }
  }
  // Once the walk has run out, last stays null and nothing is pending, so further calls keep
  // returning null.
  if (walk.pending.empty()) return nullptr;
  ResearchNodePtr node;
  if (walk.order == TreeWalk::Order::depth_first) {
    node = walk.pending.back();
    walk.pending.pop_back();
  } else {
    node = walk.pending.front();
    walk.pending.pop_front();
  }
  walk.last = node;
  return node;
}

}  // namespace

TreeWalk::TreeWalk(const ResearchTree& tree, Order order, ResearchNodePtr start)
    : state_(std::make_shared<TreeWalkState>(TreeWalkState{&tree, order, std::move(start)})) {}

ResearchNodePtr TreeWalk::next() { return advance(*state_); }

// Constructing an iterator from a state already takes one step from it. The step goes through the
// member because the parameter has been moved from by then.
TreeWalk::iterator::iterator(std::shared_ptr<TreeWalkState> state)
    : state_(std::move(state)), current_(advance(*state_)) {}

TreeWalk::iterator& TreeWalk::iterator::operator++() {
  // An iterator without a state has nothing to advance and stays at null.
  current_ = state_ ? advance(*state_) : nullptr;
  return *this;
}

// The iterator shares the walk's state, so begin() after some steps carries on from there and
// doesn't restart; a new pass needs a new TreeWalk.
TreeWalk::iterator TreeWalk::begin() { return iterator(state_); }

// ---------------------------------------------------------------------------------------------
// Structure and navigation

ResearchTree::ResearchTree(ResearchTreeFields fields) : ResearchTreeFields(std::move(fields)) {}

// Builds a node, stores it and links it both ways: the node gets the parent's id and the parent
// lists the node's id. Content, type, parent and depth come from the arguments or the parent, so
// the same settings in `fields` are refused before the tree is touched.
ResearchNodePtr ResearchTree::create_node(std::string content, NodeType node_type, const ResearchNodePtr& parent,
                                          ResearchNodeFields fields) {
  auto given_twice = [](const char* field) {
    throw ValueError(std::string("create_node() got multiple values for argument '") + field + "'");
  };
  // A setting counts as given when it differs from its default, so a QUESTION type or a depth of 0
  // in `fields` passes and is then overwritten.
  if (!fields.content.empty()) given_twice("content");
  if (fields.node_type != NodeType::QUESTION) given_twice("node_type");
  if (fields.parent_id) given_twice("parent_id");
  if (fields.depth != 0) given_twice("depth");

  fields.content = std::move(content);
  fields.node_type = node_type;
  if (parent) {
    fields.parent_id = parent->id;
    // Depth follows the parent: under a parent at depth 2 the new node gets 3. Without a parent it
    // stays 0.
    fields.depth = parent->depth + 1;
  }
  auto node = std::make_shared<ResearchNode>(std::move(fields));
  add_node(node);
  if (parent) {
    parent->add_child(node->id);
  } else if (!root_id) {
    root_id = node->id;
  }
  return node;
}

// Stores the node under its own id, replacing any node with that id; null is ignored. The first
// node without a parent_id becomes the root if none is set. The parent's child list is not
// touched, so a node added this way is reached from above only if its parent already lists it.
void ResearchTree::add_node(const ResearchNodePtr& node) {
  if (!node) return;
  nodes.insert_or_assign(node->id, node);
  if (!node->parent_id && !root_id) root_id = node->id;
}

ResearchNodePtr ResearchTree::get_node(const std::string& node_id) const { return nodes.find(node_id); }

ResearchNodePtr ResearchTree::get_root() const {
  // An empty root id counts as no root, and a root id whose node is not stored gives null too.
  if (!root_id || root_id->empty()) return nullptr;
  return nodes.find(*root_id);
}

ResearchNodePtr ResearchTree::get_parent(const ResearchNode& node) const {
  if (!node.parent_id || node.parent_id->empty()) return nullptr;
  return nodes.find(*node.parent_id);
}

// Keeps the order of the child list but drops ids with no stored node, so the result can be
// shorter than node.children.
std::vector<ResearchNodePtr> ResearchTree::get_children(const ResearchNode& node) const {
  std::vector<ResearchNodePtr> out;
  out.reserve(node.children.size());
  for (const auto& child_id : node.children) {
    if (auto child = nodes.find(child_id)) out.push_back(std::move(child));
  }
  return out;
}

// Only the nodes and the root id go; created_at and metadata stay as they were. With the root id
// reset, the next parentless node added becomes the root.
void ResearchTree::clear() {
  nodes.clear();
  root_id.reset();
}

// ---------------------------------------------------------------------------------------------
// Traversals and queries

std::vector<ResearchNodePtr> ResearchTree::get_siblings(const ResearchNode& node) const {
  // Siblings come from the parent's child list in its order, with the node itself left out by id.
  // A node without a stored parent has none.
  std::vector<ResearchNodePtr> out;
  auto parent = get_parent(node);
  if (!parent) return out;
  for (const auto& child_id : parent->children) {
    if (child_id == node.id) continue;
    if (auto sibling = nodes.find(child_id)) out.push_back(std::move(sibling));
  }
  return out;
}

// Climbs by parent_id, so the nearest parent comes first and the topmost last; the node itself is
// not included. A parent id with no stored node ends the climb.
std::vector<ResearchNodePtr> ResearchTree::get_ancestors(const ResearchNode& node) const {
  std::vector<ResearchNodePtr> out;
  // Links read back from a damaged map form could loop; a node met twice ends the climb.
  std::unordered_set<const ResearchNode*> seen{&node};
  const ResearchNode* current = &node;
  while (current->parent_id && !current->parent_id->empty()) {
    auto parent = nodes.find(*current->parent_id);
    if (!parent || !seen.insert(parent.get()).second) break;
    out.push_back(parent);
    current = parent.get();
  }
  return out;
}

// Collects level by level through a queue: all children come before any grandchild. The starting
// node is put in the seen set first, which keeps it out of its own descendants.
std::vector<ResearchNodePtr> ResearchTree::get_descendants(const ResearchNode& node) const {
  std::vector<ResearchNodePtr> out;
  std::unordered_set<const ResearchNode*> seen{&node};
  std::deque<ResearchNodePtr> queue;
  for (auto& child : get_children(node)) queue.push_back(std::move(child));
  while (!queue.empty()) {
    auto current = std::move(queue.front());
    queue.pop_front();
    if (!seen.insert(current.get()).second) continue;  // only on links that are no tree
    out.push_back(current);
    for (auto& child : get_children(*current)) queue.push_back(std::move(child));
  }
  return out;
}

TreeWalk ResearchTree::depth_first(ResearchNodePtr start) const {
  return TreeWalk(*this, TreeWalk::Order::depth_first, std::move(start));
}

TreeWalk ResearchTree::breadth_first(ResearchNodePtr start) const {
  return TreeWalk(*this, TreeWalk::Order::breadth_first, std::move(start));
}

// Visits nodes in insertion order, not tree order, and includes nodes that cannot be reached from
// the root. Null entries are skipped before the predicate runs.
std::vector<ResearchNodePtr> ResearchTree::find_nodes(const std::function<bool(const ResearchNode&)>& predicate) const {
  std::vector<ResearchNodePtr> out;
  for (const auto& [id, node] : nodes) {
    if (node && predicate(*node)) out.push_back(node);
  }
  return out;
}

std::vector<ResearchNodePtr> ResearchTree::get_nodes_by_type(NodeType node_type) const {
  return find_nodes([node_type](const ResearchNode& n) { return n.node_type == node_type; });
}

std::vector<ResearchNodePtr> ResearchTree::get_nodes_by_status(NodeStatus status) const {
  return find_nodes([status](const ResearchNode& n) { return n.status == status; });
}

// Broader than the "open" count in get_statistics, which leaves out nodes in progress.
std::vector<ResearchNodePtr> ResearchTree::get_open_nodes() const {
  return find_nodes(
      [](const ResearchNode& n) { return n.status == NodeStatus::OPEN || n.status == NodeStatus::IN_PROGRESS; });
}

std::vector<ResearchNodePtr> ResearchTree::get_resolved_nodes() const {
  return get_nodes_by_status(NodeStatus::RESOLVED);
}

std::vector<ResearchNodePtr> ResearchTree::get_blocked_nodes() const {
  return get_nodes_by_status(NodeStatus::BLOCKED);
}

std::vector<ResearchNodePtr> ResearchTree::get_leaf_nodes() const {
  // A leaf is judged by its list of child ids, so a node that lists only ids with no stored node
  // is not a leaf.
  return find_nodes([](const ResearchNode& n) { return n.children.empty(); });
}

int ResearchTree::get_max_depth() const {
  if (nodes.empty()) return 0;
  // The first node's depth is taken whatever it is, so stored depths that are all negative give
  // the highest of them and not the initial 0.
  bool first = true;
  int deepest = 0;
  for (const auto& [id, node] : nodes) {
    if (!node) continue;
    if (first || node->depth > deepest) deepest = node->depth;
    first = false;
  }
  return deepest;
}

// ---------------------------------------------------------------------------------------------
// Aggregates and statistics

bool ResearchTree::check_parent_resolution(const ResearchNode& node) {
  // Climbs from the node, resolving each parent whose stored children are all resolved, and stops
  // at the first that fails. The return value speaks of the direct parent only, however far the
  // climb went.
  bool resolved_parent = false;
  std::unordered_set<const ResearchNode*> resolved_here;
  const ResearchNode* current = &node;
  while (true) {
    auto parent = get_parent(*current);
    if (!parent) break;
    auto children = get_children(*parent);
    // all_of is true for an empty list, so without this stop a parent whose listed children are
    // not stored would be resolved for no reason.
    if (children.empty()) break;
    // Only RESOLVED counts: one child that is VALIDATED or PARTIALLY_RESOLVED is enough to hold
    // the parent back.
    bool all_resolved = std::all_of(children.begin(), children.end(),
                                    [](const ResearchNodePtr& c) { return c->status == NodeStatus::RESOLVED; });
    if (!all_resolved) break;
    // A parent met twice means the links loop (a damaged map form); stop instead of circling.
    if (!resolved_here.insert(parent.get()).second) break;
    // The parent is resolved before the climb goes on, because the next round looks at it among
    // its own siblings. No evidence is passed, so evidence it already holds is kept.
    parent->resolve();
    if (current == &node) resolved_parent = true;
    current = parent.get();
  }
  return resolved_parent;
}

namespace {

// Every record of one list of every node, in node order and within a node in list order.
template <class Record>
std::vector<std::shared_ptr<Record>> gather(const NodeMap& nodes,
                                            std::vector<std::shared_ptr<Record>> ResearchNodeFields::*list) {
  // The member pointer picks which list is read, so one loop serves findings, challenges and
  // hypotheses. A record shared by two nodes appears twice, and the totals in get_statistics count
  // it twice as well.
  std::vector<std::shared_ptr<Record>> out;
  for (const auto& [id, node] : nodes) {
    if (!node) continue;
    for (const auto& record : (*node).*list) {
      if (record) out.push_back(record);
    }
  }
  return out;
}

}  // namespace

std::vector<FindingPtr> ResearchTree::get_all_findings() const {
  auto out = gather(nodes, &ResearchNodeFields::findings);
  // Highest confidence first. The stable sort keeps findings of equal confidence in node order, so
  // the result is repeatable.
  std::stable_sort(out.begin(), out.end(),
                   [](const FindingPtr& a, const FindingPtr& b) { return a->confidence > b->confidence; });
  return out;
}

std::vector<ChallengePtr> ResearchTree::get_all_challenges() const {
  return gather(nodes, &ResearchNodeFields::challenges);
}

std::vector<HypothesisPtr> ResearchTree::get_all_hypotheses() const {
  return gather(nodes, &ResearchNodeFields::hypotheses);
}

Json ResearchTree::get_statistics() const {
  auto challenges = get_all_challenges();
  std::size_t resolved = static_cast<std::size_t>(
      std::count_if(challenges.begin(), challenges.end(), [](const ChallengePtr& c) { return c->is_resolved(); }));

  // Only four statuses are counted, so these numbers can add up to less than total_nodes, for
  // example when a node is PAUSED.
  Json by_status = Json::object();
  by_status["open"] = get_nodes_by_status(NodeStatus::OPEN).size();
  by_status["in_progress"] = get_nodes_by_status(NodeStatus::IN_PROGRESS).size();
  by_status["resolved"] = get_resolved_nodes().size();
  by_status["blocked"] = get_blocked_nodes().size();

  Json by_type = Json::object();
  // Going through ALL_NODE_TYPES gives every type a key, with 0 where no node has it.
  for (NodeType type : ALL_NODE_TYPES) by_type[std::string(value(type))] = get_nodes_by_type(type).size();

  Json out = Json::object();
  out["total_nodes"] = nodes.size();
  out["max_depth"] = get_max_depth();
  out["nodes_by_status"] = std::move(by_status);
  out["nodes_by_type"] = std::move(by_type);
  out["total_findings"] = get_all_findings().size();
  out["total_challenges"] = challenges.size();
  out["resolved_challenges"] = resolved;
  // Three resolved out of four gives 0.75. Without challenges the rate is set to 1.0, which avoids
  // dividing zero by zero and matches ResearchNode::get_resolution_rate.
  out["challenge_resolution_rate"] =
      challenges.empty() ? 1.0 : static_cast<double>(resolved) / static_cast<double>(challenges.size());
  out["total_hypotheses"] = get_all_hypotheses().size();
  out["leaf_nodes"] = get_leaf_nodes().size();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Serialisation and display

Json ResearchTree::to_dict() const {
  // Nodes are keyed by their map id, and a null entry is written as null.
  Json node_forms = Json::object();
  for (const auto& [id, node] : nodes) node_forms[id] = node ? node->to_dict() : Json(nullptr);
  Json out = Json::object();
  out["root_id"] = root_id ? Json(*root_id) : Json(nullptr);
  out["nodes"] = std::move(node_forms);
  out["created_at"] = iso_text(created_at);
  out["metadata"] = metadata;
  // Worked out afresh for the output; from_dict doesn't read it back, so edited statistics have no
  // effect on a loaded tree.
  out["statistics"] = get_statistics();
  return out;
}

// Fields that are absent keep the values of a new tree, as do a null root_id or created_at.
// Metadata is taken over as it stands, whatever its kind. The tree is built locally, so a throw on
// a bad field leaves the caller with no half-filled tree.
ResearchTree ResearchTree::from_dict(const Json& data) {
  if (!data.is_object()) throw TypeError("ResearchTree.from_dict() needs a map");
  ResearchTree tree;
  if (auto it = data.find("root_id"); it != data.end() && !it->is_null()) {
    if (!it->is_string()) throw TypeError("ResearchTree field 'root_id' must be text or null");
    tree.root_id = it->get<std::string>();
  }
  if (auto it = data.find("created_at"); it != data.end() && !it->is_null()) {
    if (!it->is_string()) throw TypeError("ResearchTree field 'created_at' must be ISO-8601 text");
    tree.created_at = parse_iso_text(it->get<std::string>());
  }
  if (auto it = data.find("metadata"); it != data.end()) tree.metadata = *it;
  if (auto it = data.find("nodes"); it != data.end()) {
    if (!it->is_object()) throw TypeError("ResearchTree field 'nodes' must be a map");
    // Stored under the map form's keys as they stand: no root is chosen and nothing is linked.
    for (const auto& [key, form] : it->items()) {
      tree.nodes.insert_or_assign(key, std::make_shared<ResearchNode>(ResearchNode::from_dict(form)));
    }
  }
  return tree;
}

namespace {

// PAUSED, NEEDS_DECOMPOSITION, VALIDATED and INVALIDATED have no icon of their own and share the
// question mark.
std::string_view status_icon(NodeStatus status) {
  switch (status) {
    case NodeStatus::RESOLVED: return "✓";
    case NodeStatus::PARTIALLY_RESOLVED: return "◐";
    case NodeStatus::OPEN: return "○";
    case NodeStatus::BLOCKED: return "✗";
    case NodeStatus::IN_PROGRESS: return "⟳";
    case NodeStatus::ABANDONED: return "⨯";
    default: return "?";
  }
}

// DEAD_END, EVIDENCE and QUESTION give empty text, so print_subtree leaves two spaces in a row
// before their content.
std::string_view kind_icon(NodeType type) {
  switch (type) {
    case NodeType::ROOT_QUESTION: return "🎯";
    case NodeType::CHALLENGE: return "⚡";
    case NodeType::SUB_CHALLENGE: return "└→";
    case NodeType::HYPOTHESIS: return "💡";
    case NodeType::SOLUTION: return "🔧";
    case NodeType::FINDING: return "📊";
    case NodeType::DISCOVERY: return "🔬";
    default: return "";
  }
}

}  // namespace

std::string ResearchTree::print_tree(const ResearchNodePtr& node, int indent, bool show_status) const {
  ResearchNodePtr start = node ? node : get_root();
  if (!start) return "(empty tree)";
  // One path is shared by the whole recursion, and each print_subtree call takes off what it put
  // on.
  std::vector<const ResearchNode*> path;
  return print_subtree(start, indent, show_status, path);
}

std::string ResearchTree::print_subtree(const ResearchNodePtr& node, int indent, bool show_status,
                                        std::vector<const ResearchNode*>& path) const {
  // Two spaces for each level; an indent of zero or less gives no margin.
  std::string margin;
  for (int i = 0; i < indent; ++i) margin += "  ";

  std::string out = margin;
  if (show_status) out += status_icon(node->status);
  out += ' ';
  out += kind_icon(node->node_type);
  out += ' ';
  out += ptext::truncate(node->content, 60);

  // Only a resolved node with a confidence above zero gets this second line; 0.85 is drawn as
  // 85.0%.
  if (node->status == NodeStatus::RESOLVED && node->confidence > 0) {
    out += '\n';
    out += margin;
    out += "    ↳ Confidence: ";
    out += ptext::fixed(node->confidence * 100, 1);
    out += '%';
  }

  // The path holds only the nodes from the start down to this one, not all nodes drawn so far. A
  // node listed under two different parents is therefore drawn under both.
  path.push_back(node.get());
  for (const auto& child : get_children(*node)) {
    // A child that is also an ancestor can only come from a damaged map form; drawing it again
    // would never end.
    if (std::find(path.begin(), path.end(), child.get()) != path.end()) continue;
    out += '\n';
    out += print_subtree(child, indent + 1, show_status, path);
  }
  path.pop_back();
  return out;
}

std::string ResearchTree::repr() const {
  return "ResearchTree(nodes=" + std::to_string(nodes.size()) + ", max_depth=" + std::to_string(get_max_depth()) + ")";
}

}  // namespace velmora::sdk::structures
