// Shared pieces of the Python face: the submodule tree and the binder of each area.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "backend_cast.h"
#include "json_cast.h"
#include "text_enum.h"

namespace velmora::python {

namespace py = pybind11;

// The submodule for a dotted module path below the top module ("sdk.llm.backend"), made on
// first use and registered in sys.modules so that `import velmora.sdk.llm.backend` works.
py::module_ submodule(py::module_ top, const std::string& path);

// The dict of keyword arguments as a JSON object.
Json kwargs_json(const py::kwargs& kwargs);

void bind_llm(py::module_ top);
void bind_nodes(py::module_ top);
void bind_neo4j(py::module_ top);
void bind_tree(py::module_ top);
void bind_storage(py::module_ top);
void bind_events(py::module_ top);
void bind_research_handler(py::module_ top);
void bind_agents(py::module_ top);
void bind_agent_kinds(py::module_ top);
void bind_orchestrators(py::module_ top);

}  // namespace velmora::python

namespace velmora::python {

// A Python callable kept by C++ code that may copy, call and drop it on any thread: the last
// copy lets go of it under the GIL, and every call takes the GIL.
class PyCallable {
 public:
  explicit PyCallable(py::object callable);
  template <class... Args>
  py::object operator()(Args&&... args) const {
    py::gil_scoped_acquire gil;
    return (*callable_)(std::forward<Args>(args)...);
  }
  const py::object& object() const { return *callable_; }

 private:
  std::shared_ptr<py::object> callable_;
};

}  // namespace velmora::python
