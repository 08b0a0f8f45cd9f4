/*
 * Exposes the C++ research event handler to Python and lets Python supply its recorder, filters
 * and language-model function. Arguments pass through handler_constructor into HandlerArgs, and
 * make_handler turns them into options plus a recorder factory. A recorder made by a Python
 * factory is wrapped in PyRunRecorder, which forwards the recorder calls to the Python object.
 * Many bound methods drop the GIL while the handler works, so the wrappers here take it back
 * before they touch Python. The handler gets the driver as a raw pointer, which is why the
 * constructing bindings tie the driver's lifetime to the handler's.
 */
#include "common.h"
#include "velmora/ui/run_recorder.h"

#include <pybind11/functional.h>

#include <unistd.h>

#include <iostream>

#include "event_metadata.h"
#include "platform/log.h"
#include "platform/neo4j/driver.h"
#include "velmora/config.h"
#include "velmora/core/events.h"
#include "velmora/sdk/llm/backend.h"
#include "velmora/ui/research_handler.h"

namespace velmora::python {

namespace ui = velmora::ui;
namespace st = velmora::sdk::structures;
namespace neo4j = velmora::platform::neo4j;

namespace {

// Turns the saved variant into the argument for a Python recorder's save. A null record pointer
// becomes None, and an UnknownItem becomes its type name as a str, so one holding "dict" arrives
// as the text "dict". The caller must hold the GIL, since Python objects are created here.
py::object save_item_to_python(const ui::SaveItem& item) {
  return std::visit(
      [](const auto& p) -> py::object {
        if constexpr (std::is_same_v<std::decay_t<decltype(p)>, ui::UnknownItem>)
          return py::str(p.type_name);
        else
          return p ? py::cast(p) : py::none();
      },
      item);
}

// A run recorder written in Python: any object with the recorder's methods. saved_count and
// skipped_count may be attributes or methods.
class PyRunRecorder : public ui::RunRecorder {
 public:
  explicit PyRunRecorder(py::object recorder) : recorder_(std::move(recorder)) {}
  // The member's own destructor runs after this body, when the GIL guard is already gone. Dropping
  // the reference here, under the guard, leaves an empty object behind, so nothing Python-related
  // remains to be released without the GIL.
  ~PyRunRecorder() override {
    py::gil_scoped_acquire gil;
    recorder_ = py::object();
  }

  // The guard comes first because converting the arguments already creates Python objects. An
  // exception raised by the Python method leaves as py::error_already_set and is not caught in
  // this class.
  void on_event(const std::string& message, const ui::EventMetadata& metadata) override {
    py::gil_scoped_acquire gil;
    recorder_.attr("on_event")(message, metadata_to_python(metadata));
  }
  // The answer is judged by Python truth, so a recorder whose save returns None counts as not
  // having saved. This differs from mark_completed, where None counts as success.
  bool save(const ui::SaveItem& item) override {
    py::gil_scoped_acquire gil;
    return py::bool_(recorder_.attr("save")(save_item_to_python(item)));
  }
  bool save_finding(const st::FindingPtr& finding) override { return call_bool("save_finding", finding); }
  bool save_challenge(const st::ChallengePtr& challenge) override { return call_bool("save_challenge", challenge); }
  bool save_hypothesis(const st::HypothesisPtr& hypothesis) override {
    return call_bool("save_hypothesis", hypothesis);
  }
  // A recorder that answers nothing is taken at its word that the end was written.
  bool mark_completed(bool success) override {
    // None gives true, while any other answer goes by its Python truth: False or 0 gives false,
    // and True gives true.
    py::gil_scoped_acquire gil;
    py::object written = recorder_.attr("mark_completed")(success);
    return written.is_none() || py::bool_(written);
  }
  void mark_paused() override {
    py::gil_scoped_acquire gil;
    recorder_.attr("mark_paused")();
  }
  // The Python method receives four positional arguments in this order, so a recorder must accept
  // findings, challenges, hypotheses and iteration in the same sequence.
  void restore_state(const std::vector<st::FindingPtr>& findings, const std::vector<st::ChallengePtr>& challenges,
                     const std::vector<st::HypothesisPtr>& hypotheses, int iteration) override {
    py::gil_scoped_acquire gil;
    recorder_.attr("restore_state")(findings, challenges, hypotheses, iteration);
  }
  // The conversion to Json runs while the guard is still alive, so the result no longer depends on
  // the Python object once the GIL is given up.
  Json get_stats() override {
    py::gil_scoped_acquire gil;
    return from_python(recorder_.attr("get_stats")());
  }
  std::optional<Json> get_dedup_stats() override {
    py::gil_scoped_acquire gil;
    py::object stats = recorder_.attr("get_dedup_stats")();
    // None maps to an empty optional, which keeps "no deduplication figures" apart from an empty
    // dict, which is still converted and returned as a value.
    if (stats.is_none()) return std::nullopt;
    return from_python(stats);
  }
  int saved_count() const override { return count("saved_count"); }
  int skipped_count() const override { return count("skipped_count"); }

 private:
  // Shared path for the three typed save methods. The name must match the Python method exactly,
  // because it is looked up at each call, and a missing method shows up as a Python AttributeError
  // at that moment. As with save, a None answer reads as false.
  template <class Ptr>
  bool call_bool(const char* name, const Ptr& record) {
    py::gil_scoped_acquire gil;
    return py::bool_(recorder_.attr(name)(record));
  }
  // Looks the name up on each call, so the count is current and not cached. With saved_count = 3
  // as an attribute the lookup gives 3 directly; with a method the lookup gives a callable, which
  // is called to obtain the 3. A value that cannot be converted to int makes the cast throw.
  int count(const char* name) const {
    py::gil_scoped_acquire gil;
    py::object value = recorder_.attr(name);
    if (PyCallable_Check(value.ptr())) value = value();
    return value.cast<int>();
  }

  py::object recorder_;
};

// What the recorder factory is told, for a recorder written in Python.
void bind_recorder_options(py::module_& m) {
  // The fields are read-only from Python. This registration is also what lets recorder_factory
  // cast the options to a Python object; without it that cast would throw.
  py::class_<ui::RecorderOptions>(m, "RecorderOptions")
      .def_property_readonly("driver",
                             [](const ui::RecorderOptions& o) -> py::object {
                               // A missing driver is shown as None. Otherwise the reference policy
                               // hands out the existing driver without giving Python ownership, so
                               // collecting the Python object never deletes a driver that C++
                               // still uses.
                               if (!o.driver) return py::none();
                               return py::cast(o.driver, py::return_value_policy::reference);
                             })
      .def_readonly("investigation_id", &ui::RecorderOptions::investigation_id)
      .def_readonly("auto_save", &ui::RecorderOptions::auto_save)
      .def_readonly("verbose", &ui::RecorderOptions::verbose)
      .def_readonly("finding_filter", &ui::RecorderOptions::finding_filter)
      .def_readonly("challenge_filter", &ui::RecorderOptions::challenge_filter)
      .def_readonly("hypothesis_filter", &ui::RecorderOptions::hypothesis_filter)
      .def_property_readonly("workspace_path",
                             [](const ui::RecorderOptions& o) -> std::optional<std::string> {
                               // An unset path becomes None, and a set one is handed over as text,
                               // so Python sees a str and not a path object.
                               if (!o.workspace_path) return std::nullopt;
                               return o.workspace_path->string();
                             })
      .def_readonly("dedup_enabled", &ui::RecorderOptions::dedup_enabled)
      .def_readonly("llm_func", &ui::RecorderOptions::llm_func)
      .def_readonly("workspace", &ui::RecorderOptions::workspace);
}

// The recorder factory: a Python callable that takes the RecorderOptions and returns a recorder.
ui::RecorderFactory recorder_factory(py::object make_recorder) {
  // The callable is captured by value in the returned function, so it outlives this call and stays
  // available whenever the factory runs.
  PyCallable make(std::move(make_recorder));
  return [make](const ui::RecorderOptions& options) -> std::unique_ptr<ui::RunRecorder> {
    py::gil_scoped_acquire gil;
    // The options arrive by reference and may end with this call, so Python is given its own copy,
    // which a recorder can keep. The driver pointer inside the copy still refers to the same
    // driver and does not own it.
    py::object recorder = make(py::cast(options, py::return_value_policy::copy));
    // Rejecting None here reports the mistake at creation. Otherwise the wrapper would be built
    // around None and fail later, at its first method lookup. Locals are destroyed in reverse
    // order, so the recorder reference is released before the GIL guard.
    if (recorder.is_none()) throw std::invalid_argument("the recorder factory returned no recorder");
    return std::make_unique<PyRunRecorder>(recorder);
  };
}

// The language-model function: a backend (its reply text) or any callable from text to text.
ui::LLMFunc llm_func_from(const py::object& llm) {
  // None yields a null function, so whoever receives the result must allow for having no language
  // model.
  if (llm.is_none()) return nullptr;
  if (py::isinstance<sdk::llm::LLMBackend>(llm)) {
    // The captured shared pointer keeps the backend alive for as long as the returned function
    // exists, even if Python drops its own reference. The call goes straight to the C++ operator,
    // so no GIL is taken at this point.
    auto backend = llm.cast<std::shared_ptr<sdk::llm::LLMBackend>>();
    return [backend](const std::string& prompt) { return (*backend)(prompt); };
  }
  PyCallable call(llm);
  return [call](const std::string& prompt) {
    // The function may be called from code running without the GIL, so it is taken for both the
    // call and the conversion of the reply. A reply that cannot be converted to a string makes the
    // cast throw.
    py::gil_scoped_acquire gil;
    return call(prompt).cast<std::string>();
  };
}

// The bounds on the embedding model's download from that configuration. A configuration that cannot
// be read or holds a bound that is no positive number leaves the model to the cache, as a
// download refused for it would.
std::optional<sdk::dedup::HubLimits> hub_limits() {
  const auto& global = core::events::program_configuration();
  if (!global) return std::nullopt;
  try {
    // The three limits are returned together or not at all: if reading the last one throws, the
    // two already read are discarded and the result is empty.
    return sdk::dedup::HubLimits{config::limit(*global, config::limits::reply_bytes),
                                 config::limit(*global, config::limits::download_bytes),
                                 config::limit(*global, config::limits::stall_seconds)};
  } catch (const std::exception& e) {
    platform::log::logger("velmora.python")->debug("The embedding model will not be downloaded: {}", e.what());
    return std::nullopt;
  }
}

// Carries the constructor arguments to make_handler. It is filled by position, so the field order
// must match both brace lists below. Exchanging two neighbouring flags such as use_loaders and
// verbose would still compile and silently swap their meaning.
struct HandlerArgs {
  py::object make_recorder;
  py::object driver;
  std::string investigation_id;
  bool auto_save;
  bool use_loaders;
  bool verbose;
  ui::FilterFunc<st::Finding> finding_filter;
  ui::FilterFunc<st::Challenge> challenge_filter;
  ui::FilterFunc<st::Hypothesis> hypothesis_filter;
  std::optional<std::string> workspace;
  bool emit_to_redis;
  std::string agent_name;
  bool dedup_enabled;
  py::object llm_func;
};

// Must run with the GIL held, because it inspects and casts Python objects. The argument is taken
// by value so that its strings, filters and factory can be moved out; after that its moved-from
// fields must not be read.
std::unique_ptr<ui::ResearchEventHandler> make_handler(HandlerArgs a) {
  ui::ResearchHandlerOptions options;
  options.terminal = &std::cout;  // the Python agent program's own standard output
  options.errors = &std::cerr;    // and its standard error
  // Asks about the error descriptor itself, so errors redirected to a file give false even when
  // standard output is still a terminal.
  options.errors_terminal = ::isatty(STDERR_FILENO) != 0;
  options.hub_limits = hub_limits();
  // This pointer does not own the driver, so the binding that calls make_handler has to keep the
  // Python driver alive. An object that is not a Driver makes the cast throw before any handler
  // exists.
  options.driver = a.driver.is_none() ? nullptr : a.driver.cast<neo4j::Driver*>();
  options.investigation_id = std::move(a.investigation_id);
  options.auto_save = a.auto_save;
  options.use_loaders = a.use_loaders;
  options.verbose = a.verbose;
  options.finding_filter = std::move(a.finding_filter);
  options.challenge_filter = std::move(a.challenge_filter);
  options.hypothesis_filter = std::move(a.hypothesis_filter);
  options.workspace = std::move(a.workspace);
  options.emit_to_redis = a.emit_to_redis;
  options.agent_name = std::move(a.agent_name);
  options.dedup_enabled = a.dedup_enabled;
  options.llm_func = llm_func_from(a.llm_func);
  // Without a Python factory the handler records through the system's own run recorder.
  ui::RecorderFactory factory =
      a.make_recorder.is_none() ? ui::run_recorder_factory() : recorder_factory(std::move(a.make_recorder));
  return std::make_unique<ui::ResearchEventHandler>(std::move(options), factory);
}

// Adapts make_handler to a callable with a written-out signature, from which pybind11 works out
// the argument conversions. The finished handler is passed to f, so the class constructor and the
// module function share one parameter list. That list must stay in the same order as
// VELMORA_HANDLER_ARGS.
template <class F>
auto handler_constructor(F&& f) {
  return [f = std::forward<F>(f)](
             py::object make_recorder, py::object driver, std::string investigation_id, bool auto_save,
             bool use_loaders, bool verbose, ui::FilterFunc<st::Finding> finding_filter,
             ui::FilterFunc<st::Challenge> challenge_filter, ui::FilterFunc<st::Hypothesis> hypothesis_filter,
             std::optional<std::string> workspace, bool emit_to_redis, std::string agent_name, bool dedup_enabled,
             py::object llm_func) {
    return f(
        make_handler({std::move(make_recorder), std::move(driver), std::move(investigation_id), auto_save, use_loaders,
                      verbose, std::move(finding_filter), std::move(challenge_filter), std::move(hypothesis_filter),
                      std::move(workspace), emit_to_redis, std::move(agent_name), dedup_enabled, std::move(llm_func)}));
  };
}

// Names and defaults for handler_constructor's parameters, in their order. After make_recorder
// everything is keyword-only, so a call passes driver=d, not a second positional value. The
// separate list at the end of bind_research_handler repeats these defaults and has to be changed
// along with them.
#define VELMORA_HANDLER_ARGS                                                                                       \
  py::arg("make_recorder"), py::kw_only(),                                                                         \
      py::arg("driver") = py::none(), py::arg("investigation_id") = "", py::arg("auto_save") = true,               \
      py::arg("use_loaders") = true, py::arg("verbose") = true, py::arg("finding_filter") = py::none(),            \
      py::arg("challenge_filter") = py::none(), py::arg("hypothesis_filter") = py::none(),                         \
      py::arg("workspace") = py::none(), py::arg("emit_to_redis") = true, py::arg("agent_name") = "ResearchAgent", \
      py::arg("dedup_enabled") = true, py::arg("llm_func") = py::none()

}  // namespace

void bind_research_handler(py::module_ top) {
  py::module_ m = submodule(top, "ui.research_handler");
  bind_recorder_options(m);
  // Releases the GIL after the arguments are converted and takes it back before the result is.
  // Other Python threads can run meanwhile, and a Python recorder reacquires it through
  // PyRunRecorder.
  auto release = py::call_guard<py::gil_scoped_release>();

  py::class_<ui::ResearchEventHandler>(m, "ResearchEventHandler")
      // The handler keeps the driver (argument 3: self, make_recorder, driver) alive.
      .def(py::init(handler_constructor([](std::unique_ptr<ui::ResearchEventHandler> h) { return h; })),
           VELMORA_HANDLER_ARGS, py::keep_alive<1, 3>())
      .def(
          "on_event",
          [](ui::ResearchEventHandler& self, const std::string& message, const py::dict& metadata) {
            // The dict must be read before the GIL is released; from then on the handler works
            // with the C++ copy alone.
            ui::EventMetadata md = metadata_from_python(metadata);
            py::gil_scoped_release unlocked;
            self.on_event(message, md);
          },
          py::arg("message"), py::arg("metadata"))
      // A bound method that an orchestrator can take as its on_event callback.
      .def("__call__",
           [](ui::ResearchEventHandler& self, const std::string& message, const py::dict& metadata) {
             ui::EventMetadata md = metadata_from_python(metadata);
             py::gil_scoped_release unlocked;
             self.on_event(message, md);
           })
      .def(
          "save",
          [](ui::ResearchEventHandler& self, py::object item) {
            // Sorts the Python object into the variant while the GIL is held. Whatever is none of
            // the three record types is kept as its type name and not rejected here, so passing
            // None gives an UnknownItem named "NoneType".
            ui::SaveItem saved;
            if (py::isinstance<st::Finding>(item))
              saved = item.cast<st::FindingPtr>();
            else if (py::isinstance<st::Challenge>(item))
              saved = item.cast<st::ChallengePtr>();
            else if (py::isinstance<st::Hypothesis>(item))
              saved = item.cast<st::HypothesisPtr>();
            else
              saved = ui::UnknownItem{py::str(py::type::of(item).attr("__name__"))};
            // Nothing below touches Python objects directly. The guard is declared last and so
            // destroyed first, which means the GIL is back before the item and the variant are
            // released.
            py::gil_scoped_release unlocked;
            return self.save(saved);
          },
          py::arg("item"))
      .def("save_finding", &ui::ResearchEventHandler::save_finding, py::arg("finding"), release)
      .def("save_challenge", &ui::ResearchEventHandler::save_challenge, py::arg("challenge"), release)
      .def("save_hypothesis", &ui::ResearchEventHandler::save_hypothesis, py::arg("hypothesis"), release)
      .def("stop", &ui::ResearchEventHandler::stop, release)
      .def("mark_completed", &ui::ResearchEventHandler::mark_completed, py::arg("success") = true, release)
      .def("mark_paused", &ui::ResearchEventHandler::mark_paused, release)
      .def("restore_state", &ui::ResearchEventHandler::restore_state,
           py::arg("findings") = std::vector<st::FindingPtr>{}, py::arg("challenges") = std::vector<st::ChallengePtr>{},
           py::arg("hypotheses") = std::vector<st::HypothesisPtr>{}, py::arg("iteration") = 0, release)
      .def("get_stats", &ui::ResearchEventHandler::get_stats, release)
      .def("get_dedup_stats", &ui::ResearchEventHandler::get_dedup_stats, release)
      .def_property_readonly("saved_count", &ui::ResearchEventHandler::saved_count)
      .def_property_readonly("skipped_count", &ui::ResearchEventHandler::skipped_count)
      .def_readonly("workspace", &ui::ResearchEventHandler::workspace)
      .def_readonly("investigation_id", &ui::ResearchEventHandler::investigation_id)
      .def_readonly("auto_save", &ui::ResearchEventHandler::auto_save);

  // Here 0 is the returned handler and 2 is the driver. A plain function has no self, so the
  // driver's number is one lower than in the class constructor above.
  m.def("create_research_handler", handler_constructor([](std::unique_ptr<ui::ResearchEventHandler> h) { return h; }),
        VELMORA_HANDLER_ARGS, py::keep_alive<0, 2>());
  m.def("is_plain_directory_name", &ui::is_plain_directory_name, py::arg("name"));

  // velmora.ui.run_recorder: the combined handler over the system's run recorder.
  py::module_ recorder = submodule(top, "ui.run_recorder");
  // Has no make_recorder parameter: it passes None in that place, which makes make_handler choose
  // the system's recorder factory. The driver therefore becomes the first parameter, and
  // keep_alive names it as 1 instead of 2.
  recorder.def(
      "create_research_handler",
      [](py::object driver, std::string investigation_id, bool auto_save, bool use_loaders, bool verbose,
         ui::FilterFunc<st::Finding> finding_filter, ui::FilterFunc<st::Challenge> challenge_filter,
         ui::FilterFunc<st::Hypothesis> hypothesis_filter, std::optional<std::string> workspace, bool emit_to_redis,
         std::string agent_name, bool dedup_enabled, py::object llm_func) {
        return make_handler({py::none(), std::move(driver), std::move(investigation_id), auto_save, use_loaders,
                             verbose, std::move(finding_filter), std::move(challenge_filter),
                             std::move(hypothesis_filter), std::move(workspace), emit_to_redis, std::move(agent_name),
                             dedup_enabled, std::move(llm_func)});
      },
      py::kw_only(), py::arg("driver") = py::none(), py::arg("investigation_id") = "", py::arg("auto_save") = true,
      py::arg("use_loaders") = true, py::arg("verbose") = true, py::arg("finding_filter") = py::none(),
      py::arg("challenge_filter") = py::none(), py::arg("hypothesis_filter") = py::none(),
      py::arg("workspace") = py::none(), py::arg("emit_to_redis") = true, py::arg("agent_name") = "ResearchAgent",
      py::arg("dedup_enabled") = true, py::arg("llm_func") = py::none(), py::keep_alive<0, 1>());
}

}  // namespace velmora::python
