/*
 * Pins down how ResearchTree behaves, from linking nodes through walks, queries and statistics to
 * printed outlines and the JSON map form. Nodes are shared objects that refer to each other by id,
 * in parent_id and children, while the tree holds them by key in insertion order and remembers one
 * root_id. Most tests build a small tree, change nodes through the shared pointers and then look
 * at what the tree reports. The expectations therefore depend on creation order, and many compare
 * lists of content strings so that a mismatch prints readable names. Links that lead to no stored
 * node recur throughout, because the tree is expected to skip them rather than fail.
 */
#include "velmora/sdk/structures/tree.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace velmora::sdk::structures;

// Reduces nodes to their content in the order given, so one comparison checks both membership and
// order.
std::vector<std::string> contents(const std::vector<ResearchNodePtr>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n->content);
  return out;
}

// Takes the walk by value and runs it to its end, so a named walk has to be moved in and is spent
// afterwards.
std::vector<std::string> contents(TreeWalk walk) {
  std::vector<std::string> out;
  for (const auto& n : walk) out.push_back(n->content);
  return out;
}

using Names = std::vector<std::string>;

// R with children A and B; A with A1 and A2; B with B1.
struct SixNodeTree {
  // The tree has to stay the first member: members are initialised in declaration order, and each
  // node below calls create_node on it and needs its parent made already. The same order fixes the
  // node order as R, A, B, A1, A2, B1, which differs from the depth-first order.
  ResearchTree tree;
  ResearchNodePtr R = tree.create_node("R", NodeType::ROOT_QUESTION);
  ResearchNodePtr A = tree.create_node("A", NodeType::CHALLENGE, R);
  ResearchNodePtr B = tree.create_node("B", NodeType::CHALLENGE, R);
  ResearchNodePtr A1 = tree.create_node("A1", NodeType::SUB_CHALLENGE, A);
  ResearchNodePtr A2 = tree.create_node("A2", NodeType::SUB_CHALLENGE, A);
  ResearchNodePtr B1 = tree.create_node("B1", NodeType::FINDING, B);
};

// Makes a node that belongs to no tree. A parent_id given here is just text: nothing looks it up,
// and no parent's children list changes.
ResearchNodePtr loose_node(std::string content, std::optional<std::string> parent_id = std::nullopt) {
  return std::make_shared<ResearchNode>(ResearchNodeFields{.content = std::move(content), .parent_id = parent_id});
}

// ---------------------------------------------------------------------------------------------
// Structure and navigation

TEST(ResearchTree, NewTreesAreEmptyAndIndependent) {
  ResearchTree a;
  ResearchTree b;
  EXPECT_EQ(a.size(), 0u);
  EXPECT_FALSE(a.root_id);
  EXPECT_FALSE(a.get_root());
  EXPECT_FALSE(a.contains("anything"));
  // Changes a alone, so that the checks on b would catch metadata or nodes shared between trees.
  a.metadata["k"] = 1;
  a.create_node("x");
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.metadata, Json::object());
}

TEST(ResearchTree, CreateNodeLinksChildrenToParents) {
  ResearchTree tree;
  auto root = tree.create_node("goal", NodeType::ROOT_QUESTION);
  EXPECT_EQ(root->depth, 0);
  EXPECT_FALSE(root->parent_id);
  EXPECT_EQ(tree.get_root(), root);

  auto first = tree.create_node("first", NodeType::CHALLENGE, root);
  auto second = tree.create_node("second", NodeType::CHALLENGE, root, {.status = NodeStatus::IN_PROGRESS});
  EXPECT_EQ(first->depth, 1);
  EXPECT_EQ(first->parent_id, root->id);
  // The parent stores child ids, not pointers, and keeps them in creation order. get_children
  // below turns them back into the stored objects.
  EXPECT_EQ(root->children, (Names{first->id, second->id}));
  EXPECT_EQ(tree.get_children(*root), (std::vector<ResearchNodePtr>{first, second}));
  EXPECT_EQ(tree.get_parent(*first), root);
  EXPECT_EQ(second->status, NodeStatus::IN_PROGRESS);
  EXPECT_EQ(tree.get_node(first->id), first);  // the very object, not a copy
  first->status = NodeStatus::BLOCKED;
  EXPECT_EQ(tree.get_node(first->id)->status, NodeStatus::BLOCKED);

  // A second parentless node is stored at depth 0 but does not take over root_id, which stays with
  // the first one. The size of 4 counts root, first, second and this stray.
  auto stray = tree.create_node("second root");
  EXPECT_EQ(stray->depth, 0);
  EXPECT_EQ(tree.root_id, root->id);
  EXPECT_EQ(tree.get_root(), root);
  EXPECT_TRUE(tree.contains(stray->id));
  EXPECT_EQ(tree.size(), 4u);
}

TEST(ResearchTree, CreateNodeUnderAParentTheTreeDoesNotHold) {
  ResearchTree tree;
  auto outsider = std::make_shared<ResearchNode>(ResearchNodeFields{.content = "outside", .depth = 4});
  // Depth and links come from the parent object passed in, not from a lookup in the tree: 4 + 1
  // gives 5, and the outsider's children list is changed although the tree does not hold it.
  auto child = tree.create_node("child", NodeType::QUESTION, outsider);
  EXPECT_EQ(child->depth, 5);
  EXPECT_EQ(child->parent_id, outsider->id);
  EXPECT_EQ(outsider->children, Names{child->id});
  // Going up fails because the outsider's id is not stored, while going down works because the
  // child's id is. The child also has a parent id, so it does not become the root.
  EXPECT_FALSE(tree.get_parent(*child));
  EXPECT_EQ(tree.get_children(*outsider), std::vector<ResearchNodePtr>{child});
  EXPECT_FALSE(tree.root_id);
}

TEST(ResearchTree, CreateNodeRefusesFieldsItSetsItself) {
  struct Case {
    ResearchNodeFields fields;
    const char* field;
  };
  // Each case sets exactly one field that create_node derives from its own arguments, and pairs it
  // with the name the error must mention.
  for (auto& c : std::vector<Case>{{{.content = "again"}, "content"},
                                   {{.node_type = NodeType::FINDING}, "node_type"},
                                   {{.parent_id = "p"}, "parent_id"},
                                   {{.depth = 3}, "depth"}}) {
    ResearchTree tree;
    auto root = tree.create_node("root");
    try {
      tree.create_node("x", NodeType::QUESTION, root, c.fields);
      // Reached only if create_node accepted the field, so the streamed name tells which case
      // failed.
      ADD_FAILURE() << c.field;
    } catch (const ValueError& e) {
      // The name is looked for with its quotes, as in 'depth', so the bare word elsewhere in the
      // message would not pass.
      EXPECT_NE(std::string(e.what()).find(std::string("'") + c.field + "'"), std::string::npos) << e.what();
    }
    // The refusal must come before any change: the tree still holds just the root, and the root
    // has gained no child id.
    EXPECT_EQ(tree.size(), 1u);
    EXPECT_TRUE(root->children.empty());
  }
}

TEST(ResearchTree, AddNodeStoresWithoutLinking) {
  ResearchTree tree;
  // This is the first node in the tree, yet it does not become the root, because it names a
  // parent, even one that is not stored.
  tree.add_node(loose_node("orphan", "somewhere"));
  EXPECT_EQ(tree.size(), 1u);
  EXPECT_FALSE(tree.root_id);
  EXPECT_FALSE(tree.get_root());

  ResearchTree blank_parent;
  auto n = loose_node("blank", "");
  blank_parent.add_node(n);
  EXPECT_FALSE(blank_parent.root_id);  // an empty parent id is not "no parent"
  EXPECT_FALSE(blank_parent.get_parent(*n));

  ResearchTree linked;
  auto root = linked.create_node("root");
  auto kid = loose_node("kid", root->id);
  // add_node stores the node and leaves the parent's children alone. The upward lookup works at
  // once through parent_id, but the downward one stays empty until add_child records the id.
  linked.add_node(kid);
  EXPECT_EQ(linked.get_parent(*kid), root);
  EXPECT_TRUE(linked.get_children(*root).empty());
  root->add_child(kid->id);
  EXPECT_EQ(linked.get_children(*root), std::vector<ResearchNodePtr>{kid});
}

TEST(ResearchTree, AddNodeReplacesInPlace) {
  ResearchTree tree;
  auto a = tree.create_node("a");
  auto b = tree.create_node("b", NodeType::QUESTION, a);
  // Reusing the id of a makes add_node overwrite that entry instead of adding one, so the size
  // stays at 2.
  auto replacement = std::make_shared<ResearchNode>(ResearchNodeFields{.content = "a2", .id = a->id});
  tree.add_node(replacement);
  EXPECT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree.root_id, a->id);
  // The first entry is now the new object, so the replacement keeps the old position. Removing and
  // appending again would put b first and change each result given in node order.
  EXPECT_EQ(tree.nodes.begin()->second, replacement);
  EXPECT_EQ(tree.get_root(), replacement);
  (void)b;
}

TEST(ResearchTree, MissingIdentifiersAreSkippedNotErrors) {
  ResearchTree tree({.root_id = "nowhere"});
  EXPECT_FALSE(tree.get_root());
  auto n = tree.create_node("n");  // root_id is already set, so n does not become the root
  EXPECT_FALSE(tree.get_root());
  auto kid = tree.create_node("kid", NodeType::QUESTION, n);
  // The unknown id goes in front of the real one, so a lookup that stopped at the first miss would
  // return nothing instead of kid.
  n->children.insert(n->children.begin(), "missing");
  EXPECT_EQ(tree.get_children(*n), std::vector<ResearchNodePtr>{kid});
  EXPECT_FALSE(tree.get_node("missing"));
}

TEST(ResearchTree, ClearEmptiesButKeepsTimeAndMetadata) {
  SixNodeTree t;
  t.tree.metadata["run"] = 7;
  // A copy taken before clear, so that the later comparison can notice a new timestamp.
  auto created = t.tree.created_at;
  t.tree.clear();
  EXPECT_EQ(t.tree.size(), 0u);
  EXPECT_FALSE(t.tree.root_id);
  EXPECT_EQ(t.tree.created_at, created);
  EXPECT_EQ(t.tree.metadata["run"], 7);
  // Because clear also unsets root_id, the next parentless node becomes the root again.
  auto fresh = t.tree.create_node("new root");
  EXPECT_EQ(t.tree.get_root(), fresh);
}

// ---------------------------------------------------------------------------------------------
// Traversals and queries

TEST(ResearchTreeWalks, OrdersAndRelatives) {
  SixNodeTree t;
  auto& tree = t.tree;
  // Depth-first yields a parent before its children and finishes A's branch before B.
  // Breadth-first yields A and B before any grandchild.
  EXPECT_EQ(contents(tree.depth_first()), (Names{"R", "A", "A1", "A2", "B", "B1"}));
  EXPECT_EQ(contents(tree.breadth_first()), (Names{"R", "A", "B", "A1", "A2", "B1"}));
  Names iterated;
  // Iterating the tree itself gives the same sequence as depth_first from the root.
  for (const auto& n : tree) iterated.push_back(n->content);
  EXPECT_EQ(iterated, (Names{"R", "A", "A1", "A2", "B", "B1"}));
  EXPECT_EQ(contents(tree.depth_first(t.A)), (Names{"A", "A1", "A2"}));
  EXPECT_EQ(contents(tree.breadth_first(t.A)), (Names{"A", "A1", "A2"}));
  // Descendants leave out the starting node and come level by level, hence B before A1.
  EXPECT_EQ(contents(tree.get_descendants(*t.R)), (Names{"A", "B", "A1", "A2", "B1"}));
  EXPECT_EQ(contents(tree.get_descendants(*t.A)), (Names{"A1", "A2"}));
  // Ancestors run from the nearest parent up to the root.
  EXPECT_EQ(contents(tree.get_ancestors(*t.A2)), (Names{"A", "R"}));
  EXPECT_EQ(contents(tree.get_siblings(*t.A)), (Names{"B"}));
  EXPECT_TRUE(tree.get_siblings(*t.R).empty());
  EXPECT_EQ(contents(tree.get_leaf_nodes()), (Names{"A1", "A2", "B1"}));
  // Depth counts from 0 at the root, so three levels give 2.
  EXPECT_EQ(tree.get_max_depth(), 2);
}

TEST(ResearchTreeWalks, EmptyAndRootlessTrees) {
  ResearchTree empty;
  EXPECT_TRUE(contents(empty.depth_first()).empty());
  EXPECT_TRUE(contents(empty.breadth_first()).empty());
  // Two equal iterators on an empty tree let a range-for end without reading a node.
  EXPECT_TRUE(empty.begin() == empty.end());
  EXPECT_EQ(empty.get_max_depth(), 0);
  EXPECT_TRUE(empty.get_leaf_nodes().empty());

  SixNodeTree t;
  auto extra = t.tree.create_node("second parentless");
  // Leaves are gathered from all stored nodes, so the second parentless node appears here although
  // no walk from the root reaches it.
  EXPECT_EQ(contents(t.tree.get_leaf_nodes()), (Names{"A1", "A2", "B1", "second parentless"}));
  EXPECT_EQ(contents(t.tree.depth_first()).size(), 6u);  // the walk starts at the first root
  // With a root_id that matches no node, the walk has nowhere to start, while find_nodes still
  // visits all seven because it does not follow links.
  t.tree.root_id = "";
  EXPECT_TRUE(contents(t.tree.depth_first()).empty());
  EXPECT_EQ(t.tree.find_nodes([](const ResearchNode&) { return true; }).size(), 7u);
  (void)extra;
}

TEST(ResearchTreeWalks, StartOutsideTheTreeAndDanglingLinks) {
  SixNodeTree t;
  // X is not stored in the tree. The walk yields the object it was handed, then resolves its child
  // ids in the tree, finding B and passing over the missing one.
  auto outside = std::make_shared<ResearchNode>(ResearchNodeFields{.content = "X", .children = {t.B->id, "missing"}});
  EXPECT_EQ(contents(t.tree.depth_first(outside)), (Names{"X", "B", "B1"}));

  // Hanging D under B1 also stops B1 from being a leaf, which is why the leaf list below ends at
  // A2.
  auto dangling = t.tree.create_node("D", NodeType::QUESTION, t.B1);
  dangling->children = {"gone"};
  EXPECT_EQ(contents(t.tree.depth_first(dangling)), (Names{"D"}));
  EXPECT_EQ(contents(t.tree.get_leaf_nodes()), (Names{"A1", "A2"}));  // D names a child, so it is no leaf

  // With this link broken, the climb from the new node yields A2 and then stops. A2 has no
  // siblings either, since they are found through the parent, although A still lists it.
  t.A2->parent_id = "gone";
  auto below = t.tree.create_node("below A2", NodeType::QUESTION, t.A2);
  EXPECT_EQ(contents(t.tree.get_ancestors(*below)), (Names{"A2"}));
  EXPECT_TRUE(t.tree.get_siblings(*t.A2).empty());
}

TEST(ResearchTreeWalks, WalksReadChildrenOnlyWhenTheNextNodeIsAsked) {
  for (auto order : {TreeWalk::Order::depth_first, TreeWalk::Order::breadth_first}) {
    SixNodeTree t;
    // A null start means the walk begins at the tree's root.
    TreeWalk walk(t.tree, order, nullptr);
    std::vector<std::string> seen;
    ResearchNodePtr n;
    while ((n = walk.next())) {
      seen.push_back(n->content);
      // The walk has returned A1 but not yet read its children, so the new node is still seen:
      // right after A1 in depth-first order, and after B1 in breadth-first order, behind the nodes
      // already queued.
      if (n == t.A1) t.tree.create_node("new under A1", NodeType::QUESTION, t.A1);  // not read yet
      // R's children were read when the node after R was asked for, so this addition shows up in
      // neither order.
      if (n == t.B1) t.tree.create_node("late under R", NodeType::QUESTION, t.R);   // R already read
    }
    if (order == TreeWalk::Order::depth_first) {
      EXPECT_EQ(seen, (Names{"R", "A", "A1", "new under A1", "A2", "B", "B1"}));
    } else {
      EXPECT_EQ(seen, (Names{"R", "A", "B", "A1", "A2", "B1", "new under A1"}));
    }
    EXPECT_FALSE(walk.next());  // finished stays finished
  }
}

TEST(ResearchTreeWalks, AWalkMadeBeforeTheRootStartsFromIt) {
  ResearchTree tree;
  // The tree is still empty here. The walk looks up the root when its first node is asked for, not
  // when it is made, so it finds the one created below.
  auto walk = tree.depth_first();
  auto root = tree.create_node("late root");
  tree.create_node("kid", NodeType::QUESTION, root);
  EXPECT_EQ(contents(std::move(walk)), (Names{"late root", "kid"}));
}

TEST(ResearchTreeWalks, StoppingEarlyLeavesTheRestUnread) {
  SixNodeTree t;
  int visited = 0;
  // Breadth-first yields R and then A, so breaking at A leaves the count at 2.
  for (const auto& n : t.tree.breadth_first()) {
    ++visited;
    if (n == t.A) break;
  }
  EXPECT_EQ(visited, 2);
}

TEST(ResearchTreeQueries, FiltersGoInNodeOrder) {
  SixNodeTree t;
  t.A->status = NodeStatus::IN_PROGRESS;
  t.A1->status = NodeStatus::RESOLVED;
  t.A2->status = NodeStatus::PARTIALLY_RESOLVED;
  t.B->status = NodeStatus::BLOCKED;
  t.B1->status = NodeStatus::VALIDATED;
  // These two come after the fixture's six, so node order is now R, A, B, A1, A2, B1, P, deep.
  auto paused = t.tree.create_node("P", NodeType::CHALLENGE, t.R, {.status = NodeStatus::PAUSED});
  auto deep = t.tree.create_node("deep", NodeType::QUESTION, t.B1, {.status = NodeStatus::NEEDS_DECOMPOSITION});
  // Set by hand to differ from the links, which put this node at depth 3. get_max_depth reports 7,
  // so it reads the stored field and does not measure the tree.
  deep->depth = 7;

  // Open covers both OPEN and IN_PROGRESS. PAUSED and NEEDS_DECOMPOSITION do not count as open.
  EXPECT_EQ(contents(t.tree.get_open_nodes()), (Names{"R", "A"}));
  // Only RESOLVED counts: A2 is partially resolved and B1 is validated, and both are left out.
  EXPECT_EQ(contents(t.tree.get_resolved_nodes()), (Names{"A1"}));
  EXPECT_EQ(contents(t.tree.get_blocked_nodes()), (Names{"B"}));
  EXPECT_EQ(contents(t.tree.get_nodes_by_status(NodeStatus::PAUSED)), (Names{"P"}));
  EXPECT_EQ(contents(t.tree.get_nodes_by_type(NodeType::CHALLENGE)), (Names{"A", "B", "P"}));
  EXPECT_EQ(contents(t.tree.get_nodes_by_type(NodeType::SUB_CHALLENGE)), (Names{"A1", "A2"}));
  EXPECT_EQ(t.tree.get_max_depth(), 7);

  // The predicate rejects everything and counts its calls, showing one call for each of the 8
  // nodes.
  int calls = 0;
  EXPECT_TRUE(t.tree
                  .find_nodes([&](const ResearchNode&) {
                    ++calls;
                    return false;
                  })
                  .empty());
  EXPECT_EQ(calls, 8);
  EXPECT_EQ(contents(t.tree.find_nodes([](const ResearchNode& n) { return n.content.size() == 2; })),
            (Names{"A1", "A2", "B1"}));
  // An exception thrown by the predicate must reach the caller rather than be taken as no match.
  EXPECT_THROW(t.tree.find_nodes([](const ResearchNode&) -> bool { throw std::runtime_error("test failed"); }),
               std::runtime_error);
  (void)paused;
}

// ---------------------------------------------------------------------------------------------
// Aggregates and statistics

TEST(ResearchTreeAggregates, FindingsByConfidenceStable) {
  SixNodeTree t;
  auto early = std::make_shared<Finding>(FindingFields{.statement = "early", .confidence = 0.6});
  auto later = std::make_shared<Finding>(FindingFields{.statement = "later", .confidence = 0.6});
  auto best = std::make_shared<Finding>(FindingFields{.statement = "best", .confidence = 0.9});
  // Gathering in node order meets early on A, early again on A2, then later and best on B1.
  // Sorting by falling confidence moves best to the front, and the three at 0.6 must keep their
  // gathered order, which needs a stable sort.
  t.A->add_finding(early);
  t.B1->add_finding(later);
  t.B1->add_finding(best);
  t.A2->add_finding(early);  // held twice, gathered twice
  auto all = t.tree.get_all_findings();
  std::vector<std::string> statements;
  for (const auto& f : all) statements.push_back(f->statement);
  EXPECT_EQ(statements, (Names{"best", "early", "early", "later"}));
  EXPECT_EQ(all[0], best);
}

TEST(ResearchTreeAggregates, StatisticsOfAnEmptyTree) {
  // Comparing the dumped text fixes the key order as well as the values. With no challenges the
  // resolution rate is 1.0, so the division by a zero total has to be avoided.
  EXPECT_EQ(ResearchTree().get_statistics().dump(),
            R"({"total_nodes":0,"max_depth":0,"nodes_by_status":{"open":0,"in_progress":0,"resolved":0,"blocked":0},)"
            R"("nodes_by_type":{"root_question":0,"challenge":0,"sub_challenge":0,"hypothesis":0,"finding":0,)"
            R"("discovery":0,"solution":0,"dead_end":0,"evidence":0,"question":0},"total_findings":0,)"
            R"("total_challenges":0,"resolved_challenges":0,"challenge_resolution_rate":1.0,"total_hypotheses":0,)"
            R"("leaf_nodes":0})");
}

TEST(ResearchTreeAggregates, StatisticsCountEachThing) {
  SixNodeTree t;
  t.A->status = NodeStatus::IN_PROGRESS;
  t.A1->status = NodeStatus::RESOLVED;
  // PAUSED has no counter among the four statuses reported, so the status counts below add up to 5
  // for 6 nodes.
  t.A2->status = NodeStatus::PAUSED;
  t.B1->status = NodeStatus::BLOCKED;
  // Three challenges go on A and one more on B, making 4. PARTIALLY_RESOLVED does not count as
  // resolved, so the rate is 1 / 4 = 0.25.
  for (NodeStatus s : {NodeStatus::RESOLVED, NodeStatus::PARTIALLY_RESOLVED, NodeStatus::OPEN}) {
    t.A->add_challenge(std::make_shared<Challenge>(ChallengeFields{.statement = "c", .status = s}));
  }
  t.B->add_challenge(std::make_shared<Challenge>("open one"));
  t.B->add_hypothesis(std::make_shared<Hypothesis>("h"));
  t.R->add_finding(std::make_shared<Finding>("f"));

  Json s = t.tree.get_statistics();
  EXPECT_EQ(s["total_nodes"], 6);
  EXPECT_EQ(s["max_depth"], 2);
  EXPECT_EQ(s["nodes_by_status"].dump(), R"({"open":2,"in_progress":1,"resolved":1,"blocked":1})");
  // Counts nodes of the challenge type, here A and B. total_challenges below counts the Challenge
  // objects attached to nodes, so the two numbers are independent.
  EXPECT_EQ(s["nodes_by_type"]["challenge"], 2);
  EXPECT_EQ(s["nodes_by_type"]["sub_challenge"], 2);
  EXPECT_EQ(s["nodes_by_type"]["question"], 0);
  EXPECT_EQ(s["total_findings"], 1);
  EXPECT_EQ(s["total_challenges"], 4);
  EXPECT_EQ(s["resolved_challenges"], 1);
  EXPECT_EQ(s["challenge_resolution_rate"], 0.25);
  EXPECT_EQ(s["total_hypotheses"], 1);
  EXPECT_EQ(s["leaf_nodes"], 3);

  ResearchTree dead_ends;
  dead_ends.create_node("d", NodeType::DEAD_END, nullptr, {.status = NodeStatus::PAUSED});
  Json d = dead_ends.get_statistics();
  // All ten node types are listed even when their count is zero, unlike the statuses, where a
  // paused node leaves no trace.
  EXPECT_EQ(d["nodes_by_type"].size(), 10u);
  EXPECT_EQ(d["nodes_by_type"]["dead_end"], 1);
  EXPECT_EQ(d["nodes_by_status"].dump(), R"({"open":0,"in_progress":0,"resolved":0,"blocked":0})");
}

TEST(ResearchTreeAggregates, ResolutionClimbsWhileAllChildrenAreResolved) {
  {
    SixNodeTree t;
    // R has no parent to resolve, so the answer is false.
    EXPECT_FALSE(t.tree.check_parent_resolution(*t.R));
    t.A1->resolve();
    // VALIDATED is not enough: A stays open until A2 is resolved as well.
    t.A2->status = NodeStatus::VALIDATED;
    EXPECT_FALSE(t.tree.check_parent_resolution(*t.A1));
    EXPECT_EQ(t.A->status, NodeStatus::OPEN);
    t.A2->resolve();
    // True means that the direct parent was resolved. The climb goes on to R but stops there,
    // because its other child B is open, and that does not change the result.
    EXPECT_TRUE(t.tree.check_parent_resolution(*t.A1));
    EXPECT_TRUE(t.A->is_resolved());
    EXPECT_FALSE(t.R->is_resolved());  // B is still open
  }
  {
    ResearchTree tree;
    auto top = tree.create_node("top");
    auto mid = tree.create_node("mid", NodeType::QUESTION, top);
    auto leaf = tree.create_node("leaf", NodeType::QUESTION, mid);
    leaf->resolve();
    // One call climbs two levels: leaf completes mid, and mid, now resolved, completes top.
    EXPECT_TRUE(tree.check_parent_resolution(*leaf));
    EXPECT_TRUE(mid->is_resolved());
    EXPECT_TRUE(top->is_resolved());  // mid is the only child of top

    // Copied before the second call, which overwrites the timestamp. The check below allows
    // equality because both calls may fall on the same clock tick.
    auto first = *mid->resolved_at;
    EXPECT_TRUE(tree.check_parent_resolution(*leaf));  // resolved again, stamped anew
    EXPECT_GE(*mid->resolved_at, first);
  }
  {
    ResearchTree tree;
    auto parent = tree.create_node("p");
    // The one id the parent lists has no node behind it, and the kid added below is not in the
    // list. No resolved child can be found, and an empty set of children must not count as all
    // resolved.
    parent->children = {"ghost"};
    auto kid = loose_node("k", parent->id);
    tree.add_node(kid);
    EXPECT_FALSE(tree.check_parent_resolution(*kid));
    auto orphan = loose_node("o", "nowhere");
    EXPECT_FALSE(tree.check_parent_resolution(*orphan));
  }
}

// ---------------------------------------------------------------------------------------------
// Serialisation and display

TEST(ResearchTreeDisplay, OutlineWithIconsAndIndentation) {
  ResearchTree tree;
  auto root = tree.create_node("Why is the sky blue?", NodeType::ROOT_QUESTION);
  auto a = tree.create_node("Scattering", NodeType::CHALLENGE, root, {.status = NodeStatus::IN_PROGRESS});
  auto a1 = tree.create_node("Rayleigh", NodeType::FINDING, a, {.status = NodeStatus::RESOLVED, .confidence = 0.853});
  auto b = tree.create_node("Open point", NodeType::QUESTION, root, {.status = NodeStatus::PAUSED});
  // Each line is two spaces per level, the status icon, the type icon and the content. PAUSED
  // falls back to a question mark, and the QUESTION type has no icon, which leaves two spaces in a
  // row. The confidence line sits four spaces deeper than its node: 4 + 4 = 8 for Rayleigh.
  EXPECT_EQ(tree.print_tree(),
            "○ 🎯 Why is the sky blue?\n"
            "  ⟳ ⚡ Scattering\n"
            "    ✓ 📊 Rayleigh\n"
            "        ↳ Confidence: 85.3%\n"
            "  ?  Open point");
  EXPECT_EQ(tree.str(), tree.print_tree());
  // Starting at a subtree resets the indentation to the level passed in. Switching the status icon
  // off keeps the space that followed it, so lines begin with one extra blank.
  EXPECT_EQ(tree.print_tree(a, 0, false), " ⚡ Scattering\n   📊 Rayleigh\n      ↳ Confidence: 85.3%");
  // The length is in bytes: a space, four for the emoji, another space and the W make 7.
  EXPECT_EQ(tree.print_tree(nullptr, 0, false).substr(0, 7), " 🎯 W");
  EXPECT_EQ(tree.repr(), "ResearchTree(nodes=4, max_depth=2)");
  (void)a1;
  (void)b;
}

TEST(ResearchTreeDisplay, IconsConfidenceLinesAndCuts) {
  struct Case {
    NodeStatus status;
    NodeType type;
    double confidence;
    std::string expected;
  };
  std::string sixty(60, 'x');
  // In these cases the confidence line appears for resolved nodes with a confidence above zero.
  // The test is on the value and not on its rounded text, so 0.0001 still prints as 0.0%, while
  // the validated node at 0.9 gets no line.
  for (const auto& c : std::vector<Case>{
           {NodeStatus::RESOLVED, NodeType::SOLUTION, 0.0, "✓ 🔧 c"},
           {NodeStatus::RESOLVED, NodeType::DISCOVERY, 0.05, "✓ 🔬 c\n    ↳ Confidence: 5.0%"},
           {NodeStatus::RESOLVED, NodeType::HYPOTHESIS, 0.0001, "✓ 💡 c\n    ↳ Confidence: 0.0%"},
           {NodeStatus::RESOLVED, NodeType::EVIDENCE, 1.0, "✓  c\n    ↳ Confidence: 100.0%"},
           {NodeStatus::VALIDATED, NodeType::SUB_CHALLENGE, 0.9, "? └→ c"},
           {NodeStatus::ABANDONED, NodeType::DEAD_END, 0.0, "⨯  c"},
           {NodeStatus::BLOCKED, NodeType::QUESTION, 0.0, "✗  c"},
           {NodeStatus::PARTIALLY_RESOLVED, NodeType::QUESTION, 0.0, "◐  c"},
       }) {
    ResearchTree tree;
    tree.create_node("c", c.type, nullptr, {.status = c.status, .confidence = c.confidence});
    EXPECT_EQ(tree.print_tree(), c.expected);
  }

  std::string exact;
  // Each é takes two bytes in UTF-8, so this is 60 characters in 120 bytes. It prints whole, which
  // shows that the limit counts characters; one more character cuts the text back to 60 and adds
  // three dots.
  for (int i = 0; i < 60; ++i) exact += "é";
  ResearchTree tree;
  auto root = tree.create_node(exact);
  EXPECT_EQ(tree.print_tree(), "○  " + exact);
  root->content = exact + "ü";
  EXPECT_EQ(tree.print_tree(), "○  " + exact + "...");
  // A starting level of 2 gives four spaces before the first icon.
  EXPECT_EQ(tree.print_tree(nullptr, 2).substr(0, 4), "    ");
}

TEST(ResearchTreeDisplay, EmptyOrRootlessTreesSaySo) {
  ResearchTree empty;
  EXPECT_EQ(empty.print_tree(), "(empty tree)");
  EXPECT_EQ(empty.repr(), "ResearchTree(nodes=0, max_depth=0)");
  ResearchTree rootless({.root_id = "missing"});
  // root_id is already set, so this node does not become the root. The tree then prints as empty
  // although it holds one node.
  rootless.create_node("there");
  EXPECT_EQ(rootless.print_tree(), "(empty tree)");
}

TEST(ResearchTreeMapForm, EmptyTree) {
  ResearchTree tree;
  Json d = tree.to_dict();
  EXPECT_EQ(d.size(), 5u);
  EXPECT_TRUE(d["root_id"].is_null());
  EXPECT_EQ(d["nodes"], Json::object());
  EXPECT_EQ(d["created_at"], iso_text(tree.created_at));
  EXPECT_EQ(d["statistics"], tree.get_statistics());
  // The keys are collected in the order they were written, so this also needs a Json type that
  // keeps insertion order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (Names{"root_id", "nodes", "created_at", "metadata", "statistics"}));

  // An empty object is valid input: each missing key falls back to the state of a new tree.
  ResearchTree rebuilt = ResearchTree::from_dict(Json::object());
  EXPECT_EQ(rebuilt.size(), 0u);
  EXPECT_FALSE(rebuilt.root_id);
  EXPECT_EQ(rebuilt.metadata, Json::object());
}

TEST(ResearchTreeMapForm, RebuildUsesTheMapKeysAndChecksNothingElse) {
  // The first node's map key r differs from its own id on purpose. Lookups go by the map key, so
  // root_id r finds it, and the rebuilt node keeps the id it was given.
  Json data = {{"root_id", "r"},
               {"nodes",
                {{"r", {{"id", "other"}, {"content", "root"}, {"children", {"k"}}}},
                 {"k", {{"id", "k"}, {"content", "kid"}, {"parent_id", "r"}, {"depth", 1}}}}}};
  ResearchTree tree = ResearchTree::from_dict(data);
  EXPECT_EQ(tree.get_root()->content, "root");
  EXPECT_EQ(tree.get_root()->id, "other");
  EXPECT_EQ(contents(tree.depth_first()), (Names{"root", "kid"}));

  // The nodes entry must be an object, so an array is a TypeError, whereas an unknown status name
  // is a ValueError.
  EXPECT_THROW(ResearchTree::from_dict({{"nodes", Json::array()}}), TypeError);
  EXPECT_THROW(ResearchTree::from_dict({{"nodes", {{"a", {{"status", "nope"}}}}}}), ValueError);
}

TEST(ResearchTreeMapForm, DamagedLinksDoNotHangOrCrash) {
  // Two nodes that name each other as parent and child, as a hand-edited map form could.
  Json data = {
      {"root_id", "a"},
      {"nodes",
       {{"a", {{"id", "a"}, {"content", "A"}, {"parent_id", "b"}, {"children", {"b"}}, {"status", "resolved"}}},
        {"b", {{"id", "b"}, {"content", "B"}, {"parent_id", "a"}, {"children", {"a"}}, {"status", "resolved"}}}}}};
  ResearchTree tree = ResearchTree::from_dict(data);
  auto a = tree.get_node("a");
  // The outline goes down to B and must not print A again, though B lists it as a child.
  EXPECT_EQ(tree.print_tree(), "✓  A\n  ✓  B");
  // Both directions leave out the starting node even though the loop leads back to it.
  EXPECT_EQ(contents(tree.get_descendants(*a)), (Names{"B"}));
  EXPECT_EQ(contents(tree.get_ancestors(*a)), (Names{"B"}));
  // Every link upward finds a resolved parent here, so the climb can end only by noticing a node
  // it has already handled.
  EXPECT_TRUE(tree.check_parent_resolution(*a));
}

TEST(ResearchTreeMapForm, AFewHundredNodesComeBackIdentical) {
  ResearchTree tree;
  tree.metadata = {{"run", "r-1"}, {"tags", {"a", "b"}}};
  auto root = tree.create_node("Root goal ☀", NodeType::ROOT_QUESTION);
  std::vector<ResearchNodePtr> level{root};
  // Counts the root, so the loops stop at exactly 300 nodes: 1 + 4 + 16 + 64 = 85 after three
  // rounds, and the fourth adds the remaining 215.
  int made = 1;
  for (int depth = 0; depth < 4 && made < 300; ++depth) {
    std::vector<ResearchNodePtr> next;
    for (const auto& parent : level) {
      for (int k = 0; k < 4 && made < 300; ++k, ++made) {
        // Taking the running number modulo the list size cycles through all the types, and the
        // status below cycles in the same way, so the round trip meets each of them.
        auto type = ALL_NODE_TYPES[static_cast<std::size_t>(made) % ALL_NODE_TYPES.size()];
        auto node = tree.create_node(
            "node " + std::to_string(made), type, parent,
            {.status = ALL_NODE_STATUSES[static_cast<std::size_t>(made) % 10], .priority = made / 300.0});
        // The different divisors 3, 5, 7 and 11 give the nodes varying mixtures of attachments;
        // number 15, for example, gets a finding and a challenge.
        if (made % 3 == 0)
          node->add_finding(std::make_shared<Finding>(FindingFields{.statement = "f", .confidence = made / 400.0}));
        if (made % 5 == 0) {
          auto c = std::make_shared<Challenge>("c" + std::to_string(made));
          Json attempt = {{"confidence", 0.8}};
          c->add_resolution_attempt(attempt);
          node->add_challenge(c);
        }
        if (made % 7 == 0) node->add_hypothesis(std::make_shared<Hypothesis>("h"));
        // Comes after the status was chosen from the cycle and replaces it with resolved, adding a
        // resolution value to the data that must survive.
        if (made % 11 == 0) node->resolve(Json{{"n", made}});
        next.push_back(node);
      }
    }
    // The nodes just made become the parents of the next round.
    level = std::move(next);
  }
  ASSERT_GE(tree.size(), 300u);

  Json first = tree.to_dict();
  ResearchTree rebuilt = ResearchTree::from_dict(first);
  // Comparing dumped text also catches changes in key order, node order and number formatting. The
  // checks below confirm equality of the trees themselves and of their outlines.
  EXPECT_EQ(rebuilt.to_dict().dump(), first.dump());
  EXPECT_EQ(rebuilt, tree);
  EXPECT_EQ(rebuilt.print_tree(), tree.print_tree());
}

}  // namespace
