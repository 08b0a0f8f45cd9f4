// What two snapshots of one graph state share: the snapshot without its moment, its lists in a
// fixed order, as canonical text.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "platform/json.h"

namespace velmora::test {

inline std::string comparable_snapshot(Json s) {
  s.erase("generated_at");
  for (const char* key : {"findings", "hypotheses", "challenges", "edges"}) {
    std::vector<Json> items(s[key].begin(), s[key].end());
    std::sort(items.begin(), items.end(),
              [](const Json& a, const Json& b) { return platform::json::canonical(a) < platform::json::canonical(b); });
    s[key] = Json(items);
  }
  return platform::json::canonical(s);
}

// What a restore gives back of a snapshot: its records and edges. The investigation header is
// not, since the restored investigation starts again (created at the restore, status in_progress).
inline std::string comparable_content(Json s) {
  s.erase("investigation");
  return comparable_snapshot(std::move(s));
}

}  // namespace velmora::test
