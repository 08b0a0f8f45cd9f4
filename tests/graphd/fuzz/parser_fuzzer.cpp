// libFuzzer target: any text must give a statement or a CypherError, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "graphd/binder/binder.h"
#include "graphd/cypher_error.h"
#include "graphd/parser/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto st = velmora::graphd::parse_statement(text);
    velmora::graphd::bind_statement(*st, text);
  } catch (const velmora::graphd::CypherError&) {
  }
  return 0;
}
