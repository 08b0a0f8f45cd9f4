// The JSON text of the files a workspace export writes beside its report: indent 2, keys in
// their order, every character outside ASCII as a \u escape, no final newline.
#pragma once

#include "platform/json.h"

namespace velmora::export_ {

inline std::string ascii_json(const Json& value) {
  platform::json::DumpOptions o;
  o.indent = 2;
  o.ensure_ascii = true;
  return platform::json::dumps(value, o);
}

}  // namespace velmora::export_
