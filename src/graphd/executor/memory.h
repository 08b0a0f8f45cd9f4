// What a transaction's statements hold while they run (buffered rows, groups, sort buffers,
// collected lists, the result), counted against the transaction's limit. The count is an
// estimate that errs high for what is copied and does not follow lists shared between rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "graphd/executor/cancellation.h"
#include "graphd/value.h"

namespace velmora::graphd::exec {

class MemoryTracker {
 public:
  // 0: no limit.
  explicit MemoryTracker(size_t limit_bytes = 0) : limit_(limit_bytes) {}

  // Counts bytes more; past the limit the statement fails with Neo4j's memory-limit error
  // (and the bytes are not counted).
  void allocate(size_t bytes);
  // A value of `bytes` about to be built and handed on (a list or string an expression makes):
  // fails as allocate() does when it would not fit beside what is held, but is not counted,
  // since a value lives past the expression only in a row or result, counted there.
  void admit(size_t bytes) {
    if (limit_ && over(bytes)) fail(bytes);
    if (bytes <= SIZE_MAX - used_ && used_ + bytes > peak_) peak_ = used_ + bytes;
  }
  void release(size_t bytes) { used_ = bytes > used_ ? 0 : used_ - bytes; }
  size_t used() const { return used_; }
  size_t peak() const { return peak_; }
  size_t limit() const { return limit_; }
  void reset() { used_ = 0; }

 private:
  // Whether `bytes` more would pass the limit (a count near SIZE_MAX must not wrap around).
  bool over(size_t bytes) const { return bytes > limit_ || used_ > limit_ - bytes; }
  [[noreturn]] void fail(size_t bytes) const;
  size_t limit_;
  size_t used_ = 0, peak_ = 0;
};

// A list an expression builds (range(), a comprehension, split()...), whose bytes are counted
// against the tracker while it grows, with all the elements it holds (a list of lists holds every
// inner one): no list, nor lists built inside one another, can grow past the transaction's
// limit. Counted again each time it has grown by a quarter (and 64 KiB), so that counting
// costs little; once finished the list is the caller's to count where it keeps it.
class ListBuilder {
 public:
  explicit ListBuilder(MemoryTracker& memory) : memory_(memory) {}
  ~ListBuilder() { memory_.release(charged_); }
  ListBuilder(const ListBuilder&) = delete;
  ListBuilder& operator=(const ListBuilder&) = delete;
  void push_back(Value v);
  size_t size() const { return items_.size(); }
  Value finish() {
    memory_.release(charged_);
    charged_ = 0;
    return Value(std::move(items_));
  }

 private:
  MemoryTracker& memory_;
  List items_;
  size_t bytes_ = 0, next_check_ = 0, charged_ = 0;
};

// Neo4j's text for a byte count: "512 B", "2.0 MiB".
std::string bytes_text(size_t bytes);

// Estimated bytes of one value held in a row: its slot, strings, and a fixed share for an
// entity, list or map (whose contents may be shared with other rows).
size_t value_bytes(const Value& v);
// Estimated bytes of a value with everything it holds (a list's lists, a map's strings), each
// shared part counted each time it is held; the count stops once past `cap`. Ticks the
// thread's walk bound by the elements it visits.
size_t held_value_bytes(const Value& v, size_t cap = SIZE_MAX);
size_t row_bytes(const std::vector<Value>& row);

// Puts what a result row takes while it is sent to the client to `memory`, beside what the
// statement holds: a reply spells out every element, so a list of shared sub-lists counts as
// many times over as it holds them. Counted as the walk goes, so that the walk of a value too
// big to send stops at the limit; it ticks `cancel` by the elements it visits.
void admit_reply(const std::vector<Value>& row, MemoryTracker& memory, Cancellation& cancel);

}  // namespace velmora::graphd::exec
