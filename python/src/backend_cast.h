// Backends written in Python: a subclass of LLMBackend keeps its Python object (its overrides and
// its own attributes) alive for as long as any C++ part of the toolkit holds the backend, so an
// orchestrator or handler given `MyBackend()` inline can still call into it later. Including this
// header makes every std::shared_ptr<LLMBackend> parameter load that way.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "velmora/sdk/llm/backend.h"

namespace pybind11::detail {

template <>
struct type_caster<std::shared_ptr<velmora::sdk::llm::LLMBackend>>
    : copyable_holder_caster<velmora::sdk::llm::LLMBackend, std::shared_ptr<velmora::sdk::llm::LLMBackend>> {
  using Backend = velmora::sdk::llm::LLMBackend;
  using Base = copyable_holder_caster<Backend, std::shared_ptr<Backend>>;

  bool load(handle src, bool convert) {
    if (!Base::load(src, convert)) return false;
    if (src.is_none() || type::handle_of(src).is(type::of<Backend>())) return true;  // made by the toolkit
    auto keep = std::shared_ptr<object>(new object(reinterpret_borrow<object>(src)), [](object* o) {
      gil_scoped_acquire gil;
      delete o;
    });
    // Owning the Python object owns the C++ backend inside it.
    holder = std::shared_ptr<Backend>(keep, holder.get());
    return true;
  }
};

}  // namespace pybind11::detail
