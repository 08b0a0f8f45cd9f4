#include "common.h"

#include <pybind11/eval.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <set>

#include "velmora/core/agents.h"
#include "velmora/core/events.h"

namespace velmora::python {

namespace core = velmora::core;

namespace {

// Whether a thread of our own may still take the GIL: once the interpreter is finalizing, taking
// it ends the calling thread, which must not happen inside the listener.
bool python_usable() { return Py_IsInitialized() && !_Py_IsFinalizing(); }

class PyVelmoraAgent;

// The agents made from Python, so that their listeners can be ended at interpreter exit, while
// Python can still serve their calls.
std::mutex live_agents_mu;
std::set<PyVelmoraAgent*> live_agents;

// Lets a Python class derive from VelmoraAgent: every virtual operation looks for a Python
// override first. Overrides may be called on the control listener's thread, so each call takes
// the GIL for itself.
class PyVelmoraAgent : public core::VelmoraAgent {
 public:
  PyVelmoraAgent() : core::VelmoraAgent(core::events::program_configuration()) {
    set_terminal(&std::cout);  // the Python agent program's own standard output
    std::lock_guard<std::mutex> lock(live_agents_mu);
    live_agents.insert(this);
  }

  // The listener may still be about to call into Python: it is ended before the Python object
  // goes, and without the GIL, which the listener may need to finish its call.
  ~PyVelmoraAgent() override {
    {
      std::lock_guard<std::mutex> lock(live_agents_mu);
      live_agents.erase(this);
    }
    py::gil_scoped_release release;
    core::VelmoraAgent::stop();
  }

  // Ends the listener of every live agent; called at interpreter exit.
  static void stop_all_listeners() {
    std::vector<PyVelmoraAgent*> agents;
    {
      std::lock_guard<std::mutex> lock(live_agents_mu);
      agents.assign(live_agents.begin(), live_agents.end());
    }
    py::gil_scoped_release release;
    for (PyVelmoraAgent* agent : agents) agent->core::VelmoraAgent::stop();
  }

  std::string class_name() const override {
    if (!python_usable()) return cached_name();
    py::gil_scoped_acquire gil;
    if (py::function override = py::get_override(static_cast<const core::VelmoraAgent*>(this), "class_name")) {
      return override().cast<std::string>();
    }
    // Without an override, the Python class reports its own name.
    py::handle self = py::detail::get_object_handle(this, py::detail::get_type_info(typeid(core::VelmoraAgent)));
    if (!self) return cached_name();
    std::string name = py::cast<std::string>(py::type::of(self).attr("__name__"));
    std::lock_guard<std::mutex> lock(name_mu_);
    name_ = name;
    return name;
  }

  void emit(const std::string& message, const Json& fields) override {
    if (python_usable()) {
      py::gil_scoped_acquire gil;
      if (py::function override = py::get_override(static_cast<const core::VelmoraAgent*>(this), "emit")) {
        override(message, **to_python(fields));
        return;
      }
    }
    core::VelmoraAgent::emit(message, fields);
  }

  Json info() const override { PYBIND11_OVERRIDE(Json, core::VelmoraAgent, info, ); }

  void switch_investigation(const std::string& investigation_id, const std::string& research_question) override {
    PYBIND11_OVERRIDE_PURE(void, core::VelmoraAgent, switch_investigation, investigation_id, research_question);
  }

  void start_control_listener() override { PYBIND11_OVERRIDE(void, core::VelmoraAgent, start_control_listener, ); }

  void stop() override { PYBIND11_OVERRIDE(void, core::VelmoraAgent, stop, ); }

 private:
  std::string cached_name() const {
    std::lock_guard<std::mutex> lock(name_mu_);
    return name_.empty() ? core::VelmoraAgent::class_name() : name_;
  }

  mutable std::mutex name_mu_;
  mutable std::string name_;
};

// Hands agents' events to a Python callable (message, fields) in place of the event system.
class PyEventPublisher : public core::EventPublisher {
 public:
  explicit PyEventPublisher(py::function callback) : callback_(std::move(callback)) {}
  ~PyEventPublisher() override {
    if (!python_usable()) {
      callback_.release();  // the interpreter owns it now
      return;
    }
    py::gil_scoped_acquire gil;
    callback_ = py::function();
  }
  // Events that come after the interpreter began to exit are dropped.
  void publish(const std::string& message, const Json& fields) override {
    if (!python_usable()) return;
    py::gil_scoped_acquire gil;
    callback_(message, to_python(fields));
  }

 private:
  py::function callback_;
};

// emit's fields: a mapping given positionally, then keyword fields after it.
Json emit_fields(const py::object& fields, const py::kwargs& kwargs) {
  Json out = fields.is_none() ? Json::object() : from_python(fields);
  if (!out.is_object()) throw py::type_error("emit fields must be a dict");
  for (auto item : kwargs) out[item.first.cast<std::string>()] = from_python(item.second);
  return out;
}

// The class of agent classes: an abstract base class's class that also builds pybind11 objects. A
// class that leaves an operation of its interfaces, or switch_investigation, unimplemented cannot
// be instantiated (pybind11 makes its objects without object.__new__, where abc would check).
const char* AGENT_CLASS_CODE = R"(
import abc as _abc

class AgentClass(_pybind11_type, _abc.ABCMeta):
    """The class of agent classes: abstract operations left unimplemented forbid instances."""

    def __call__(cls, *args, **kwargs):
        missing = getattr(cls, "__abstractmethods__", None)
        if missing:
            raise TypeError("Can't instantiate abstract class %s with abstract method%s %s"
                            % (cls.__name__, "s" if len(missing) > 1 else "", ", ".join(sorted(missing))))
        return super().__call__(*args, **kwargs)

del _pybind11_type
)";

// The interface classes of agent packages and the typed bases that join them with VelmoraAgent.
const char* INTERFACES_CODE = R"(
import abc as _abc


class IQueryable(metaclass=_abc.ABCMeta):
    """Interface for agents that query knowledge graphs."""

    @_abc.abstractmethod
    def query(self, cypher):
        """Execute Cypher query on knowledge graph."""

    @_abc.abstractmethod
    def schema(self):
        """Return knowledge graph schema."""


class IResearchable(metaclass=_abc.ABCMeta):
    """Interface for agents that conduct research."""

    @_abc.abstractmethod
    def research(self, question):
        """Conduct research on a question."""

    @_abc.abstractmethod
    def validate(self, finding):
        """Validate finding and return confidence score."""


class IMergeable(metaclass=_abc.ABCMeta):
    """Interface for agents that merge knowledge."""

    @_abc.abstractmethod
    def merge(self, sources):
        """Merge multiple knowledge sources."""

    @_abc.abstractmethod
    def resolve_conflicts(self, conflicts):
        """Resolve conflicting information."""


class IAnalyzable(metaclass=_abc.ABCMeta):
    """Interface for agents that analyze data."""

    @_abc.abstractmethod
    def analyze(self, data):
        """Analyze input data."""

    @_abc.abstractmethod
    def summarize(self):
        """Provide analysis summary."""
)";

const char* TYPED_BASES_CODE = R"(
import abc as _abc
from _abc import _abc_init


def _switch_investigation(self, investigation_id, research_question):
    """Save the current work, take on the new investigation and question, reset the agent's state
    and emit a "system" event confirming the switch. Every concrete agent implements it."""
    self._base_switch_investigation(investigation_id, research_question)


VelmoraAgent.switch_investigation = _abc.abstractmethod(_switch_investigation)
del _switch_investigation
# pybind11 made the class, not ABCMeta.__new__: give it the abstract-class state that isinstance
# and the abstract-operation check read.
_abc_init(VelmoraAgent)
del _abc_init


class KnowledgeAgent(IQueryable, VelmoraAgent):
    """Base for knowledge/database agents."""


class ResearchAgent(IResearchable, IQueryable, VelmoraAgent):
    """Base for research agents."""


class AnalyzerAgent(IAnalyzable, IQueryable, VelmoraAgent):
    """Base for analyzer agents."""


class MergerAgent(IMergeable, IQueryable, VelmoraAgent):
    """Base for merger agents."""


class OrchestratorAgent(IResearchable, IAnalyzable, IQueryable, VelmoraAgent):
    """Base for orchestrator agents that coordinate multiple capabilities."""
)";

// Runs binding code written in Python inside module m, so its classes belong to m.
void run_in(py::module_& m, const char* code, py::dict extra = py::dict()) {
  py::dict scope = m.attr("__dict__");
  for (auto item : extra) scope[item.first] = item.second;
  py::exec(code, scope);
}

// A Python-side view of an agent's stop flag or listener thread, holding the agent object.
struct StopFlagView {
  py::object owner;
  core::VelmoraAgent* agent;
};
struct ListenerThreadView {
  py::object owner;
  core::VelmoraAgent* agent;
};

// Waits until done() or timeout seconds (none: for ever), polling briefly; answers done().
bool wait_for(const std::function<bool()>& done, std::optional<double> timeout) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(timeout.value_or(0.0)));
  while (!done()) {
    if (timeout && std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

void bind_agents(py::module_ top) {
  py::module_ interfaces = submodule(top, "core.interfaces");
  run_in(interfaces, INTERFACES_CODE);

  py::module_ m = submodule(top, "core.agents");
  py::dict meta_scope;
  meta_scope["_pybind11_type"] =
      py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(py::detail::get_internals().default_metaclass));
  run_in(m, AGENT_CLASS_CODE, meta_scope);
  py::register_exception<core::EventSystemMissing>(m, "EventSystemMissing", PyExc_RuntimeError);
  py::register_exception<core::NotImplementedError>(m, "NotImplementedError", PyExc_NotImplementedError);

  // Listeners end while Python can still answer them; after that they would call into a
  // finalizing interpreter.
  py::module_::import("atexit").attr("register")(py::cpp_function([] { PyVelmoraAgent::stop_all_listeners(); }));

  m.def(
      "set_event_publisher",
      [](py::object callback) {
        if (callback.is_none()) {
          core::set_event_publisher(nullptr);
        } else {
          core::set_event_publisher(std::make_shared<PyEventPublisher>(callback.cast<py::function>()));
        }
      },
      py::arg("publisher"),
      "Sends every agent's events to publisher(message, fields); None brings back the event system.");

  // What an agent package finds under the names threading gives them: the stop flag as an event
  // and the listener as a thread handle. Each view keeps its agent alive.
  py::class_<StopFlagView>(m, "_StopFlag")
      .def("is_set", [](const StopFlagView& v) { return v.agent->should_stop(); })
      .def("set", [](const StopFlagView& v) { v.agent->set_stop_flag(); })
      .def(
          "wait",
          [](const StopFlagView& v, std::optional<double> timeout) {
            py::gil_scoped_release release;
            return wait_for([&] { return v.agent->should_stop(); }, timeout);
          },
          py::arg("timeout") = py::none());
  py::class_<ListenerThreadView>(m, "_ListenerThread")
      .def("is_alive", [](const ListenerThreadView& v) { return v.agent->control_listener_alive(); })
      .def(
          "join",
          [](const ListenerThreadView& v, std::optional<double> timeout) {
            py::gil_scoped_release release;
            wait_for([&] { return !v.agent->control_listener_alive(); }, timeout);
          },
          py::arg("timeout") = py::none())
      .def_property_readonly("daemon", [](const ListenerThreadView&) { return true; })
      .def_property_readonly("name", [](const ListenerThreadView&) { return std::string("control-listener"); });

  py::class_<core::VelmoraAgent, PyVelmoraAgent>(m, "VelmoraAgent", py::metaclass(m.attr("AgentClass")))
      .def(py::init<>())
      .def_property("workspace", &core::VelmoraAgent::workspace, &core::VelmoraAgent::set_workspace)
      .def_property("investigation_id", &core::VelmoraAgent::investigation_id,
                    &core::VelmoraAgent::set_investigation_id)
      .def_property("research_question", &core::VelmoraAgent::research_question,
                    &core::VelmoraAgent::set_research_question)
      .def_property("neo4j_url", &core::VelmoraAgent::neo4j_url, &core::VelmoraAgent::set_neo4j_url)
      .def_property("neo4j_user", &core::VelmoraAgent::neo4j_user, &core::VelmoraAgent::set_neo4j_user)
      .def_property("neo4j_pass", &core::VelmoraAgent::neo4j_pass, &core::VelmoraAgent::set_neo4j_pass)
      .def_property("redis_host", &core::VelmoraAgent::redis_host, &core::VelmoraAgent::set_redis_host)
      .def_property("redis_port", &core::VelmoraAgent::redis_port, &core::VelmoraAgent::set_redis_port)
      .def_property("has_neo4j", &core::VelmoraAgent::has_neo4j, &core::VelmoraAgent::set_has_neo4j)
      .def("class_name", &core::VelmoraAgent::class_name)
      .def(
          "emit",
          [](core::VelmoraAgent& self, const std::string& message, py::object fields, const py::kwargs& kwargs) {
            Json all = emit_fields(fields, kwargs);
            // The base body, so that a Python override calling super().emit() does not loop.
            py::gil_scoped_release release;
            self.core::VelmoraAgent::emit(message, all);
          },
          py::arg("message"), py::arg("fields") = py::none())
      .def("info", [](const core::VelmoraAgent& self) { return self.core::VelmoraAgent::info(); })
      // The base body, reached by a subclass's explicit call (switch_investigation itself is
      // the abstract Python operation that the typed-bases code puts in place).
      .def(
          "_base_switch_investigation",
          [](core::VelmoraAgent& self, const std::string& investigation_id, const std::string& research_question) {
            self.core::VelmoraAgent::switch_investigation(investigation_id, research_question);
          },
          py::arg("investigation_id"), py::arg("research_question"))
      .def(
          "start_control_listener", [](core::VelmoraAgent& self) { self.core::VelmoraAgent::start_control_listener(); },
          py::call_guard<py::gil_scoped_release>())
      .def(
          "stop", [](core::VelmoraAgent& self) { self.core::VelmoraAgent::stop(); },
          py::call_guard<py::gil_scoped_release>())
      .def_property_readonly("_should_stop",
                             [](py::object self) {
                               return StopFlagView{self, self.cast<core::VelmoraAgent*>()};
                             })
      .def_property_readonly("_control_listener_thread",
                             [](py::object self) -> py::object {
                               auto* agent = self.cast<core::VelmoraAgent*>();
                               if (!agent->has_control_listener_thread()) return py::none();
                               return py::cast(ListenerThreadView{self, agent});
                             })
      .def_property_readonly("should_stop", &core::VelmoraAgent::should_stop)
      .def("control_listener_alive", &core::VelmoraAgent::control_listener_alive)
      .def("has_control_listener_thread", &core::VelmoraAgent::has_control_listener_thread);

  py::dict interface_classes;
  for (const char* name : {"IQueryable", "IResearchable", "IMergeable", "IAnalyzable"})
    interface_classes[name] = interfaces.attr(name);
  run_in(m, TYPED_BASES_CODE, interface_classes);
  // Agent packages take the agent classes and interfaces from the root namespace as well.
  for (const char* name :
       {"VelmoraAgent", "KnowledgeAgent", "ResearchAgent", "AnalyzerAgent", "MergerAgent", "OrchestratorAgent"})
    top.attr(name) = m.attr(name);
  for (auto item : interface_classes) top.attr(item.first) = item.second;
}

}  // namespace velmora::python
