/*
 * Estimates the bytes values take and holds a transaction to its memory limit. A growing list is
 * charged to the tracker's running count and released later, while a reply is only tested against
 * the limit on top of that count. The estimates differ in depth: a row sizes each value shallowly,
 * whereas list building and replies walk what is nested inside. Passing the limit throws, which
 * also ends a reply's walk early.
 */
#include "graphd/executor/memory.h"

#include <cstdint>
#include <cstdio>

#include "graphd/common/value_ops.h"
#include "graphd/cypher_error.h"

namespace velmora::graphd::exec {

// The limit is tested before anything is counted, so a refused call leaves used_ as it was and the
// caller has nothing to release. The sum stops at SIZE_MAX, since a wrapped count would look
// small.
void MemoryTracker::allocate(size_t bytes) {
  if (limit_ && over(bytes)) fail(bytes);
  used_ = bytes > SIZE_MAX - used_ ? SIZE_MAX : used_ + bytes;
  if (used_ > peak_) peak_ = used_;
}

void MemoryTracker::fail(size_t bytes) const {
  throw CypherError(codes::kMemoryPoolOutOfMemory, "The allocation of an extra " + bytes_text(bytes) +
                                                       " would use more than the limit " + bytes_text(limit_) +
                                                       ". Currently using " + bytes_text(used_) +
                                                       ". db.memory.transaction.max threshold reached");
}

void ListBuilder::push_back(Value v) {
  const size_t room = memory_.limit() ? memory_.limit() : SIZE_MAX;
  const size_t item = sizeof(Value) + (v.is_list() || v.is_map() ? held_value_bytes(v, room) : value_bytes(v));
  bytes_ = item > SIZE_MAX / 2 - bytes_ ? SIZE_MAX / 2 : bytes_ + item;
  // next_check_ starts at 0, so the first item is charged at once. With bytes_ at 1000, wanted is
  // 1250 and the next charge waits until bytes_ reaches 1250 + 65536 = 66786.
  if (bytes_ >= next_check_) {
    // A quarter more than it holds: the room a vector grows into.
    const size_t wanted = bytes_ + bytes_ / 4;
    // Adds only the growth since the last charge. If this throws, charged_ still equals what the
    // tracker counted, so the destructor releases the right amount.
    memory_.allocate(wanted - charged_);
    charged_ = wanted;
    next_check_ = wanted + (size_t{64} << 10);
  }
  items_.push_back(std::move(v));
}

std::string bytes_text(size_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double v = static_cast<double>(bytes);
  int unit = 0;
  // Stops at TiB, the last unit in the table. 1536 gives "1.5 KiB"; 1048575 stays below 1024 KiB
  // and is rounded by the format to "1024.0 KiB".
  while (v >= 1024 && unit < 4) {
    v /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  return buf;
}

// A shallow estimate without the value's own slot, which callers add as sizeof(Value). Strings of
// capacity 15 or less count 0, being taken as stored in place.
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

namespace {

void add_held(const Value& v, size_t cap, size_t& total) {
  // total is shared by the whole recursion, so the result may pass cap by the last piece added,
  // but the walk ends there.
  if (total > cap) return;
  total += value_bytes(v);
  if (v.is_list()) {
    visit_elements(v.as_list().size());
    for (const Value& e : v.as_list()) {
      total += sizeof(Value);
      add_held(e, cap, total);
      if (total > cap) return;
    }
  } else if (v.is_map()) {
    visit_elements(v.as_map().size());
    for (const auto& [k, e] : v.as_map()) {
      total += k.capacity() > 15 ? k.capacity() + 1 : 0;
      add_held(e, cap, total);
      if (total > cap) return;
    }
  }
}

}  // namespace

size_t held_value_bytes(const Value& v, size_t cap) {
  size_t total = 0;
  add_held(v, cap, total);
  return total;
}

size_t row_bytes(const std::vector<Value>& row) {
  size_t n = sizeof(row) + row.size() * sizeof(Value);  // NOLINT(bugprone-sizeof-container): the vector's own bytes
  // The range test relies on the order of ValueType: a type that value_bytes() sizes must lie
  // between String and Path, or its bytes are missed here.
  for (const auto& v : row)
    if (v.type() >= ValueType::String && v.type() <= ValueType::Path) n += value_bytes(v);
  return n;
}

namespace {

// One element of a reply while it is sent: its place in the wire's tree of values (each of
// which has room for the largest of the wire's types) and its packed bytes; errs high.
constexpr size_t kSentElementBytes = 256;

// One instance measures a whole row, its values adding up in bytes_. A node costs 256 in value()
// and 256 more in node(), so one with a two-character element_id, no labels and no properties
// comes to 516 bytes.
class ReplyMeasure {
 public:
  ReplyMeasure(MemoryTracker& memory, Cancellation& cancel) : memory_(memory), cancel_(cancel) {}

  void value(const Value& v) {
    add(kSentElementBytes);
    switch (v.type()) {
      case ValueType::String: text(v.as_string()); break;
      case ValueType::List:
        cancel_.tick(v.as_list().size());
        for (const Value& e : v.as_list()) value(e);
        break;
      case ValueType::Map: map(v.as_map()); break;
      case ValueType::Node: node(v.as_node()); break;
      case ValueType::Relationship: relationship(v.as_relationship()); break;
      case ValueType::Path:
        for (const Node& n : v.as_path().nodes) node(n);
        for (const Relationship& r : v.as_path().relationships) relationship(r);
        break;
      case ValueType::DateTime:
        if (v.as_datetime().zone_id) text(*v.as_datetime().zone_id);
        break;
      default: break;
    }
  }

 private:
  // Twice: the wire's copy and its packed bytes.
  void text(const std::string& s) { add(2 * s.size()); }
  void map(const Map& m) {
    cancel_.tick(m.size());
    for (const auto& [k, e] : m) {
      text(k);
      value(e);
    }
  }
  void node(const Node& n) {
    add(kSentElementBytes);
    text(n.element_id);
    for (const auto& l : n.labels) text(l);
    map(n.properties);
  }
  void relationship(const Relationship& r) {
    add(kSentElementBytes);
    text(r.type);
    text(r.element_id);
    text(r.start_element_id);
    text(r.end_element_id);
    map(r.properties);
  }
  void add(size_t n) {
    bytes_ = n > SIZE_MAX - bytes_ ? SIZE_MAX : bytes_ + n;
    // Passes the total so far, not just n: admit() keeps no count, so each call must carry
    // everything measured before it.
    memory_.admit(bytes_);
  }

  MemoryTracker& memory_;
  Cancellation& cancel_;
  size_t bytes_ = 0;
};

}  // namespace

void admit_reply(const std::vector<Value>& row, MemoryTracker& memory, Cancellation& cancel) {
  ReplyMeasure measure(memory, cancel);
  for (const Value& v : row) measure.value(v);
}

}  // namespace velmora::graphd::exec
