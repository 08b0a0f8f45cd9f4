// Run-event metadata in Python: a dict whose record entries are the very records the C++ side
// holds (shared, not copied) and whose other entries are plain values.
#pragma once

#include "common.h"
#include "velmora/sdk/agents/run_event.h"

namespace velmora::python {

py::dict metadata_to_python(const sdk::agents::EventMetadata& metadata);
sdk::agents::EventMetadata metadata_from_python(const py::dict& metadata);

// A Python callable (message, metadata) as the C++ run-event callback; None gives no callback.
sdk::agents::OnEvent on_event_from_python(const py::object& callback);

}  // namespace velmora::python
