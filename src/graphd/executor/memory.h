// What a transaction's statements hold while they run (buffered rows, groups, sort buffers,
// collected lists, the result), counted against the transaction's limit. The count is an
// estimate that errs high for what is copied and does not follow lists shared between rows.
#pragma once

#include <cstddef>
#include <string>

#include "graphd/value.h"

namespace velmora::graphd::exec {

class MemoryTracker {
 public:
  // 0: no limit.
  explicit MemoryTracker(size_t limit_bytes = 0) : limit_(limit_bytes) {}

  // Counts bytes more; past the limit the statement fails with Neo4j's memory-limit error
  // (and the bytes are not counted).
  void allocate(size_t bytes);
  void release(size_t bytes) { used_ = bytes > used_ ? 0 : used_ - bytes; }
  size_t used() const { return used_; }
  size_t peak() const { return peak_; }
  size_t limit() const { return limit_; }
  void reset() { used_ = 0; }

 private:
  [[noreturn]] void fail(size_t bytes) const;
  size_t limit_;
  size_t used_ = 0, peak_ = 0;
};

// Neo4j's text for a byte count: "512 B", "2.0 MiB".
std::string bytes_text(size_t bytes);

// Estimated bytes of one value held in a row: its slot, strings, and a fixed share for an
// entity, list or map (whose contents may be shared with other rows).
size_t value_bytes(const Value& v);
size_t row_bytes(const std::vector<Value>& row);

}  // namespace velmora::graphd::exec
