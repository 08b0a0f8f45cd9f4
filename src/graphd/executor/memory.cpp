#include "graphd/executor/memory.h"

#include <cstdio>

#include "graphd/cypher_error.h"

namespace velmora::graphd::exec {

void MemoryTracker::allocate(size_t bytes) {
  if (limit_ && used_ + bytes > limit_) fail(bytes);
  used_ += bytes;
  if (used_ > peak_) peak_ = used_;
}

void MemoryTracker::fail(size_t bytes) const {
  throw CypherError(codes::kMemoryPoolOutOfMemory, "The allocation of an extra " + bytes_text(bytes) +
                                                       " would use more than the limit " + bytes_text(limit_) +
                                                       ". Currently using " + bytes_text(used_) +
                                                       ". db.memory.transaction.max threshold reached");
}

void ListBuilder::push_back(Value v) {
  bytes_ += sizeof(Value) + value_bytes(v);
  if (bytes_ >= next_check_) {
    // A quarter more than it holds: the room a vector grows into.
    memory_.admit(bytes_ + bytes_ / 4);
    next_check_ = bytes_ + bytes_ / 4 + (size_t{64} << 10);
  }
  items_.push_back(std::move(v));
}

std::string bytes_text(size_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double v = static_cast<double>(bytes);
  int unit = 0;
  while (v >= 1024 && unit < 4) {
    v /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  return buf;
}

size_t value_bytes(const Value& v) {
  switch (v.type()) {
    case ValueType::String: {
      size_t n = v.as_string().capacity();
      return n > 15 ? n + 1 : 0;
    }
    case ValueType::List: return 48 + v.as_list().size() * sizeof(Value);
    case ValueType::Map: return 48 + v.as_map().size() * 96;
    case ValueType::Node: return 160;
    case ValueType::Relationship: return 192;
    case ValueType::Path: return 64 + v.as_path().nodes.size() * 160 + v.as_path().relationships.size() * 192;
    default: return 0;
  }
}

size_t row_bytes(const std::vector<Value>& row) {
  size_t n = sizeof(row) + row.size() * sizeof(Value);  // NOLINT(bugprone-sizeof-container): the vector's own bytes
  for (const auto& v : row)
    if (v.type() >= ValueType::String && v.type() <= ValueType::Path) n += value_bytes(v);
  return n;
}

}  // namespace velmora::graphd::exec
