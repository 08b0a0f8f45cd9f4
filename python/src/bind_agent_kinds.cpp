// The agent kinds and the interface verifier in Python. The kinds and what each requires come from
// the C++ table; the required interfaces are the face's interface classes themselves.
//
// A typed base need not cover its kind: the kind's list is what a package of that kind must offer
// (a researcher must also merge, an analyzer must also research), and the verifier names what a
// package or an agent class lacks. Neither table is bent to fit the other.
#include "common.h"

#include <pybind11/eval.h>

#include "velmora/types/agent_kinds.h"
#include "velmora/types/verifier.h"

namespace velmora::python {

namespace types = velmora::types;

namespace {

constexpr types::AgentType ALL_AGENT_TYPES[] = {types::AgentType::KNOWLEDGE_BASE, types::AgentType::RESEARCHER,
                                                types::AgentType::ANALYZER,       types::AgentType::ORCHESTRATOR,
                                                types::AgentType::TRANSFORMER,    types::AgentType::CUSTOM};

// The C++ kind of a Python AgentType member (ValueError for anything else).
types::AgentType kind_of(const py::handle& agent_type, const py::handle& enum_class) {
  if (!py::isinstance(agent_type, enum_class))
    throw py::value_error(py::repr(agent_type).cast<std::string>() + " is not a valid AgentType");
  return types::agent_type_from_value(agent_type.attr("value").cast<std::string>());
}

const char* KINDS_CODE = R"(
def get_required_interfaces(agent_type):
    """The interfaces that a kind requires, in the table's order; a new empty list for anything
    that is not a kind (its text or its member name included)."""
    if isinstance(agent_type, AgentType):
        return AGENT_TYPE_INTERFACES[agent_type]
    return []
)";

const char* VERIFIER_CODE = R"(
class InterfaceVerifier:
    """Checks that an agent package, or an agent class, offers the interfaces its kind requires."""

    def verify_at_install(self, package_dir, agent_type):
        """Whether the package in package_dir (agent.yaml and an entry script) defines every
        operation of every interface the kind requires. The package's code is read, never run."""
        return _verify_at_install(str(package_dir), agent_type)

    def missing_operations(self, package_dir, agent_type):
        """The operations the package's entry script lacks, as "IQueryable.schema"."""
        return _missing_operations(str(package_dir), agent_type)

    def missing_class_operations(self, agent, agent_type):
        """The operations that an agent class (or agent) leaves unimplemented, as
        "IMergeable.merge": an interface is offered by deriving from it or by defining its
        operations, and an abstract placeholder does not count."""
        cls = agent if isinstance(agent, type) else type(agent)
        missing = []
        for interface in _get_required_interfaces(agent_type):
            for name, member in vars(interface).items():
                if not getattr(member, "__isabstractmethod__", False):
                    continue
                found = getattr(cls, name, None)
                if not callable(found) or getattr(found, "__isabstractmethod__", False):
                    missing.append(interface.__name__ + "." + name)
        return missing

    def verify_class(self, agent, agent_type):
        """Whether the agent class (or agent) offers everything its kind requires."""
        return not self.missing_class_operations(agent, agent_type)
)";

}  // namespace

void bind_agent_kinds(py::module_ top) {
  py::module_ kinds = submodule(top, "types.agent_kinds");
  py::module_ interfaces = submodule(top, "core.interfaces");

  py::list members;
  for (types::AgentType kind : ALL_AGENT_TYPES) {
    std::string text(types::agent_type_value(kind));
    std::string upper;
    for (char c : text) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    members.append(py::make_tuple(upper, text));
  }
  // A kind is a member of the enumeration, never equal to its text or its name.
  py::object agent_type =
      py::module_::import("enum").attr("Enum")("AgentType", members, py::arg("module") = kinds.attr("__name__"));
  kinds.attr("AgentType") = agent_type;

  py::dict table;
  for (types::AgentType kind : ALL_AGENT_TYPES) {
    py::list required;
    for (const types::InterfaceType& iface : types::get_required_interfaces(kind))
      required.append(interfaces.attr(std::string(iface.name).c_str()));
    table[agent_type(std::string(types::agent_type_value(kind)))] = required;
  }
  kinds.attr("AGENT_TYPE_INTERFACES") = table;
  py::exec(KINDS_CODE, kinds.attr("__dict__"));

  py::module_ verifier = submodule(top, "types.verifier");
  py::dict scope = verifier.attr("__dict__");
  py::handle enum_class = agent_type;
  scope["_get_required_interfaces"] = kinds.attr("get_required_interfaces");
  scope["_verify_at_install"] = py::cpp_function([enum_class](const std::string& dir, py::handle kind) {
    types::AgentType k = kind_of(kind, enum_class);
    py::gil_scoped_release release;
    return types::InterfaceVerifier().verify_at_install(dir, k);
  });
  scope["_missing_operations"] = py::cpp_function([enum_class](const std::string& dir, py::handle kind) {
    types::AgentType k = kind_of(kind, enum_class);
    py::gil_scoped_release release;
    return types::InterfaceVerifier().missing_operations(dir, k);
  });
  py::exec(VERIFIER_CODE, scope);
}

}  // namespace velmora::python
