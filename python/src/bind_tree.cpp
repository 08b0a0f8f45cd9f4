#include "common.h"
#include "record_kwargs.h"

#include "velmora/sdk/structures/context.h"
#include "velmora/sdk/structures/tree.h"

namespace velmora::python {

namespace st = velmora::sdk::structures;

void bind_tree(py::module_ top) {
  py::module_ t = submodule(top, "sdk.structures.tree");
  // A lazy walk: children are read only when the next node is asked for.
  py::class_<st::TreeWalk>(t, "TreeWalk")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", [](st::TreeWalk& self) {
        st::ResearchNodePtr node = self.next();
        if (!node) throw py::stop_iteration();
        return node;
      });
  py::class_<st::ResearchTree, std::shared_ptr<st::ResearchTree>>(t, "ResearchTree")
      .def(py::init<>())
      // Further node fields come as keywords, as ResearchNode takes them; content, node_type,
      // the parent and the depth are the tree's to set.
      .def(
          "create_node",
          [](st::ResearchTree& self, std::string content, st::NodeType node_type, const st::ResearchNodePtr& parent,
             const py::kwargs& kwargs) {
            st::ResearchNodeFields fields =
                record_from_kwargs<st::ResearchNode>("create_node", "content", py::str(""), kwargs);
            return self.create_node(std::move(content), node_type, parent, std::move(fields));
          },
          py::arg("content"), py::arg("node_type") = st::NodeType::QUESTION, py::arg("parent") = nullptr)
      .def("add_node", &st::ResearchTree::add_node, py::arg("node"))
      .def("get_node", &st::ResearchTree::get_node, py::arg("node_id"))
      .def("get_root", &st::ResearchTree::get_root)
      .def("get_parent", &st::ResearchTree::get_parent, py::arg("node"))
      .def("get_children", &st::ResearchTree::get_children, py::arg("node"))
      .def("get_siblings", &st::ResearchTree::get_siblings, py::arg("node"))
      .def("get_ancestors", &st::ResearchTree::get_ancestors, py::arg("node"))
      .def("get_descendants", &st::ResearchTree::get_descendants, py::arg("node"))
      .def("depth_first", &st::ResearchTree::depth_first, py::arg("start") = nullptr, py::keep_alive<0, 1>())
      .def("breadth_first", &st::ResearchTree::breadth_first, py::arg("start") = nullptr, py::keep_alive<0, 1>())
      .def(
          "__iter__", [](const st::ResearchTree& self) { return self.depth_first(); }, py::keep_alive<0, 1>())
      .def(
          "find_nodes",
          [](const st::ResearchTree& self, const py::function& predicate) {
            // The predicate sees the tree's own node, not a copy of it.
            return self.find_nodes(
                [&](const st::ResearchNode& node) { return py::cast<bool>(predicate(self.get_node(node.id))); });
          },
          py::arg("predicate"))
      .def("check_parent_resolution", &st::ResearchTree::check_parent_resolution, py::arg("node"))
      .def("get_blocked_nodes", &st::ResearchTree::get_blocked_nodes)
      .def("clear", &st::ResearchTree::clear)
      .def("get_nodes_by_type", &st::ResearchTree::get_nodes_by_type, py::arg("node_type"))
      .def("get_nodes_by_status", &st::ResearchTree::get_nodes_by_status, py::arg("status"))
      .def("get_open_nodes", &st::ResearchTree::get_open_nodes)
      .def("get_resolved_nodes", &st::ResearchTree::get_resolved_nodes)
      .def("get_leaf_nodes", &st::ResearchTree::get_leaf_nodes)
      .def("get_max_depth", &st::ResearchTree::get_max_depth)
      .def("get_all_findings", &st::ResearchTree::get_all_findings)
      .def("get_all_challenges", &st::ResearchTree::get_all_challenges)
      .def("get_all_hypotheses", &st::ResearchTree::get_all_hypotheses)
      .def("get_statistics", &st::ResearchTree::get_statistics)
      .def("to_dict", &st::ResearchTree::to_dict)
      .def_static("from_dict", &st::ResearchTree::from_dict, py::arg("data"))
      .def_readwrite("root_id", &st::ResearchTree::root_id)
      .def_readwrite("metadata", &st::ResearchTree::metadata)
      .def("print_tree", &st::ResearchTree::print_tree, py::arg("node") = nullptr, py::arg("indent") = 0,
           py::arg("show_status") = true)
      .def("__len__", &st::ResearchTree::size)
      .def("__contains__", &st::ResearchTree::contains)
      .def("__str__", &st::ResearchTree::str)
      .def("__repr__", &st::ResearchTree::repr);

  py::module_ c = submodule(top, "sdk.structures.context");
  py::class_<st::ResearchContext, std::shared_ptr<st::ResearchContext>>(c, "ResearchContext")
      .def(py::init<std::string>(), py::arg("global_goal"))
      .def_readwrite("global_goal", &st::ResearchContext::global_goal)
      .def_readwrite("iteration", &st::ResearchContext::iteration)
      .def_readwrite("tree", &st::ResearchContext::tree)
      .def_readwrite("current_node", &st::ResearchContext::current_node)
      .def_readwrite("findings_buffer", &st::ResearchContext::findings_buffer)
      .def_readwrite("challenges_buffer", &st::ResearchContext::challenges_buffer)
      .def_readwrite("hypotheses_buffer", &st::ResearchContext::hypotheses_buffer)
      .def_readwrite("quality_scores", &st::ResearchContext::quality_scores)
      .def_readwrite("resolutions", &st::ResearchContext::resolutions)
      .def("next_iteration", &st::ResearchContext::next_iteration)
      .def("add_finding", &st::ResearchContext::add_finding, py::arg("finding"))
      .def("add_challenge", &st::ResearchContext::add_challenge, py::arg("challenge"))
      .def("add_hypothesis", &st::ResearchContext::add_hypothesis, py::arg("hypothesis"))
      .def("add_quality_score", &st::ResearchContext::add_quality_score, py::arg("score"))
      .def("record_resolution", &st::ResearchContext::record_resolution, py::arg("challenge_id"), py::arg("resolution"))
      .def("get_resolution_rate", &st::ResearchContext::get_resolution_rate)
      .def("get_high_confidence_findings", &st::ResearchContext::get_high_confidence_findings)
      .def("get_open_challenges", &st::ResearchContext::get_open_challenges)
      .def("get_average_quality", &st::ResearchContext::get_average_quality);
}

}  // namespace velmora::python
