/*
 * Exposes the Neo4j driver to Python as the platform.neo4j submodule. A Driver opens sessions, a
 * session's run turns Python parameters into neo4j::Value by way of Json, and the Result it
 * returns hands records back as dicts through row. Running a query, fetching records and closing
 * all release the GIL, while the conversions before and after them hold it, because they touch
 * Python objects.
 */
#include "common.h"

#include "platform/neo4j/driver.h"
#include "platform/neo4j/value_json.h"

namespace velmora::python {

namespace neo4j = velmora::platform::neo4j;

namespace {

// Recurses through arrays and objects, so {"ids": [1, 2]} becomes a Map holding a List of two
// integer Values. Null, and any other kind without a case of its own, ends as a
// default-constructed Value.
neo4j::Value to_value(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean: return neo4j::Value(j.get<bool>());
    case Json::value_t::number_integer: return neo4j::Value(j.get<std::int64_t>());
    case Json::value_t::number_unsigned: return neo4j::Value(static_cast<std::int64_t>(j.get<std::uint64_t>()));
    case Json::value_t::number_float: return neo4j::Value(j.get<double>());
    case Json::value_t::string: return neo4j::Value(j.get<std::string>());
    case Json::value_t::binary: {
      neo4j::Bytes bytes;
      bytes.data.assign(j.get_binary().begin(), j.get_binary().end());
      return neo4j::Value(std::move(bytes));
    }
    case Json::value_t::array: {
      neo4j::List list;
      for (const auto& e : j) list.push_back(to_value(e));
      return neo4j::Value(std::move(list));
    }
    case Json::value_t::object: {
      neo4j::Map map;
      for (const auto& [k, v] : j.items()) map.append(k, to_value(v));
      return neo4j::Value(std::move(map));
    }
    default: return neo4j::Value();
  }
}

// Query parameters: the mapping given positionally, then keyword parameters over it.
neo4j::Map parameters_from(const py::object& parameters, const py::kwargs& kwargs) {
  // The dict goes in first and the keywords are set after it, so run(q, {"a": 1}, a=2) sends a as
  // 2. A parameter that is itself called query or parameters can only come in the dict, because
  // run binds those two keywords to its own arguments.
  neo4j::Map out;
  if (!parameters.is_none()) {
    if (!py::isinstance<py::dict>(parameters)) throw py::type_error("parameters must be a dict");
    const Json given = from_python(parameters);
    for (const auto& [k, v] : given.items()) out.set(k, to_value(v));
  }
  for (auto item : kwargs) out.set(item.first.cast<std::string>(), to_value(from_python(item.second)));
  return out;
}

py::dict row(const neo4j::Record& record) { return to_python(platform::neo4j::to_json(record.data())); }

neo4j::AuthToken auth_from(const py::object& auth) {
  if (py::isinstance<neo4j::AuthToken>(auth)) return auth.cast<neo4j::AuthToken>();
  if (py::isinstance<py::tuple>(auth) || py::isinstance<py::list>(auth)) {
    auto items = auth.cast<std::vector<std::string>>();
    // A sequence of any other length falls through to the TypeError below. An item that will not
    // convert to a string fails earlier, in the cast.
    if (items.size() == 2) return neo4j::basic_auth(items[0], items[1]);
  }
  throw py::type_error("auth must be basic_auth(user, password) or a (user, password) pair");
}

}  // namespace

void bind_neo4j(py::module_ top) {
  py::module_ m = submodule(top, "platform.neo4j");

  py::class_<neo4j::AuthToken>(m, "AuthToken")
      .def_readonly("scheme", &neo4j::AuthToken::scheme)
      .def_readonly("principal", &neo4j::AuthToken::principal)
      // The password is never shown.
      .def("__repr__", [](const neo4j::AuthToken& a) {
        return "AuthToken(scheme='" + a.scheme + "', principal='" + a.principal + "')";
      });
  m.def("basic_auth", &neo4j::basic_auth, py::arg("user"), py::arg("password"));

  py::class_<neo4j::Result>(m, "Result")
      .def("keys", &neo4j::Result::keys)
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__",
           [](neo4j::Result& self) {
             // The record is declared outside the inner block so that it outlives the release:
             // next may wait without the GIL, but row creates Python objects and needs it back.
             std::optional<neo4j::Record> record;
             {
               py::gil_scoped_release release;
               record = self.next();
             }
             // An empty optional marks the end of the records, and StopIteration is how a Python
             // for loop learns of it.
             if (!record) throw py::stop_iteration();
             return row(*record);
           })
      .def("single",
           [](neo4j::Result& self) -> py::object {
             std::optional<neo4j::Record> record;
             {
               py::gil_scoped_release release;
               record = self.single();
             }
             if (!record) return py::none();
             return row(*record);
           })
      .def("data",
           [](neo4j::Result& self) {
             // The records are gathered in C++ storage without the GIL, so other Python threads
             // are held up only while the dicts are built.
             std::vector<neo4j::Record> records;
             {
               py::gil_scoped_release release;
               records = self.list();
             }
             py::list out;
             for (const auto& r : records) out.append(row(r));
             return out;
           })
      .def("consume", [](neo4j::Result& self) {
        py::gil_scoped_release release;
        self.consume();
      });

  py::class_<neo4j::Session>(m, "Session")
      .def(
          "run",
          [](neo4j::Session& self, const std::string& query, py::object parameters, const py::kwargs& kwargs) {
            // Reading the parameters touches Python objects, so it has to be finished before the
            // GIL is released.
            neo4j::Map params = parameters_from(parameters, kwargs);
            py::gil_scoped_release release;
            return self.run(query, std::move(params));
          },
          py::arg("query"), py::arg("parameters") = py::none())
      .def("close", &neo4j::Session::close, py::call_guard<py::gil_scoped_release>())
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](neo4j::Session& self, py::args) {
        py::gil_scoped_release release;
        self.close();
        // False tells Python not to suppress an exception raised inside the with block.
        return false;
      });

  py::class_<neo4j::Driver>(m, "Driver")
      .def(py::init([](const std::string& uri, py::object auth, std::optional<double> timeout) {
             neo4j::DriverConfig config;
             // None, zero and negative timeouts keep the DriverConfig defaults. Otherwise seconds
             // become whole milliseconds, cut off rather than rounded: 2.5 gives 2500 and 1.2345
             // gives 1234.
             if (timeout && *timeout > 0) {
               config.io_timeout = std::chrono::milliseconds(static_cast<long long>(*timeout * 1000));
               // The timeout can lower the connect limit but not raise it, so a large value leaves
               // the default connect limit in place.
               config.connect_timeout = std::min(config.connect_timeout, config.io_timeout);
             }
             return std::make_unique<neo4j::Driver>(uri, auth_from(auth), config);
           }),
           py::arg("uri"), py::arg("auth"), py::arg("timeout") = std::nullopt)
      .def("session", [](neo4j::Driver& self) { return self.session(); })
      .def("verify_connectivity", &neo4j::Driver::verify_connectivity, py::call_guard<py::gil_scoped_release>())
      .def("close", &neo4j::Driver::close, py::call_guard<py::gil_scoped_release>())
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](neo4j::Driver& self, py::args) {
        py::gil_scoped_release release;
        self.close();
        return false;
      });
}

}  // namespace velmora::python
