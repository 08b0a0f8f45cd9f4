/*
 * Exposes the swarm, loop and pipeline orchestrators to Python, each in its own submodule under
 * orchestrators, on top of a shared BaseOrchestrator class. The constructors gather their common
 * keywords in a CommonArgs, which options_from turns into C++ options, and Python callables become
 * C++ step functions through step_function. A run releases the GIL, so code that calls back into
 * Python must take it again. The base class has to be registered before the three derived ones,
 * and a driver argument relies on the Driver class being registered too.
 */
#include "common.h"

#include <iostream>

#include "event_metadata.h"
#include "platform/neo4j/driver.h"
#include "velmora/orchestrators/base.h"
#include "velmora/orchestrators/loop.h"
#include "velmora/orchestrators/pipeline.h"
#include "velmora/orchestrators/swarm.h"

namespace velmora::python {

namespace orch = velmora::orchestrators;
namespace st = velmora::sdk::structures;
namespace neo4j = velmora::platform::neo4j;

namespace {

// The named options every orchestrator takes, as keyword arguments.
struct CommonArgs {
  // The constructors below fill this struct by position, so the order of the fields must match
  // their brace lists. The optionals stay empty when Python passes None, which keeps "not given"
  // distinct from a real value such as 0 or False.
  py::object on_event = py::none();
  py::object driver = py::none();
  std::optional<int> max_iterations;
  std::optional<double> quality_threshold;
  std::optional<bool> store_to_neo4j;
  std::optional<std::string> investigation_id;
};

orch::OrchestratorOptions options_from(const CommonArgs& a) {
  orch::OrchestratorOptions o;
  o.on_event = on_event_from_python(a.on_event);
  // Only a raw pointer is stored and nothing here owns the driver; the keep_alive on each
  // constructor is what keeps it valid. An object that is not a Driver makes the cast throw.
  o.driver = a.driver.is_none() ? nullptr : a.driver.cast<neo4j::Driver*>();
  o.max_iterations = a.max_iterations;
  o.quality_threshold = a.quality_threshold;
  o.store_to_neo4j = a.store_to_neo4j;
  o.investigation_id = a.investigation_id;
  return o;
}

// The value a Python pipeline step returned.
orch::StepValue step_value_from(const py::object& v) {
  // The tests run from specific to general: None, text, a single record, a sequence, and then
  // whatever is left as Json. Records are cast to shared pointers, so the pipeline gets the same
  // object the step returned and not a copy.
  if (v.is_none()) return orch::StepValue();
  if (py::isinstance<py::str>(v)) return orch::StepValue(v.cast<std::string>());
  if (py::isinstance<st::Finding>(v)) return orch::StepValue(v.cast<st::FindingPtr>());
  if (py::isinstance<st::Challenge>(v)) return orch::StepValue(v.cast<st::ChallengePtr>());
  if (py::isinstance<st::Hypothesis>(v)) return orch::StepValue(v.cast<st::HypothesisPtr>());
  if (py::isinstance<st::ChallengeSynthesis>(v)) return orch::StepValue(v.cast<orch::ChallengeSynthesisPtr>());
  if (py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v)) {
    // Each item is sorted on its own, so one list may mix records and plain data. The classes
    // tested here are not quite those tested above: a ResearchNode is recognised as an item, a
    // ChallengeSynthesis as a value by itself. An item that matches none of them, text included,
    // is converted by from_python.
    orch::StepList items;
    for (auto item : v) {
      if (py::isinstance<st::Finding>(item))
        items.emplace_back(item.cast<st::FindingPtr>());
      else if (py::isinstance<st::Challenge>(item))
        items.emplace_back(item.cast<st::ChallengePtr>());
      else if (py::isinstance<st::Hypothesis>(item))
        items.emplace_back(item.cast<st::HypothesisPtr>());
      else if (py::isinstance<st::ResearchNode>(item))
        items.emplace_back(item.cast<st::ResearchNodePtr>());
      else
        items.emplace_back(from_python(item));
    }
    return orch::StepValue(std::move(items));
  }
  // Takes what no earlier test matched, for example a dict or a number.
  return orch::StepValue(from_python(v));
}

// A Python callable (input text, context) as a pipeline step.
orch::StepFunction step_function(py::object callable) {
  // The lambda captures the wrapped callable by value, so the step owns what it needs and can be
  // copied into the pipeline and called after this function has returned.
  PyCallable call(std::move(callable));
  return [call](const std::string& input, st::ResearchContext& context) -> orch::StepReturn {
    // BaseOrchestrator.run releases the GIL, so the step has to take it again before it touches
    // Python. It stays held until the result has been turned into a StepValue, because that
    // conversion reads Python objects as well.
    py::gil_scoped_acquire gil;
    // The context is passed by reference, neither copied nor owned by Python, so changes the step
    // makes to it are seen by the C++ run.
    return step_value_from(call(input, py::cast(&context, py::return_value_policy::reference)));
  };
}

std::vector<orch::PipelineStep> steps_from(const py::object& steps) {
  std::vector<orch::PipelineStep> out;
  if (steps.is_none()) return out;
  for (auto step : steps) {
    // The cast accepts only a real tuple, so ["a", f] is refused here although it has two items. A
    // tuple of the wrong length, such as ("a", f, 1), gets past the cast and raises the TypeError
    // on the next line.
    auto pair = step.cast<py::tuple>();
    if (pair.size() != 2) throw py::type_error("a pipeline step is a (name, function) pair");
    out.push_back({pair[0].cast<std::string>(), step_function(pair[1].cast<py::object>())});
  }
  return out;
}

// Reading on_event from Python yields True or False, depending on whether a callback is set, and
// not the callable itself. Assigning wraps the new callable in the same way as the constructor
// option.
template <class Class>
void on_event_property(Class& cls) {
  cls.def_property(
      "on_event", [](const orch::BaseOrchestrator& self) { return static_cast<bool>(self.on_event); },
      [](orch::BaseOrchestrator& self, py::object callback) { self.on_event = on_event_from_python(callback); });
}

}  // namespace

void bind_orchestrators(py::module_ top) {
  // The base module comes first because pybind11 refuses to register a class whose C++ base is
  // still unknown to it.
  py::module_ base = submodule(top, "orchestrators.base");

  py::class_<orch::OrchestratorConfig>(base, "OrchestratorConfig")
      .def(py::init([](int max_iterations, double quality_threshold, bool store_to_neo4j) {
             // Aggregate initialization goes by position, so these three must stay in the order in
             // which the struct declares them.
             return orch::OrchestratorConfig{max_iterations, quality_threshold, store_to_neo4j};
           }),
           py::arg("max_iterations") = 10, py::arg("quality_threshold") = 0.8, py::arg("store_to_neo4j") = true)
      .def_readwrite("max_iterations", &orch::OrchestratorConfig::max_iterations)
      .def_readwrite("quality_threshold", &orch::OrchestratorConfig::quality_threshold)
      .def_readwrite("store_to_neo4j", &orch::OrchestratorConfig::store_to_neo4j)
      .def("__repr__", [](const orch::OrchestratorConfig& c) {
        // The threshold goes through Python's own float repr, so 0.8 prints as 0.8, where
        // std::to_string would give 0.800000.
        return "OrchestratorConfig(max_iterations=" + std::to_string(c.max_iterations) +
               ", quality_threshold=" + py::cast<std::string>(py::repr(py::float_(c.quality_threshold))) +
               ", store_to_neo4j=" + (c.store_to_neo4j ? "True" : "False") + ")";
      });

  // Fields are read-only, so Python code can look at the outcome of a run but cannot assign new
  // values to its attributes.
  py::class_<orch::OrchestratorResult>(base, "OrchestratorResult")
      .def_readonly("goal", &orch::OrchestratorResult::goal)
      .def_readonly("success", &orch::OrchestratorResult::success)
      .def_readonly("iterations", &orch::OrchestratorResult::iterations)
      .def_readonly("quality_score", &orch::OrchestratorResult::quality_score)
      .def_readonly("findings", &orch::OrchestratorResult::findings)
      .def_readonly("challenges", &orch::OrchestratorResult::challenges)
      .def_readonly("hypotheses", &orch::OrchestratorResult::hypotheses)
      .def_readonly("tree", &orch::OrchestratorResult::tree)
      .def_readonly("duration_seconds", &orch::OrchestratorResult::duration_seconds)
      .def_readonly("metadata", &orch::OrchestratorResult::metadata)
      .def("get_top_findings", &orch::OrchestratorResult::get_top_findings, py::arg("n") = 5);

  // No constructor is bound, so Python cannot create a BaseOrchestrator directly; it is there to
  // give the three concrete classes their shared methods and attributes.
  py::class_<orch::BaseOrchestrator> base_cls(base, "BaseOrchestrator");
  base_cls
      .def(
          "run",
          [](orch::BaseOrchestrator& self, const std::string& goal, std::optional<std::string> initial_data,
             st::ResearchContextPtr context) {
            // The arguments are already C++ values here, so the whole run can do without the GIL.
            // Holding it would stop every other Python thread for that time, including the event
            // loop when the run was started through arun.
            py::gil_scoped_release release;
            return self.run(goal, initial_data, std::move(context));
          },
          py::arg("goal"), py::arg("initial_data") = py::none(), py::arg("context") = nullptr)
      // Awaitable form: the run goes on asyncio's worker threads.
      .def("arun",
           [](py::object self, py::args args, py::kwargs kwargs) {
             // Passing the bound method keeps the orchestrator alive for as long as the call is
             // pending. to_thread returns a coroutine, so nothing starts until the caller awaits
             // it or makes it a task.
             return py::module_::import("asyncio").attr("to_thread")(self.attr("run"), *args, **kwargs);
           })
      .def(
          "emit",
          [](const orch::BaseOrchestrator& self, const std::string& message, const std::string& event_type,
             const py::kwargs& kwargs) {
            // Extra keywords become the event's metadata and are converted while the GIL is still
            // held. The names message and event_type cannot be metadata keys, because they fill
            // the arguments of emit itself.
            orch::EventMetadata md = metadata_from_python(kwargs);
            orch::EventFields fields = md.entries();
            py::gil_scoped_release release;
            self.emit(message, event_type, std::move(fields));
          },
          py::arg("message"), py::arg("event_type") = "info")
      .def("_create_context", &orch::BaseOrchestrator::_create_context, py::arg("goal"))
      .def("_get_quality_score", &orch::BaseOrchestrator::_get_quality_score)
      .def("_should_continue", &orch::BaseOrchestrator::_should_continue)
      .def_readonly("llm", &orch::BaseOrchestrator::llm)
      .def_readwrite("config", &orch::BaseOrchestrator::config)
      .def_readwrite("investigation_id", &orch::BaseOrchestrator::investigation_id)
      .def_readwrite("tree", &orch::BaseOrchestrator::tree)
      .def_readwrite("context", &orch::BaseOrchestrator::context);
  on_event_property(base_cls);

  // Common keyword options; the orchestrator keeps the driver (argument 3 counted from self)
  // alive while it lives.
#define VELMORA_ORCH_OPTIONS                                                                                \
  py::arg("on_event") = py::none(), py::arg("driver") = py::none(), py::arg("max_iterations") = py::none(), \
  py::arg("quality_threshold") = py::none(), py::arg("store_to_neo4j") = py::none(),                        \
  py::arg("investigation_id") = py::none()

  py::module_ swarm = submodule(top, "orchestrators.swarm");
  swarm.def("default_swarm_phases", &orch::default_swarm_phases);
  // The last six constructor parameters must stay in the order of VELMORA_ORCH_OPTIONS, since
  // names are matched to parameters by position. keep_alive counts self as 1 and llm as 2, so
  // config is 3, the ten swarm settings are 4 to 13, on_event is 14 and driver is 15. Adding a
  // parameter before driver means raising that number, or the wrong object is kept alive.
  py::class_<orch::SwarmOrchestrator, orch::BaseOrchestrator>(swarm, "SwarmOrchestrator")
      .def(py::init([](orch::LLMBackendPtr llm, std::optional<orch::OrchestratorConfig> config,
                       std::vector<std::string> phases, int challenge_cap, int focus_resolution_attempts,
                       int focus_retry_rounds, int max_decomposition_depth, int max_subchallenges, bool use_arxiv,
                       bool use_web, int synthesis_findings_threshold, int synthesis_iteration_interval,
                       py::object on_event, py::object driver, std::optional<int> max_iterations,
                       std::optional<double> quality_threshold, std::optional<bool> store_to_neo4j,
                       std::optional<std::string> investigation_id) {
             // Filled by position as well. Several neighbours are plain integers, so swapping two
             // of them would still compile and silently exchange their meaning.
             orch::SwarmSettings settings{std::move(phases),
                                          challenge_cap,
                                          focus_resolution_attempts,
                                          focus_retry_rounds,
                                          max_decomposition_depth,
                                          max_subchallenges,
                                          use_arxiv,
                                          use_web,
                                          synthesis_findings_threshold,
                                          synthesis_iteration_interval};
             settings.terminal = &std::cout;  // the Python agent program's own standard output
             // Holds references to Python objects, so it is built, used and destroyed inside the
             // constructor call, where the GIL is held.
             CommonArgs common{on_event,          driver,         max_iterations,
                               quality_threshold, store_to_neo4j, std::move(investigation_id)};
             return std::make_unique<orch::SwarmOrchestrator>(std::move(llm), config, std::move(settings),
                                                              options_from(common));
           }),
           py::arg("llm"), py::arg("config") = py::none(), py::kw_only(),
           py::arg("phases") = std::vector<std::string>{}, py::arg("challenge_cap") = 20,
           py::arg("focus_resolution_attempts") = 8, py::arg("focus_retry_rounds") = 3,
           py::arg("max_decomposition_depth") = 3, py::arg("max_subchallenges") = 5, py::arg("use_arxiv") = true,
           py::arg("use_web") = true, py::arg("synthesis_findings_threshold") = 3,
           py::arg("synthesis_iteration_interval") = 5, VELMORA_ORCH_OPTIONS, py::keep_alive<1, 15>())
      .def("has_phase", &orch::SwarmOrchestrator::has_phase, py::arg("phase"))
      .def_readwrite("phases", &orch::SwarmOrchestrator::phases)
      .def_readwrite("focus_mode", &orch::SwarmOrchestrator::focus_mode)
      .def_readwrite("focus_mode_locked", &orch::SwarmOrchestrator::focus_mode_locked);

  py::module_ loop = submodule(top, "orchestrators.loop");
  // With only llm and config ahead of the common options, on_event is argument 4 and driver is 5,
  // which is the number given to keep_alive.
  py::class_<orch::LoopOrchestrator, orch::BaseOrchestrator>(loop, "LoopOrchestrator")
      .def(py::init([](orch::LLMBackendPtr llm, std::optional<orch::OrchestratorConfig> config, py::object on_event,
                       py::object driver, std::optional<int> max_iterations, std::optional<double> quality_threshold,
                       std::optional<bool> store_to_neo4j, std::optional<std::string> investigation_id) {
             CommonArgs common{on_event,          driver,         max_iterations,
                               quality_threshold, store_to_neo4j, std::move(investigation_id)};
             // The third constructor argument has no Python keyword and is passed as nullptr.
             return std::make_unique<orch::LoopOrchestrator>(std::move(llm), config, nullptr, options_from(common));
           }),
           py::arg("llm"), py::arg("config") = py::none(), py::kw_only(), VELMORA_ORCH_OPTIONS, py::keep_alive<1, 5>());

  py::module_ pipeline = submodule(top, "orchestrators.pipeline");
  // The steps argument sits between llm and config and moves driver to position 6 for keep_alive.
  py::class_<orch::PipelineOrchestrator, orch::BaseOrchestrator>(pipeline, "PipelineOrchestrator")
      .def(py::init([](orch::LLMBackendPtr llm, py::object steps, std::optional<orch::OrchestratorConfig> config,
                       py::object on_event, py::object driver, std::optional<int> max_iterations,
                       std::optional<double> quality_threshold, std::optional<bool> store_to_neo4j,
                       std::optional<std::string> investigation_id) {
             CommonArgs common{on_event,          driver,         max_iterations,
                               quality_threshold, store_to_neo4j, std::move(investigation_id)};
             // The steps are converted before the orchestrator is constructed, so a malformed pair
             // raises its error without leaving a half-built object. None gives an empty pipeline
             // that add_step can fill later.
             return std::make_unique<orch::PipelineOrchestrator>(std::move(llm), steps_from(steps), config,
                                                                 options_from(common));
           }),
           py::arg("llm"), py::arg("steps") = py::none(), py::arg("config") = py::none(), py::kw_only(),
           VELMORA_ORCH_OPTIONS, py::keep_alive<1, 6>())
      .def(
          "add_step",
          [](orch::PipelineOrchestrator& self, std::string name, py::object function) {
            // Uses the same wrapper as the constructor's steps, so functions added later follow
            // the same rules for the GIL and for return values.
            self.add_step(std::move(name), step_function(std::move(function)));
          },
          py::arg("name"), py::arg("function"))
      .def_property_readonly("step_names", [](const orch::PipelineOrchestrator& self) {
        // The names are copied into a new vector on each read, in step order, so changing the
        // returned value does not alter the pipeline.
        std::vector<std::string> names;
        for (const auto& s : self.steps) names.push_back(s.name);
        return names;
      });
#undef VELMORA_ORCH_OPTIONS
}

}  // namespace velmora::python
