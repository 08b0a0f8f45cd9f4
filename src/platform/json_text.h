// The pieces that the JSON writers share: an output buffer written through raw pointers, quoted
// and escaped strings, numbers. Internal to platform/json: the one escaping routine serves both
// the writer and the measure of the canonical text, so the two cannot disagree.
#pragma once

#include <cstddef>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace velmora::platform::json::text {

// Text that grows at its end; writers ask for room, write into it through a pointer and say
// where they stopped. Growing keeps what was written.
class Buffer {
 public:
  void reserve(std::size_t bytes) {
    if (store_.size() - used_ < bytes) grow(bytes);
  }
  char* room(std::size_t bytes) {
    reserve(bytes);
    return cursor();
  }
  std::size_t free_bytes() const { return store_.size() - used_; }
  char* cursor() { return store_.data() + used_; }
  void advance_to(const char* end) { used_ = static_cast<std::size_t>(end - store_.data()); }
  void put(char c) {
    reserve(1);
    store_[used_++] = c;
  }
  void put(std::string_view s) {
    reserve(s.size());
    // Most are a separator of one byte, which a call to memcpy would cost more than it copies.
    if (s.size() == 1)
      store_[used_] = s[0];
    else
      std::memcpy(cursor(), s.data(), s.size());
    used_ += s.size();
  }
  std::size_t size() const { return used_; }
  std::string_view view() const { return {store_.data(), used_}; }
  std::string take() {
    store_.resize(used_);
    used_ = 0;
    return std::move(store_);
  }
  void release() {
    std::string().swap(store_);
    used_ = 0;
  }
  // Empties it and keeps the room.
  void clear() { used_ = 0; }

 private:
  void grow(std::size_t bytes);
  std::string store_;  // its whole size is room; the text is the first used_ bytes
  std::size_t used_ = 0;
};

// Room a string's text can need: six bytes for each of its bytes (a \uXXXX escape), the quotes.
constexpr std::size_t max_string_text(std::size_t bytes) { return 6 * bytes + 2; }
// Room past the end of a string's text that its writer may scribble on (it copies blocks of
// 32 bytes whole); a buffer sized from a measure adds it once.
constexpr std::size_t kWriteAhead = 32;

// The quoted text of s at the end of out. With ensure_ascii every character outside printable
// ASCII becomes a lower-case \uXXXX escape (a surrogate pair beyond U+FFFF); without, UTF-8 is
// kept. Bytes that start no valid sequence become U+FFFD.
void put_string(Buffer& out, const std::string& s, bool ensure_ascii);
// The length of put_string(s, ensure_ascii=true), without writing it.
std::size_t string_text_length(const std::string& s);

// The text of a number (Python's repr for floats, NaN/Infinity/-Infinity for the non-finite) at
// out, which has room for kMaxNumberText bytes; returns its end.
constexpr std::size_t kMaxNumberText = 32;
char* put_number(char* out, const Json& v);
void put_number(Buffer& out, const Json& v);
// Python's repr of a finite double at out (kMaxNumberText bytes of room); returns its length.
std::size_t put_finite_float(char* out, double value);

// Objects are written with their members in the order of their keys' code points (UTF-8's byte
// order), as Python sorts str. Most arrive in that order already and are written as they stand;
// `scratch` holds the order of the others (one per depth of a recursive writer).
using Member = Json::object_t::value_type;
bool keys_in_order(const Json::object_t& object);
void sort_members(const Json::object_t& object, std::vector<const Member*>& order);

template <typename F>
void for_each_in_key_order(const Json::object_t& object, std::vector<const Member*>& scratch, F&& f) {
  if (keys_in_order(object)) {
    for (const Member& m : object) f(m);
    return;
  }
  sort_members(object, scratch);
  for (const Member* m : scratch) f(*m);
}

// The writer of dumps() and of the canonical form: Python's layout with its options.
struct Writer {
  const DumpOptions& opt;
  std::string_view item_sep, key_sep;
  Buffer out;
  // One buffer of sorted keys per depth, reused from object to object (a deque: deeper levels
  // are added while those above are in use).
  std::deque<std::vector<const Member*>> order_at;

  void write(const Json& v, int depth);

 private:
  void newline(int depth);
  // The brackets, separators and line breaks around an array's or object's items: `items` is
  // called with the function to call before each item.
  template <typename Items>
  void container(char open, char close, int depth, Items&& items);
};

}  // namespace velmora::platform::json::text
