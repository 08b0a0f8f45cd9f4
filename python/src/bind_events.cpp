#include "common.h"

#include <chrono>

#include "velmora/core/events.h"

namespace velmora::python {

namespace events = velmora::core::events;

void bind_events(py::module_ top) {
  py::module_ m = submodule(top, "core.events");
  auto release = py::call_guard<py::gil_scoped_release>();

  m.attr("RECENT_LIMIT") = events::RECENT_LIMIT;
  m.attr("RECENT_TTL_SECONDS") = events::RECENT_TTL_SECONDS;

  py::class_<events::EventSystem>(m, "EventSystem")
      .def(py::init([](std::string host, int port, double connect_timeout) {
             auto timeout = std::chrono::milliseconds(static_cast<std::int64_t>(connect_timeout * 1000));
             py::gil_scoped_release unlocked;
             return std::make_unique<events::EventSystem>(std::move(host), port, timeout,
                                                          events::program_configuration());
           }),
           py::arg("host") = "localhost", py::arg("port") = 6379, py::arg("connect_timeout") = 1.0)
      .def("redis_available", &events::EventSystem::redis_available)
      .def_property_readonly("host", &events::EventSystem::host)
      .def_property_readonly("port", &events::EventSystem::port)
      .def(
          "emit",
          [](events::EventSystem& self, const std::string& message, const py::kwargs& kwargs) {
            Json fields = kwargs_json(kwargs);
            py::gil_scoped_release unlocked;
            self.emit(message, fields);
          },
          py::arg("message"))
      .def(
          "flush",
          [](events::EventSystem& self, double timeout) {
            py::gil_scoped_release unlocked;
            return self.flush(std::chrono::milliseconds(static_cast<std::int64_t>(timeout * 1000)));
          },
          py::arg("timeout") = 5.0)
      .def("get_recent", &events::EventSystem::get_recent, py::arg("workspace"), py::arg("limit") = 100, release)
      .def("get_stats", &events::EventSystem::get_stats, py::arg("workspace"), release)
      .def("dropped", &events::EventSystem::dropped);

  // The process's shared system stays the process's: Python only borrows it.
  m.def("_get_event_system", &events::_get_event_system, py::return_value_policy::reference, release);
  m.def(
      "emit",
      [](const std::string& message, const py::kwargs& kwargs) {
        Json fields = kwargs_json(kwargs);
        py::gil_scoped_release unlocked;
        events::emit(message, fields);
      },
      py::arg("message"));
}

}  // namespace velmora::python
