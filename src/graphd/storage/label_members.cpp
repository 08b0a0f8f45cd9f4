/*
 * Splits each id into a high part that picks a range and a low 16 bits looked up inside it. Insert
 * and erase share one convention: a non-empty `bits` means the range is a bitmap, otherwise `low`
 * is its sorted array. Both update the range's count and the total only after a real change, then
 * convert the range if its count crossed a threshold.
 */
#include "graphd/storage/label_members.h"

#include <algorithm>

namespace velmora::graphd::storage {

LabelMembers::Range* LabelMembers::find_range(uint64_t high) {
  // Nearly every change is at the newest ids: the last range first.
  if (!ranges_.empty() && ranges_.back().high == high) return &ranges_.back();
  auto it =
      std::lower_bound(ranges_.begin(), ranges_.end(), high, [](const Range& r, uint64_t h) { return r.high < h; });
  return it != ranges_.end() && it->high == high ? &*it : nullptr;
}

LabelMembers::Range& LabelMembers::range_for(uint64_t high) {
  if (Range* r = find_range(high)) return *r;
  auto it =
      std::lower_bound(ranges_.begin(), ranges_.end(), high, [](const Range& r, uint64_t h) { return r.high < h; });
  // Inserting at the lower bound keeps the ranges ascending, but may move them: earlier Range
  // pointers and references no longer hold.
  return *ranges_.insert(it, Range{high, 0, {}, {}});
}

void LabelMembers::to_bitmap(Range& r) {
  r.bits.assign(kWords, 0);
  // Low part 130 sets bit 2 of word 2.
  for (uint16_t low : r.low) r.bits[low / 64] |= uint64_t{1} << (low % 64);
  r.low = {};
}

void LabelMembers::to_array(Range& r) {
  r.low.clear();
  r.low.reserve(r.count);
  // Words and bits are taken lowest first, so the array comes out sorted.
  for (size_t w = 0; w < kWords; ++w)
    for (uint64_t word = r.bits[w]; word != 0; word &= word - 1)
      r.low.push_back(static_cast<uint16_t>(w * 64 + static_cast<size_t>(std::countr_zero(word))));
  r.bits = {};
}

bool LabelMembers::insert(int64_t id) {
  // Id 65541 is low part 5 of range 1.
  Range& r = range_for(static_cast<uint64_t>(id) >> kLowBits);
  const auto low = static_cast<uint16_t>(id);
  if (!r.bits.empty()) {
    uint64_t& word = r.bits[low / 64];
    const uint64_t bit = uint64_t{1} << (low % 64);
    if (word & bit) return false;
    word |= bit;
  } else if (r.low.empty() || r.low.back() < low) {
    r.low.push_back(low);
  } else {
    // The last element is at least `low` here, so the search cannot return end().
    auto it = std::lower_bound(r.low.begin(), r.low.end(), low);
    if (*it == low) return false;
    r.low.insert(it, low);
  }
  ++r.count;
  ++size_;
  // The 4097th member triggers the conversion.
  if (r.bits.empty() && r.count > kToBitmap) to_bitmap(r);
  return true;
}

bool LabelMembers::erase(int64_t id) {
  Range* r = find_range(static_cast<uint64_t>(id) >> kLowBits);
  if (!r) return false;
  const auto low = static_cast<uint16_t>(id);
  if (!r->bits.empty()) {
    uint64_t& word = r->bits[low / 64];
    const uint64_t bit = uint64_t{1} << (low % 64);
    if (!(word & bit)) return false;
    word &= ~bit;
  } else {
    auto it = std::lower_bound(r->low.begin(), r->low.end(), low);
    if (it == r->low.end() || *it != low) return false;
    r->low.erase(it);
    if (r->low.empty()) r->low = {};
  }
  --r->count;
  --size_;
  if (!r->bits.empty() && r->count < kToArray) to_array(*r);
  return true;
}

void LabelMembers::append_to(std::vector<int64_t>& out) const {
  out.reserve(out.size() + size_);
  for_each([&](int64_t id) { out.push_back(id); });
}

}  // namespace velmora::graphd::storage
