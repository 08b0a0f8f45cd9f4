// Fixed-size reads and writes of a few bytes at any address, compiled to plain loads and
// stores: the engine's hot text work (record encoding, parameter names) handles pieces of a few
// bytes, for which a call to memcpy or memcmp costs more than the work.
#pragma once

#include <cstddef>
#include <cstring>

namespace velmora::graphd::bytes {

template <typename Word>
[[gnu::always_inline]] inline Word load(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

template <typename Word>
[[gnu::always_inline]] inline void store(char* p, Word w) {
  std::memcpy(p, &w, sizeof w);
}

}  // namespace velmora::graphd::bytes
