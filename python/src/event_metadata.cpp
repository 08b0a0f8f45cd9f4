#include "event_metadata.h"

namespace velmora::python {

namespace agents = velmora::sdk::agents;
namespace st = velmora::sdk::structures;

py::dict metadata_to_python(const agents::EventMetadata& metadata) {
  py::dict out;
  for (const auto& [key, value] : metadata.entries()) {
    out[py::str(key)] = std::visit(
        [](const auto& v) -> py::object {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Json>) {
            return to_python(v);
          } else {
            return v ? py::cast(v) : py::none();
          }
        },
        value.value());
  }
  return out;
}

agents::EventMetadata metadata_from_python(const py::dict& metadata) {
  agents::EventMetadata out;
  for (auto item : metadata) {
    std::string key = item.first.cast<std::string>();
    py::handle v = item.second;
    if (py::isinstance<st::Finding>(v))
      out.set(key, v.cast<st::FindingPtr>());
    else if (py::isinstance<st::Hypothesis>(v))
      out.set(key, v.cast<st::HypothesisPtr>());
    else if (py::isinstance<st::Challenge>(v))
      out.set(key, v.cast<st::ChallengePtr>());
    else if (py::isinstance<st::ChallengeSynthesis>(v))
      out.set(key, v.cast<agents::ChallengeSynthesisPtr>());
    else
      out.set(key, agents::EventValue(from_python(v)));
  }
  return out;
}

agents::OnEvent on_event_from_python(const py::object& callback) {
  if (callback.is_none()) return nullptr;
  PyCallable call(callback);
  return [call](const std::string& message, const agents::EventMetadata& metadata) {
    py::gil_scoped_acquire gil;
    call(message, metadata_to_python(metadata));
  };
}

}  // namespace velmora::python
