#include "common.h"
#include "platform/error.h"

namespace velmora::python {

py::module_ submodule(py::module_ top, const std::string& path) {
  py::module_ current = top;
  std::string full = py::cast<std::string>(top.attr("__name__"));
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t dot = path.find('.', start);
    std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    full += "." + part;
    if (py::hasattr(current, part.c_str())) {
      current = current.attr(part.c_str()).cast<py::module_>();
    } else {
      current = current.def_submodule(part.c_str());
      py::module_::import("sys").attr("modules")[py::str(full)] = current;
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return current;
}

Json kwargs_json(const py::kwargs& kwargs) {
  Json out = Json::object();
  for (auto item : kwargs) out[item.first.cast<std::string>()] = from_python(item.second);
  return out;
}

PyCallable::PyCallable(py::object callable)
    : callable_(new py::object(std::move(callable)), [](py::object* held) {
        py::gil_scoped_acquire gil;
        delete held;
      }) {}

namespace {

// A refused value of ours reaches Python as ValueError, the others as RuntimeError; the classes
// registered by name take precedence.
void translate_error_kinds() {
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const platform::Error& e) {
      PyErr_SetString(e.kind() == platform::ErrorKind::invalid_input ? PyExc_ValueError : PyExc_RuntimeError, e.what());
    }
  });
}

}  // namespace

}  // namespace velmora::python

PYBIND11_MODULE(velmora, m) {
  using namespace velmora::python;
  m.doc() = "The velmora research toolkit";
  // The package form lets `import velmora.sdk.llm.backend` find the registered submodules.
  m.attr("__path__") = py::list();
  translate_error_kinds();
  bind_llm(m);
  bind_nodes(m);
  bind_tree(m);
  bind_neo4j(m);
  bind_storage(m);
  bind_events(m);
#ifdef VELMORA_PY_RESEARCH_HANDLER
  bind_research_handler(m);
#endif
#ifdef VELMORA_PY_AGENTS
  bind_agents(m);
  bind_agent_kinds(m);
#endif
#ifdef VELMORA_PY_ORCHESTRATORS
  bind_orchestrators(m);
#endif
}
