// The nodes carrying one label, by id.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmora::graphd::storage {

// The ids of a label's nodes, read ascending. They are kept in ranges of 2^16 consecutive ids:
// while a range holds few members, a sorted array of their low 16 bits; once it holds many, a
// bitmap of the range. Adding or removing a member then moves at most a few thousand bytes of
// its own range, in whatever order members come and go: one statement that takes a label off
// a million nodes stays linear, where a single sorted array moved the rest of the label for
// each node. A member costs two bytes, or one bit in a dense range.
class LabelMembers {
 public:
  bool insert(int64_t id);  // false when it already was a member
  bool erase(int64_t id);   // false when it was none
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Calls f(id) for each member, ascending.
  template <typename F>
  void for_each(F&& f) const {
    for (const Range& r : ranges_) {
      const int64_t base = static_cast<int64_t>(r.high) << kLowBits;
      if (r.bits.empty()) {
        for (uint16_t low : r.low) f(base + low);
        continue;
      }
      for (size_t w = 0; w < r.bits.size(); ++w)
        for (uint64_t word = r.bits[w]; word != 0; word &= word - 1)
          f(base + static_cast<int64_t>(w * 64 + static_cast<size_t>(std::countr_zero(word))));
    }
  }
  // The members, ascending, after what `out` holds.
  void append_to(std::vector<int64_t>& out) const;

 private:
  static constexpr unsigned kLowBits = 16;
  static constexpr size_t kWords = (size_t{1} << kLowBits) / 64;
  // A range turns to a bitmap past kToBitmap members (where the array would outgrow it) and back
  // below kToArray: the gap between them keeps one id that comes and goes from converting each time.
  static constexpr uint32_t kToBitmap = 4096, kToArray = 2048;
  struct Range {
    uint64_t high = 0;
    uint32_t count = 0;
    std::vector<uint16_t> low;   // sorted, while `bits` is empty
    std::vector<uint64_t> bits;  // kWords of them, or none
  };
  Range& range_for(uint64_t high);
  Range* find_range(uint64_t high);
  static void to_bitmap(Range& r);
  static void to_array(Range& r);

  // Ascending by `high`. A range that empties is kept: ids are never reused, so the ranges a
  // label ever had are bounded by the id space, and one id that comes and goes moves no other.
  std::vector<Range> ranges_;
  size_t size_ = 0;
};

}  // namespace velmora::graphd::storage
