/*
 * Exposes the research records (findings, challenges, hypotheses, resolutions, syntheses and the
 * nodes that hold them) to Python as sdk.structures.nodes. Each record is a pybind11 class over a
 * C++ object held by shared_ptr, so Python and C++ can share one instance. Plain fields are bound
 * directly, while times pass through the two property helpers as text and the status and type
 * values get real Python enum classes from make_text_enum. Most constructors take one required
 * value and hand the other keywords to record_from_kwargs.
 */
#include "common.h"

#include <set>

#include "record_kwargs.h"
#include "velmora/sdk/structures/nodes.h"

namespace velmora::python {

namespace st = velmora::sdk::structures;

namespace {

using st::Timestamp;

// Record times read and write as their local ISO-8601 text.
template <class C, class Base>
void time_property(C& cls, const char* name, Timestamp Base::*member) {
  using Owner = typename C::type;
  // The member pointer belongs to Base, the struct that declares the field, while the property
  // works on Owner, the bound class derived from it. Both are deduced, so a call needs only the
  // class object, the name and a pointer such as &FindingFields::created_at. The setter parses
  // before it assigns, so text that makes the parser throw leaves the old time in place.
  cls.def_property(
      name, [member](const Owner& self) { return st::iso_text(self.*member); },
      [member](Owner& self, const std::string& text) { self.*member = st::parse_iso_text(text); });
}

template <class C, class Base>
void optional_time_property(C& cls, const char* name, std::optional<Timestamp> Base::*member) {
  using Owner = typename C::type;
  // Same scheme as time_property, with None standing for a time that is not set, in both
  // directions.
  cls.def_property(
      name,
      [member](const Owner& self) -> std::optional<std::string> {
        // The check has to come first, because dereferencing an empty optional is undefined
        // behaviour.
        if (!(self.*member)) return std::nullopt;
        return st::iso_text(*(self.*member));
      },
      [member](Owner& self, const std::optional<std::string>& text) {
        // Assigning None in Python arrives as an empty optional and clears the stored time, while
        // a string is parsed and replaces it.
        if (text)
          self.*member = st::parse_iso_text(*text);
        else
          self.*member = std::nullopt;
      });
}

// An enum.Enum class in `m` whose members are the upper-case names of the stored values; it keeps
// from_value(text) as a static lookup beside the Enum's own Cls(text).
template <class E, class All>
void make_text_enum(py::module_& m, const All& members) {
  // Collects (NAME, text) pairs for Python's functional Enum call. A stored text "open" would give
  // the pair ("OPEN", "open"), so the member is reached as Cls.OPEN and its value stays the stored
  // text. Two texts that differ only in case would give the same name twice, which Enum refuses
  // with a TypeError. The order of members becomes the iteration order of the class.
  py::list pairs;
  for (E e : members) {
    std::string text(st::value(e));
    std::string upper;
    // toupper is defined only for values that fit an unsigned char (and EOF), so a plain char,
    // which may be negative, is cast before the call and back after it.
    for (char c : text) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    pairs.append(py::make_tuple(upper, text));
  }
  const char* name = TextEnum<E>::name;
  // The module name is passed because the functional form of Enum otherwise works it out from the
  // calling frame, which is not this extension module. Pickling members depends on it being right,
  // since pickle finds the class again by module and name.
  py::object cls = py::module_::import("enum").attr("Enum")(name, pairs, py::arg("module") = m.attr("__name__"));
  // Set once the class exists, so Enum does not take the function for a member. The staticmethod
  // wrapper keeps it from receiving an instance as its first argument, whether it is called on the
  // class or on a member.
  cls.attr("from_value") =
      py::module_::import("builtins")
          .attr("staticmethod")(
              py::cpp_function([](const std::string& text) { return TextEnum<E>::from_value(text); }, py::arg("text")));
  // The module attribute must be set before the next line, because release leaves cls empty. The
  // module takes a reference of its own, and the one given up by release is the one that
  // text_enum_class keeps.
  m.attr(name) = cls;
  text_enum_class<E>() = cls.release();  // kept for the life of the process, as the module is
}

}  // namespace

void bind_nodes(py::module_ top) {
  py::module_ m = submodule(top, "sdk.structures.nodes");
  // Turns st::TypeError into Python's built-in TypeError, with the same message. Any other
  // exception leaves this function through the rethrow uncaught, and pybind11 then offers it to
  // the next registered translator, so this one need not know about the others.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const st::TypeError& e) {
      PyErr_SetString(PyExc_TypeError, e.what());
    }
  });

  // The member lists come from the C++ side, so a value added to one of these arrays appears in
  // the Python enum without a change here.
  make_text_enum<st::NodeType>(m, st::ALL_NODE_TYPES);
  make_text_enum<st::NodeStatus>(m, st::ALL_NODE_STATUSES);

  m.def("generate_id", &st::generate_id, py::arg("content"), py::arg("prefix") = "");

  // The shared_ptr holder matters beyond lifetime: a function that takes a FindingPtr, such as
  // ResearchNode.add_finding below, can receive the very object Python holds instead of a copy.
  // The variable is named because time_property needs the class object after the chain of
  // definitions.
  py::class_<st::Finding, std::shared_ptr<st::Finding>> finding(m, "Finding");
  // The statement is required and may be given by position, and every other field comes as a
  // keyword. Defining __eq__ without __hash__ makes pybind11 set __hash__ to None, here and in the
  // other record classes, so records compare by content but cannot be dict keys or set members.
  finding
      .def(py::init([](py::object statement, const py::kwargs& kwargs) {
             return record_from_kwargs<st::Finding>("Finding", "statement", statement, kwargs);
           }),
           py::arg("statement"))
      .def_readwrite("statement", &st::Finding::statement)
      .def_readwrite("confidence", &st::Finding::confidence)
      .def_readwrite("explanation", &st::Finding::explanation)
      .def_readwrite("reasoning", &st::Finding::reasoning)
      .def_readwrite("tags", &st::Finding::tags)
      .def_readwrite("evidence", &st::Finding::evidence)
      .def_readwrite("source_context", &st::Finding::source_context)
      .def_readwrite("category", &st::Finding::category)
      .def_readwrite("source", &st::Finding::source)
      .def_readwrite("sources", &st::Finding::sources)
      .def_readwrite("parent_id", &st::Finding::parent_id)
      .def_readwrite("parent_type", &st::Finding::parent_type)
      .def_readwrite("id", &st::Finding::id)
      .def_readwrite("metadata", &st::Finding::metadata)
      .def("to_dict", &st::Finding::to_dict)
      .def_static("from_dict", &st::Finding::from_dict, py::arg("data"))
      .def("__eq__", [](const st::Finding& a, const st::Finding& b) { return a == b; })
      .def("__str__", &st::Finding::str)
      .def("__repr__", &st::Finding::repr);
  // Bound through the helper rather than def_readwrite, so that Python sees text and not the C++
  // Timestamp type.
  time_property(finding, "created_at", &st::FindingFields::created_at);

  py::class_<st::Challenge, std::shared_ptr<st::Challenge>> challenge(m, "Challenge");
  // Built like Finding, but the two methods that take a dict are wrapped in lambdas, since the C++
  // side works on a Json copy and the caller's dict has to be brought up to date by hand.
  challenge
      .def(py::init([](py::object statement, const py::kwargs& kwargs) {
             return record_from_kwargs<st::Challenge>("Challenge", "statement", statement, kwargs);
           }),
           py::arg("statement"))
      .def_readwrite("statement", &st::Challenge::statement)
      .def_readwrite("challenge_type", &st::Challenge::challenge_type)
      .def_readwrite("priority", &st::Challenge::priority)
      .def_readwrite("parent_context", &st::Challenge::parent_context)
      .def_readwrite("parent_id", &st::Challenge::parent_id)
      .def_readwrite("parent_type", &st::Challenge::parent_type)
      .def_readwrite("depth", &st::Challenge::depth)
      .def_readwrite("status", &st::Challenge::status)
      .def_readwrite("id", &st::Challenge::id)
      .def_readwrite("sub_challenges", &st::Challenge::sub_challenges)
      .def_readwrite("resolution_attempts", &st::Challenge::resolution_attempts)
      .def_readwrite("synthesis_history", &st::Challenge::synthesis_history)
      .def_readwrite("latest_synthesis", &st::Challenge::latest_synthesis)
      .def_readwrite("metadata", &st::Challenge::metadata)
      // The caller's dict gets its "timestamp" as the attempt is recorded.
      .def(
          "add_resolution_attempt",
          [](st::Challenge& self, py::dict attempt) {
            // A converted copy, so nothing the C++ method does to it reaches the caller's dict by
            // itself. Only the "timestamp" entry is carried back below; any other change to the
            // copy is dropped.
            Json data = from_python(attempt);
            try {
              self.add_resolution_attempt(data);
            } catch (...) {
              // The dict is updated even when recording fails, and the original exception then
              // goes on to the caller. The lookup has a null fallback, so if the failure came
              // before a timestamp was written and the caller gave none, the entry becomes None.
              attempt["timestamp"] = to_python(data.value("timestamp", Json()));
              throw;
            }
            // Reached only when the attempt was recorded without an exception; it overwrites a
            // "timestamp" the caller may have supplied with the one now in the copy.
            attempt["timestamp"] = to_python(data["timestamp"]);
          },
          py::arg("attempt"))
      .def("is_resolved", &st::Challenge::is_resolved)
      .def(
          "add_synthesis",
          [](st::Challenge& self, py::dict synthesis) {
            Json data = from_python(synthesis);
            // Works on a copy as add_resolution_attempt does, but without a handler: if this call
            // throws, the next line is skipped and the caller's dict stays as it was.
            self.add_synthesis(data);
            synthesis["timestamp"] = to_python(data["timestamp"]);
          },
          py::arg("synthesis_dict"))
      .def("get_synthesis_recommendation", &st::Challenge::get_synthesis_recommendation)
      .def("to_dict", &st::Challenge::to_dict)
      .def_static("from_dict", &st::Challenge::from_dict, py::arg("data"))
      .def("__eq__", [](const st::Challenge& a, const st::Challenge& b) { return a == b; })
      .def("__str__", &st::Challenge::str)
      .def("__repr__", &st::Challenge::repr);
  time_property(challenge, "created_at", &st::ChallengeFields::created_at);
  // Unlike created_at, this time may be missing, so it reads as None until it is set and can be
  // cleared by assigning None.
  optional_time_property(challenge, "resolved_at", &st::ChallengeFields::resolved_at);

  py::class_<st::Hypothesis, std::shared_ptr<st::Hypothesis>> hypothesis(m, "Hypothesis");
  // Follows the pattern of Finding. The two flags default to true, so add_evidence(e) passes
  // supports as true and validate() passes validated as true; the opposite case has to be asked
  // for explicitly.
  hypothesis
      .def(py::init([](py::object statement, const py::kwargs& kwargs) {
             return record_from_kwargs<st::Hypothesis>("Hypothesis", "statement", statement, kwargs);
           }),
           py::arg("statement"))
      .def_readwrite("statement", &st::Hypothesis::statement)
      .def_readwrite("rationale", &st::Hypothesis::rationale)
      .def_readwrite("test", &st::Hypothesis::test)
      .def_readwrite("confidence", &st::Hypothesis::confidence)
      .def_readwrite("parent_id", &st::Hypothesis::parent_id)
      .def_readwrite("parent_type", &st::Hypothesis::parent_type)
      .def_readwrite("status", &st::Hypothesis::status)
      .def_readwrite("id", &st::Hypothesis::id)
      .def_readwrite("supporting_evidence", &st::Hypothesis::supporting_evidence)
      .def_readwrite("contradicting_evidence", &st::Hypothesis::contradicting_evidence)
      .def_readwrite("metadata", &st::Hypothesis::metadata)
      .def_readwrite("explanation", &st::Hypothesis::explanation)
      .def_readwrite("reasoning", &st::Hypothesis::reasoning)
      .def_readwrite("tags", &st::Hypothesis::tags)
      .def_readwrite("sources", &st::Hypothesis::sources)
      .def_readwrite("evidence_text", &st::Hypothesis::evidence_text)
      .def_readwrite("source_context", &st::Hypothesis::source_context)
      .def_readwrite("category", &st::Hypothesis::category)
      .def("add_evidence", &st::Hypothesis::add_evidence, py::arg("evidence"), py::arg("supports") = true)
      .def("validate", &st::Hypothesis::validate, py::arg("validated") = true)
      .def("to_dict", &st::Hypothesis::to_dict)
      .def_static("from_dict", &st::Hypothesis::from_dict, py::arg("data"))
      .def("__eq__", [](const st::Hypothesis& a, const st::Hypothesis& b) { return a == b; })
      .def("__str__", &st::Hypothesis::str)
      .def("__repr__", &st::Hypothesis::repr);
  time_property(hypothesis, "created_at", &st::HypothesisFields::created_at);
  // Optional like a challenge's resolved_at: None in Python means that no time is stored.
  optional_time_property(hypothesis, "validated_at", &st::HypothesisFields::validated_at);

  py::class_<st::Resolution, std::shared_ptr<st::Resolution>> resolution(m, "Resolution");
  // The one record here whose constructor spells out its arguments instead of using
  // record_from_kwargs, so pybind11 itself rejects an unknown keyword. The first two arguments may
  // be positional, and those after kw_only must be named. With no __str__ defined, str() falls
  // back to __repr__.
  resolution
      .def(py::init([](std::string challenge_id, std::string solution, double confidence,
                       std::vector<std::string> evidence, std::optional<std::string> method,
                       std::optional<std::string> id, const Json& metadata) {
             // Designated initializers must follow the order in which ResolutionFields declares
             // its members. Members left out, such as id and metadata, take the defaults of the
             // struct, and the two checks below replace them only when the caller gave a value.
             st::ResolutionFields fields{.challenge_id = std::move(challenge_id),
                                         .solution = std::move(solution),
                                         .confidence = confidence,
                                         .evidence = std::move(evidence),
                                         .method = std::move(method)};
             // None keeps the default id of the fields struct; any string that is given, even an
             // empty one, replaces it.
             if (id) fields.id = *id;
             // An omitted metadata argument arrives as a Json null. Storing it would put null
             // where the default stands, so it is skipped.
             if (!metadata.is_null()) fields.metadata = metadata;
             return st::Resolution(std::move(fields));
           }),
           py::arg("challenge_id"), py::arg("solution"), py::kw_only(), py::arg("confidence") = 0.5,
           py::arg("evidence") = std::vector<std::string>{}, py::arg("method") = py::none(), py::arg("id") = py::none(),
           py::arg("metadata") = py::none())
      .def_readwrite("challenge_id", &st::Resolution::challenge_id)
      .def_readwrite("solution", &st::Resolution::solution)
      .def_readwrite("confidence", &st::Resolution::confidence)
      .def_readwrite("evidence", &st::Resolution::evidence)
      .def_readwrite("method", &st::Resolution::method)
      .def_readwrite("id", &st::Resolution::id)
      .def_readwrite("metadata", &st::Resolution::metadata)
      .def("to_dict", &st::Resolution::to_dict)
      .def("__eq__", [](const st::Resolution& a, const st::Resolution& b) { return a == b; })
      .def("__repr__", &st::Resolution::repr);
  time_property(resolution, "created_at", &st::ResolutionFields::created_at);

  py::class_<st::ChallengeSynthesis, std::shared_ptr<st::ChallengeSynthesis>> synthesis(m, "ChallengeSynthesis");
  // Here the required first argument is challenge_id rather than a statement, and the field name
  // passed to record_from_kwargs changes with it.
  synthesis
      .def(py::init([](py::object challenge_id, const py::kwargs& kwargs) {
             return record_from_kwargs<st::ChallengeSynthesis>("ChallengeSynthesis", "challenge_id", challenge_id,
                                                               kwargs);
           }),
           py::arg("challenge_id"))
      .def_readwrite("challenge_id", &st::ChallengeSynthesis::challenge_id)
      .def_readwrite("established_facts", &st::ChallengeSynthesis::established_facts)
      .def_readwrite("knowledge_gaps", &st::ChallengeSynthesis::knowledge_gaps)
      .def_readwrite("contradictions", &st::ChallengeSynthesis::contradictions)
      .def_readwrite("overall_confidence", &st::ChallengeSynthesis::overall_confidence)
      .def_readwrite("recommendation", &st::ChallengeSynthesis::recommendation)
      .def_readwrite("recommendation_rationale", &st::ChallengeSynthesis::recommendation_rationale)
      .def_readwrite("findings_analyzed", &st::ChallengeSynthesis::findings_analyzed)
      .def_readwrite("hypotheses_analyzed", &st::ChallengeSynthesis::hypotheses_analyzed)
      .def_readwrite("iteration_number", &st::ChallengeSynthesis::iteration_number)
      .def_readwrite("id", &st::ChallengeSynthesis::id)
      .def_readwrite("metadata", &st::ChallengeSynthesis::metadata)
      .def("should_attempt_resolution", &st::ChallengeSynthesis::should_attempt_resolution)
      .def("should_decompose", &st::ChallengeSynthesis::should_decompose)
      .def("should_pause", &st::ChallengeSynthesis::should_pause)
      .def("has_critical_gaps", &st::ChallengeSynthesis::has_critical_gaps)
      .def("has_contradictions", &st::ChallengeSynthesis::has_contradictions)
      .def("to_dict", &st::ChallengeSynthesis::to_dict)
      .def_static("from_dict", &st::ChallengeSynthesis::from_dict, py::arg("data"))
      .def("__eq__", [](const st::ChallengeSynthesis& a, const st::ChallengeSynthesis& b) { return a == b; })
      .def("__str__", &st::ChallengeSynthesis::str)
      .def("__repr__", &st::ChallengeSynthesis::repr);
  time_property(synthesis, "created_at", &st::ChallengeSynthesisFields::created_at);

  // Bound after the records it contains, so that the signatures pybind11 writes into the
  // docstrings can show their Python names; a type not yet registered at that point would appear
  // under its C++ name.
  py::class_<st::ResearchNode, std::shared_ptr<st::ResearchNode>> node(m, "ResearchNode");
  // The add_ methods for findings, challenges and hypotheses have two overloads each, one for a
  // bound record and one for plain data converted to Json. pybind11 tries overloads in the order
  // they are defined, so the record form stands first: a Finding is then shared with the node as
  // it is, and a dict, which does not fit the pointer, goes on to the Json form.
  node.def(py::init([](py::object content, const py::kwargs& kwargs) {
             return record_from_kwargs<st::ResearchNode>("ResearchNode", "content", content, kwargs);
           }),
           py::arg("content"))
      .def_readwrite("content", &st::ResearchNode::content)
      .def_readwrite("node_type", &st::ResearchNode::node_type)
      .def_readwrite("status", &st::ResearchNode::status)
      .def_readwrite("id", &st::ResearchNode::id)
      .def_readwrite("parent_id", &st::ResearchNode::parent_id)
      .def_readwrite("depth", &st::ResearchNode::depth)
      .def_readwrite("children", &st::ResearchNode::children)
      .def_readwrite("findings", &st::ResearchNode::findings)
      .def_readwrite("challenges", &st::ResearchNode::challenges)
      .def_readwrite("hypotheses", &st::ResearchNode::hypotheses)
      .def_readwrite("confidence", &st::ResearchNode::confidence)
      .def_readwrite("priority", &st::ResearchNode::priority)
      .def_readwrite("resolution_evidence", &st::ResearchNode::resolution_evidence)
      .def_readwrite("blockers", &st::ResearchNode::blockers)
      .def_readwrite("embeddings", &st::ResearchNode::embeddings)
      .def_readwrite("metadata", &st::ResearchNode::metadata)
      .def("add_finding", py::overload_cast<st::FindingPtr>(&st::ResearchNode::add_finding), py::arg("finding"))
      .def("add_finding", py::overload_cast<const Json&>(&st::ResearchNode::add_finding), py::arg("finding"))
      .def("add_challenge", py::overload_cast<st::ChallengePtr>(&st::ResearchNode::add_challenge), py::arg("challenge"))
      .def("add_challenge", py::overload_cast<const Json&>(&st::ResearchNode::add_challenge), py::arg("challenge"))
      .def("add_hypothesis", py::overload_cast<st::HypothesisPtr>(&st::ResearchNode::add_hypothesis),
           py::arg("hypothesis"))
      .def("add_hypothesis", py::overload_cast<const Json&>(&st::ResearchNode::add_hypothesis), py::arg("hypothesis"))
      .def("add_child", &st::ResearchNode::add_child, py::arg("child_id"))
      .def("resolve", &st::ResearchNode::resolve, py::arg("evidence") = py::none())
      .def("block", &st::ResearchNode::block, py::arg("reason"))
      .def("get_resolution_rate", &st::ResearchNode::get_resolution_rate)
      .def("is_resolved", &st::ResearchNode::is_resolved)
      .def("get_top_findings", &st::ResearchNode::get_top_findings, py::arg("n") = 5)
      .def("to_dict", &st::ResearchNode::to_dict)
      .def_static("from_dict", &st::ResearchNode::from_dict, py::arg("data"))
      .def("__eq__", [](const st::ResearchNode& a, const st::ResearchNode& b) { return a == b; })
      .def("__str__", &st::ResearchNode::str)
      .def("__repr__", &st::ResearchNode::repr);
  time_property(node, "created_at", &st::ResearchNodeFields::created_at);
  // Optional for the same reason as on Challenge: a node can exist without this time being set.
  optional_time_property(node, "resolved_at", &st::ResearchNodeFields::resolved_at);
}

}  // namespace velmora::python
