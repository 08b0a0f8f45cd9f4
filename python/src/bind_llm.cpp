#include "common.h"

#include "velmora/sdk/llm/backend.h"

namespace velmora::python {

namespace llm = velmora::sdk::llm;

namespace {

llm::Messages messages_from(const py::list& items) {
  llm::Messages out;
  for (auto item : items) out.push_back(from_python(item));
  return out;
}

// Lets a Python class derive from LLMBackend: generate (required) and chat look for the Python
// override first. The toolkit calls them from its own threads, so each call takes the
// GIL for itself. A backend made from Python counts as available.
class PyLLMBackend : public llm::LLMBackend {
 public:
  explicit PyLLMBackend(llm::LLMConfig config) : llm::LLMBackend(std::move(config)) { _initialized = true; }

  llm::LLMResponse generate(const std::string& prompt, const std::optional<std::string>& system,
                            std::optional<int> max_tokens, std::optional<double> temperature,
                            const llm::Options& options) override {
    py::gil_scoped_acquire gil;
    py::function override = py::get_override(static_cast<const llm::LLMBackend*>(this), "generate");
    if (!override) throw std::logic_error(class_name() + " must implement generate()");
    py::object reply = override(prompt, system, max_tokens, temperature, **to_python(options));
    return reply_of(reply);
  }

  llm::LLMResponse chat(const llm::Messages& messages, const llm::Options& options) override {
    {
      py::gil_scoped_acquire gil;
      if (py::function override = py::get_override(static_cast<const llm::LLMBackend*>(this), "chat")) {
        py::list history;
        for (const auto& message : messages) history.append(to_python(message));
        return reply_of(override(history, **to_python(options)));
      }
    }
    return llm::LLMBackend::chat(messages, options);
  }

  // The Python class's own name, as in the backend's text form.
  std::string class_name() const override {
    py::gil_scoped_acquire gil;
    py::handle self = py::detail::get_object_handle(this, py::detail::get_type_info(typeid(llm::LLMBackend)));
    return self ? py::cast<std::string>(py::type::of(self).attr("__name__")) : "LLMBackend";
  }

 private:
  // generate and chat answer an LLMResponse; anything else is the override's fault, told by name.
  llm::LLMResponse reply_of(const py::object& reply) const {
    if (!py::isinstance<llm::LLMResponse>(reply)) {
      throw py::type_error(py::cast<std::string>(py::type::of(reply).attr("__name__")) +
                           " is not an LLMResponse (from a Python backend's generate or chat)");
    }
    return reply.cast<llm::LLMResponse>();
  }
};

}  // namespace

void bind_llm(py::module_ top) {
  py::module_ m = submodule(top, "sdk.llm.backend");
  // A setting or option the callee does not know is a wrong call, as in a keyword call.
  py::register_exception<llm::ArgumentError>(m, "ArgumentError", PyExc_TypeError);

  py::class_<llm::LLMConfig>(m, "LLMConfig")
      .def(py::init([](std::string provider, std::optional<std::string> model, std::optional<std::string> api_key,
                       const py::kwargs& kwargs) {
             llm::Options settings = kwargs_json(kwargs);
             return llm::LLMBackend::resolve_config(std::move(provider), std::move(model), std::move(api_key),
                                                    settings);
           }),
           py::arg("provider"), py::arg("model") = py::none(), py::arg("api_key") = py::none())
      .def_readwrite("provider", &llm::LLMConfig::provider)
      .def_readwrite("model", &llm::LLMConfig::model)
      .def_readwrite("api_key", &llm::LLMConfig::api_key)
      .def_readwrite("api_base", &llm::LLMConfig::api_base)
      .def_readwrite("temperature", &llm::LLMConfig::temperature)
      .def_readwrite("max_tokens", &llm::LLMConfig::max_tokens)
      .def_readwrite("top_p", &llm::LLMConfig::top_p)
      .def_readwrite("timeout", &llm::LLMConfig::timeout)
      .def_readwrite("retry_attempts", &llm::LLMConfig::retry_attempts)
      .def_readwrite("retry_delay", &llm::LLMConfig::retry_delay)
      .def_readwrite("extra", &llm::LLMConfig::extra)
      .def("__repr__", &llm::LLMConfig::to_string);

  py::class_<llm::LLMResponse>(m, "LLMResponse")
      .def(py::init<std::string, std::string, std::string>(), py::arg("content"), py::arg("model"), py::arg("provider"))
      .def_readwrite("content", &llm::LLMResponse::content)
      .def_readwrite("model", &llm::LLMResponse::model)
      .def_readwrite("provider", &llm::LLMResponse::provider)
      .def_readwrite("tokens_used", &llm::LLMResponse::tokens_used)
      .def_readwrite("finish_reason", &llm::LLMResponse::finish_reason)
      .def_readwrite("raw_response", &llm::LLMResponse::raw_response)
      .def("__str__", &llm::LLMResponse::str);

  py::class_<llm::LLMBackend, PyLLMBackend, std::shared_ptr<llm::LLMBackend>>(m, "LLMBackend")
      // For subclasses written in Python: LLMBackend(config) or LLMBackend(provider, model=...).
      .def(py::init<llm::LLMConfig>(), py::arg("config"))
      .def(py::init([](const std::string& provider, std::optional<std::string> model) {
             llm::LLMConfig config;
             config.provider = provider;
             config.model = std::move(model);
             return std::make_shared<PyLLMBackend>(std::move(config));
           }),
           py::arg("provider"), py::arg("model") = py::none())
      .def_property_readonly_static("DEFAULT_MODELS",
                                    [](py::object) {
                                      py::dict out;
                                      for (const auto& [provider, model] : llm::LLMBackend::DEFAULT_MODELS())
                                        out[py::str(provider)] = model;
                                      return out;
                                    })
      .def_static("default_model", &llm::LLMBackend::default_model, py::arg("provider"))
      .def_static(
          "create",
          [](std::optional<std::string> provider, std::optional<std::string> model, std::optional<std::string> api_key,
             const py::kwargs& kwargs) {
            llm::Options settings = kwargs_json(kwargs);
            py::gil_scoped_release release;
            return llm::LLMBackend::create(std::move(provider), std::move(model), std::move(api_key), settings);
          },
          py::arg("provider") = py::none(), py::arg("model") = py::none(), py::arg("api_key") = py::none())
      .def_static(
          "resolve_config",
          [](std::optional<std::string> provider, std::optional<std::string> model, std::optional<std::string> api_key,
             const py::kwargs& kwargs) {
            return llm::LLMBackend::resolve_config(std::move(provider), std::move(model), std::move(api_key),
                                                   kwargs_json(kwargs));
          },
          py::arg("provider") = py::none(), py::arg("model") = py::none(), py::arg("api_key") = py::none())
      .def(
          "generate",
          [](llm::LLMBackend& self, const std::string& prompt, std::optional<std::string> system,
             std::optional<int> max_tokens, std::optional<double> temperature, const py::kwargs& kwargs) {
            llm::Options options = kwargs_json(kwargs);
            py::gil_scoped_release release;
            return self.generate(prompt, system, max_tokens, temperature, options);
          },
          py::arg("prompt"), py::arg("system") = py::none(), py::arg("max_tokens") = py::none(),
          py::arg("temperature") = py::none())
      .def(
          "chat",
          [](llm::LLMBackend& self, const py::list& messages, const py::kwargs& kwargs) {
            llm::Messages history = messages_from(messages);
            llm::Options options = kwargs_json(kwargs);
            py::gil_scoped_release release;
            return self.chat(history, options);
          },
          py::arg("messages"))
      // Awaitable forms: the blocking call runs on asyncio's worker threads.
      .def("agenerate",
           [](py::object self, py::args args, py::kwargs kwargs) {
             return py::module_::import("asyncio").attr("to_thread")(self.attr("generate"), *args, **kwargs);
           })
      .def("achat",
           [](py::object self, py::args args, py::kwargs kwargs) {
             return py::module_::import("asyncio").attr("to_thread")(self.attr("chat"), *args, **kwargs);
           })
      .def(
          "__call__",
          [](llm::LLMBackend& self, const std::string& prompt, const py::kwargs& kwargs) {
            llm::Options options = kwargs_json(kwargs);
            py::gil_scoped_release release;
            return self(prompt, options);
          },
          py::arg("prompt"))
      .def("is_available", &llm::LLMBackend::is_available)
      .def("call_tally",
           [](const llm::LLMBackend& self) {
             const llm::LLMBackend::CallTally tally = self.call_tally();
             py::dict out;
             out["succeeded"] = tally.succeeded;
             out["failed"] = tally.failed;
             out["last_error"] = tally.last_error;
             return out;
           })
      .def("get_info", &llm::LLMBackend::get_info)
      .def_property_readonly("class_name", &llm::LLMBackend::class_name)
      .def_readonly("config", &llm::LLMBackend::config)
      .def_readonly("provider", &llm::LLMBackend::provider)
      .def_readonly("model", &llm::LLMBackend::model)
      .def("__repr__", &llm::LLMBackend::to_string)
      .def("__str__", &llm::LLMBackend::to_string);
}

}  // namespace velmora::python
