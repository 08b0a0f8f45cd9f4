/*
 * Binds the graph storage to Python in two forms: a GraphStorage class that holds its driver, and
 * free functions that take a driver on each call. Calls that reach the database run without the
 * GIL, so other Python threads can proceed in the meantime. Arguments are converted to C++ values
 * before the GIL is dropped, and results are turned into Python objects after it is back. Where
 * the C++ side takes its settings as a struct, a small lambda accepts them as separate Python
 * arguments and packs them.
 */
#include "common.h"

#include "platform/neo4j/driver.h"
#include "velmora/sdk/storage/graph.h"
#include "platform/neo4j/value_json.h"

namespace velmora::python {

namespace storage = velmora::sdk::storage;
namespace neo4j = velmora::platform::neo4j;
using OptText = std::optional<std::string>;

void bind_storage(py::module_ top) {
  py::module_ m = submodule(top, "sdk.storage.graph");
  // Deriving from TypeError lets Python code that already catches TypeError handle an encoding
  // failure without knowing this class.
  py::register_exception<storage::JsonEncodeError>(m, "JsonEncodeError", PyExc_TypeError);

  // Suits functions whose parameters and results are plain C++ values. A binding that builds
  // Python objects in its own body, such as load_investigation_state, cannot use it and has to
  // release the GIL for a part of its work.
  auto release = py::call_guard<py::gil_scoped_release>();
  // None for an optional argument reaches C++ as an empty optional, not as an empty string, so the
  // two stay distinguishable.
  py::class_<storage::GraphStorage>(m, "GraphStorage")
      // The storage keeps the driver alive as long as it lives.
      .def(py::init<neo4j::Driver&, OptText>(), py::arg("driver"), py::arg("investigation_id") = py::none(),
           py::keep_alive<1, 2>())
      .def_property_readonly("investigation_id", &storage::GraphStorage::investigation_id)
      .def("store_finding", &storage::GraphStorage::store_finding, py::arg("finding"),
           py::arg("investigation_id") = py::none(), py::arg("node_id") = py::none(), release)
      .def("store_challenge", &storage::GraphStorage::store_challenge, py::arg("challenge"),
           py::arg("investigation_id") = py::none(), py::arg("node_id") = py::none(), release)
      .def("update_challenge_synthesis", &storage::GraphStorage::update_challenge_synthesis, py::arg("challenge_id"),
           py::arg("synthesis_dict"), release)
      .def("update_challenge_status", &storage::GraphStorage::update_challenge_status, py::arg("challenge_id"),
           py::arg("status"), py::arg("metadata_updates") = py::none(), py::arg("resolved_at") = py::none(), release)
      .def("update_challenge_resolution_attempt", &storage::GraphStorage::update_challenge_resolution_attempt,
           py::arg("challenge_id"), py::arg("attempt_dict"), release)
      .def("store_hypothesis", &storage::GraphStorage::store_hypothesis, py::arg("hypothesis"),
           py::arg("investigation_id") = py::none(), release)
      .def("store_node", &storage::GraphStorage::store_node, py::arg("node"), py::arg("investigation_id") = py::none(),
           release)
      .def("get_findings", &storage::GraphStorage::get_findings, py::arg("investigation_id") = py::none(),
           py::arg("min_confidence") = 0.0, py::arg("limit") = 100, release)
      .def("get_challenges", &storage::GraphStorage::get_challenges, py::arg("investigation_id") = py::none(),
           py::arg("status") = py::none(), py::arg("limit") = 100, release)
      .def("get_statistics", &storage::GraphStorage::get_statistics, py::arg("investigation_id") = py::none(), release);

  // Python passes the settings as separate arguments, and the lambda gathers them into the options
  // struct by field name. A new setting needs a parameter, a py::arg in the same position and a
  // field in the initializer.
  m.def(
      "store_investigation",
      [](neo4j::Driver& driver, const std::string& investigation_id, const std::string& question, OptText workspace,
         std::int64_t iteration, std::string phase, std::string status) {
        // All parameters are C++ values or references by now, so the GIL can be dropped for the
        // whole body. The result is converted to Python after the lambda returns, when the guard
        // has restored it.
        py::gil_scoped_release unlocked;
        return storage::store_investigation(driver, investigation_id, question,
                                            {.workspace = std::move(workspace),
                                             .iteration = iteration,
                                             .phase = std::move(phase),
                                             .status = std::move(status)});
      },
      py::arg("driver"), py::arg("investigation_id"), py::arg("question"), py::arg("workspace") = py::none(),
      py::arg("iteration") = 0, py::arg("phase") = "", py::arg("status") = "active");
  m.def("update_investigation_progress", &storage::update_investigation_progress, py::arg("driver"),
        py::arg("investigation_id"), py::arg("iteration"), py::arg("phase"), py::arg("status") = "active", release);
  // For callers that hold only a driver.
  m.def("store_finding",
        py::overload_cast<neo4j::Driver&, const storage::Finding&, const OptText&>(&storage::store_finding),
        py::arg("driver"), py::arg("finding"), py::arg("investigation_id") = py::none(), release);
  // The overload is chosen by its exact parameter types, here the free function that takes the
  // driver first. If that C++ signature changes, this cast has to change with it or the binding
  // stops compiling.
  m.def("store_node",
        py::overload_cast<neo4j::Driver&, const storage::ResearchNode&, const OptText&>(&storage::store_node),
        py::arg("driver"), py::arg("node"), py::arg("investigation_id") = py::none(), release);
  m.def("store_challenge",
        py::overload_cast<neo4j::Driver&, const storage::Challenge&, const OptText&>(&storage::store_challenge),
        py::arg("driver"), py::arg("challenge"), py::arg("investigation_id") = py::none(), release);
  m.def("store_hypothesis",
        py::overload_cast<neo4j::Driver&, const storage::Hypothesis&, const OptText&>(&storage::store_hypothesis),
        py::arg("driver"), py::arg("hypothesis"), py::arg("investigation_id") = py::none(), release);
  // The two filters are packed by position, so their order must follow the struct's fields. With
  // the defaults the call passes {0.0, 100}.
  m.def(
      "get_findings",
      [](neo4j::Driver& driver, const OptText& investigation_id, double min_confidence, std::int64_t limit) {
        py::gil_scoped_release unlocked;
        return storage::get_findings(driver, investigation_id, {min_confidence, limit});
      },
      py::arg("driver"), py::arg("investigation_id") = py::none(), py::arg("min_confidence") = 0.0,
      py::arg("limit") = 100);
  // Packs status and limit by position in the same way; leaving status out passes an empty
  // optional along with the limit of 100.
  m.def(
      "get_challenges",
      [](neo4j::Driver& driver, const OptText& investigation_id, const OptText& status, std::int64_t limit) {
        py::gil_scoped_release unlocked;
        return storage::get_challenges(driver, investigation_id, {status, limit});
      },
      py::arg("driver"), py::arg("investigation_id") = py::none(), py::arg("status") = py::none(),
      py::arg("limit") = 100);
  // The investigation as a run resumes it, as a dict; None when there is none.
  m.def(
      "load_investigation_state",
      [](neo4j::Driver& driver, const std::string& investigation_id) -> py::object {
        // Declared outside the inner block so that the loaded state survives it. The block's end
        // restores the GIL, which must be held before the None or the dict below is created.
        std::optional<storage::InvestigationState> state;
        {
          py::gil_scoped_release unlocked;
          state = storage::load_investigation_state(driver, investigation_id);
        }
        // An unknown investigation is reported as None and not as an exception, so callers have to
        // test the result before reading keys.
        if (!state) return py::none();
        // The keys form the contract with Python callers, since a dict gives no compile-time
        // check: renaming one here breaks its readers only when they run.
        py::dict out;
        out["id"] = state->id;
        out["research_question"] = state->research_question;
        out["status"] = state->status;
        out["current_iteration"] = state->current_iteration;
        out["current_phase"] = state->current_phase;
        out["workspace"] = state->workspace;
        // Both timestamps take two steps, from the database value to Json and from Json to a
        // Python object, while the other fields are converted directly by pybind11.
        out["created_at"] = to_python(platform::neo4j::to_json(state->created_at));
        out["last_active"] = to_python(platform::neo4j::to_json(state->last_active));
        out["findings"] = state->findings;
        out["challenges"] = state->challenges;
        out["hypotheses"] = state->hypotheses;
        return out;
      },
      py::arg("driver"), py::arg("investigation_id"));
  // Its filter is a plain limit and not a struct, so the function is bound directly, without a
  // lambda.
  m.def("get_hypotheses", &storage::get_hypotheses, py::arg("driver"), py::arg("investigation_id") = py::none(),
        py::arg("limit") = 100, release);
}

}  // namespace velmora::python
