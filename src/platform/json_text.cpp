#include "platform/json_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace velmora::platform::json::text {

void Buffer::grow(std::size_t bytes) { store_.resize(std::max({store_.size() * 2, used_ + bytes, std::size_t{256}})); }

namespace {

// Bytes that are written as they are: printable ASCII apart from the quote and the backslash.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x7f; ++c) table[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return table;
}();

// The letter of the two-character escapes, 0 for bytes without one.
constexpr std::array<char, 128> kShortEscape = [] {
  std::array<char, 128> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['\b'] = 'b';
  table['\f'] = 'f';
  return table;
}();

// Two lower-case hexadecimal digits for every byte value.
constexpr std::array<char, 512> kHexPairs = [] {
  constexpr char hex[] = "0123456789abcdef";
  std::array<char, 512> table{};
  for (int b = 0; b < 256; ++b) {
    table[2 * static_cast<size_t>(b)] = hex[b >> 4];
    table[2 * static_cast<size_t>(b) + 1] = hex[b & 15];
  }
  return table;
}();

inline char* put_unicode_escape(char* out, unsigned cp) {
  out[0] = '\\';
  out[1] = 'u';
  std::memcpy(out + 2, &kHexPairs[2 * ((cp >> 8) & 0xff)], 2);
  std::memcpy(out + 4, &kHexPairs[2 * (cp & 0xff)], 2);
  return out + 6;
}

// Bit i set: byte i of the sixteen at p is not plain. Texts are mostly plain, so they are
// scanned sixteen bytes at a time.
inline unsigned special_mask(const char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed compare: bytes below 0x20 and those of 0x80 and above (negative) at once.
  const __m128i special =
      _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f))),
                   _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
#else
  unsigned mask = 0;
  for (unsigned k = 0; k < 16; ++k) mask |= kPlainByte[static_cast<unsigned char>(p[k])] ? 0 : 1u << k;
  return mask;
#endif
}

// How far past s.data() a whole block may be read: a std::string's storage holds its
// capacity and the terminating NUL, so short texts and the tails of long ones are read as whole
// blocks too (the bytes past the end are masked off).
inline const char* readable_end(const std::string& s) { return s.data() + s.capacity() + 1; }

// Decodes one UTF-8 sequence at p; a byte that starts none comes back as U+FFFD, one byte
// consumed.
inline unsigned decode_utf8(const char*& p, const char* end) {
  const unsigned char c = static_cast<unsigned char>(*p);
  const int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || end - p < len) {
    ++p;
    return 0xFFFD;
  }
  unsigned cp = len == 1 ? c : len == 2 ? (c & 0x1fu) : len == 3 ? (c & 0x0fu) : (c & 0x07u);
  for (int k = 1; k < len; ++k) {
    const unsigned char cc = static_cast<unsigned char>(p[k]);
    if ((cc >> 6) != 2) {
      ++p;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3fu);
  }
  p += len;
  return cp;
}

// The text of the byte or sequence at p, which is not plain: at most 12 bytes at out. Advances
// p past what it consumed and returns the end of the text.
inline char* put_special(char* out, const char*& p, const char* end, bool ensure_ascii) {
  const unsigned char c = static_cast<unsigned char>(*p);
  if (c < 0x80) {
    ++p;
    if (const char letter = kShortEscape[c]) {
      out[0] = '\\';
      out[1] = letter;
      return out + 2;
    }
    if (c == 0x7f && !ensure_ascii) {
      *out = static_cast<char>(c);
      return out + 1;
    }
    return put_unicode_escape(out, c);
  }
  const char* start = p;
  unsigned cp = decode_utf8(p, end);
  if (!ensure_ascii) {
    // A byte that starts no valid sequence becomes U+FFFD, so the output stays UTF-8.
    if (p - start == 1) {
      std::memcpy(out, "\xEF\xBF\xBD", 3);  // NOLINT(bugprone-not-null-terminated-result): bytes, not a C string
      return out + 3;
    }
    std::memcpy(out, start, static_cast<size_t>(p - start));
    return out + (p - start);
  }
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out = put_unicode_escape(out, 0xD800 + (cp >> 10));
    return put_unicode_escape(out, 0xDC00 + (cp & 0x3ff));
  }
  return put_unicode_escape(out, cp);
}

}  // namespace

namespace {

// The text of the escaped byte or sequence at p, which is not plain; advances p past it.
inline char* put_escape(char* out, const char*& p, const char* end, bool ensure_ascii) {
  // The most common escape of texts in Latin, Greek or Cyrillic script: a two-byte sequence.
  const auto c = static_cast<unsigned char>(*p);
  if (ensure_ascii && (c & 0xe0) == 0xc0 && end - p >= 2 && (static_cast<unsigned char>(p[1]) & 0xc0) == 0x80) {
    out = put_unicode_escape(out, ((c & 0x1fu) << 6) | (static_cast<unsigned char>(p[1]) & 0x3fu));
    p += 2;
    return out;
  }
  return put_special(out, p, end, ensure_ascii);
}

// The plain bytes from p on, sixteen at a time, up to the first that is not plain or the end:
// blocks are copied whole (out has kWriteAhead bytes of room past the text).
inline void put_plain_run16(char*& out, const char*& p, const char* end, const char* readable) {
  while (p < end) {
    const auto left = static_cast<std::size_t>(end - p);
    if (left >= 16 || p + 16 <= readable) {
      std::memcpy(out, p, 16);
      unsigned mask = special_mask(p);
      if (left < 16) mask |= ~0u << left;
      const auto plain = static_cast<unsigned>(__builtin_ctz(mask | 0x10000u));
      p += plain;
      out += plain;
      if (plain < 16) return;
    } else {
      while (p < end && kPlainByte[static_cast<unsigned char>(*p)]) *out++ = *p++;
      return;
    }
  }
}

// The quoted text of s at out, which has room for all of it and kWriteAhead bytes more.
char* put_string_at_generic(char* out, const std::string& s, bool ensure_ascii) {
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* const readable = readable_end(s);
  *out++ = '"';
  for (;;) {
    put_plain_run16(out, p, end, readable);
    if (p == end) break;
    out = put_escape(out, p, end, ensure_ascii);
  }
  *out++ = '"';
  return out;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same, 32 bytes at a time where the processor has AVX2: the texts of a record are mostly
// plain runs of some tens of bytes between escapes.
__attribute__((target("avx2,bmi"))) char* put_string_at_avx2(char* out, const std::string& s, bool ensure_ascii) {
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* const readable = readable_end(s);
  *out++ = '"';
  for (;;) {
    while (p < end) {
      const auto left = static_cast<std::size_t>(end - p);
      if (left < 32 && p + 32 > readable) {
        put_plain_run16(out, p, end, readable);
        break;
      }
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
      // Signed compare: bytes below 0x20 and those of 0x80 and above (negative) at once.
      const __m256i special = _mm256_or_si256(
          _mm256_or_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v), _mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x7f))),
          _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))));
      std::uint64_t mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(special));
      if (left < 32) mask |= ~std::uint64_t{0} << left;
      const auto plain = static_cast<unsigned>(__builtin_ctzll(mask | (std::uint64_t{1} << 32)));
      p += plain;
      out += plain;
      if (plain < 32) break;
    }
    if (p == end) break;
    out = put_escape(out, p, end, ensure_ascii);
  }
  *out++ = '"';
  return out;
}

const bool kAvx2Strings = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi");
inline char* put_string_at(char* out, const std::string& s, bool ensure_ascii) {
  return kAvx2Strings ? put_string_at_avx2(out, s, ensure_ascii) : put_string_at_generic(out, s, ensure_ascii);
}
#else
inline char* put_string_at(char* out, const std::string& s, bool ensure_ascii) {
  return put_string_at_generic(out, s, ensure_ascii);
}
#endif

// The length byte by byte, through the writer's own escapes.
std::size_t escaped_length(const std::string& s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  std::size_t n = 2;
  char scratch[12];
  while (p < end) {
    while (p < end && kPlainByte[static_cast<unsigned char>(*p)]) ++p, ++n;
    if (p == end) break;
    n += static_cast<std::size_t>(put_special(scratch, p, end, true) - scratch);
  }
  return n;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define VELMORA_JSON_COUNTED_LENGTH 1
constexpr std::size_t kNotCounted = ~std::size_t{0};
// The length counted 32 bytes at a time (AVX2, where the processor has it), for the texts that
// hold only what is common: the quote and the backslash (two bytes each), other ASCII controls,
// and well-formed two- and three-byte UTF-8 sequences (one six-byte escape each). kNotCounted
// when the text holds anything else (a four-byte sequence, whose escape can be one or two, or
// bytes that form no sequence), which escaped_length() then counts.
__attribute__((target("avx2"))) inline std::uint32_t block_bits(__m256i m, std::uint32_t valid, unsigned shift) {
  return (static_cast<std::uint32_t>(_mm256_movemask_epi8(m)) & valid) >> shift;
}

__attribute__((target("avx2,popcnt"))) std::size_t counted_length(const std::string& s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* const readable = readable_end(s);
  std::size_t extra = 0;
  std::uint64_t carry = 0;  // continuation bytes that sequences of the last block expect in this one
  alignas(32) char tail[32];
  for (; p < end; p += 32) {
    // The block's bits from `shift` on stand for the bytes from p on. A tail that a whole block
    // read from p would overrun is read as the short string's 16 bytes, or as the 32 that end
    // where the text does; a bytewise copy is left for the rare rest (a copy read back whole
    // waits for its bytes to be stored).
    __m256i v;
    std::uint32_t valid = 0xffffffffu;
    unsigned shift = 0;
    if (const auto left = static_cast<std::size_t>(end - p); left >= 32 || p + 32 <= readable) {
      v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      if (left < 32) valid = (1u << left) - 1;
    } else if (left <= 16 && p + 16 <= readable) {
      v = _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      valid = (1u << left) - 1;
    } else if (s.size() >= 32) {
      shift = static_cast<unsigned>(32 - left);
      v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(end - 32));
      valid = 0xffffffffu << shift;
    } else {
      std::memcpy(tail, p, left);
      v = _mm256_load_si256(reinterpret_cast<const __m256i*>(tail));
      valid = (1u << left) - 1;
    }
    const std::uint32_t high = block_bits(v, valid, shift);
    const std::uint32_t quoted = block_bits(
        _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))),
        valid, shift);
    if (quoted) extra += static_cast<std::size_t>(__builtin_popcount(quoted));
    const std::uint32_t control = block_bits(_mm256_or_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v),
                                                             _mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x7f))),
                                             valid, shift) &
                                  ~high;
    for (std::uint32_t m = control; m; m &= m - 1)
      extra += kShortEscape[static_cast<unsigned char>(p[__builtin_ctz(m)])] ? 1 : 5;
    if (high == 0 && carry == 0) continue;
    // Signed compares: continuation bytes 0x80-0xBF lie below -64, leads 0xC0-0xDF below -32
    // and 0xE0-0xEF below -16.
    const std::uint32_t below_c0 = block_bits(_mm256_cmpgt_epi8(_mm256_set1_epi8(-64), v), valid, shift);
    const std::uint32_t below_e0 = block_bits(_mm256_cmpgt_epi8(_mm256_set1_epi8(-32), v), valid, shift);
    const std::uint32_t below_f0 = block_bits(_mm256_cmpgt_epi8(_mm256_set1_epi8(-16), v), valid, shift);
    const std::uint32_t lead2 = below_e0 & ~below_c0, lead3 = below_f0 & ~below_e0;
    if (high != below_f0) return kNotCounted;
    const std::uint64_t expected =
        carry | (std::uint64_t{lead2} << 1) | (std::uint64_t{lead3} << 1) | (std::uint64_t{lead3} << 2);
    if ((expected & 0xffffffffu) != below_c0) return kNotCounted;
    carry = expected >> 32;
    // A two-byte sequence grows by four bytes, a three-byte one by three.
    extra += static_cast<std::size_t>(__builtin_popcount(high) + 2 * __builtin_popcount(lead2));
  }
  if (carry != 0) return kNotCounted;
  return s.size() + 2 + extra;
}

const bool kCountedLength = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#endif

}  // namespace

std::size_t string_text_length(const std::string& s) {
  // Most texts of a record are short and plain (its keys, ids, dates): one block tells.
  if (s.size() < 16 && s.data() + 16 <= readable_end(s) && (special_mask(s.data()) & ((1u << s.size()) - 1)) == 0)
    return s.size() + 2;
#if defined(VELMORA_JSON_COUNTED_LENGTH)
  if (kCountedLength)
    if (const std::size_t n = counted_length(s); n != kNotCounted) return n;
#endif
  return escaped_length(s);
}

void put_string(Buffer& out, const std::string& s, bool ensure_ascii) {
  // A buffer sized from the measure has exactly the room the text needs, not the worst case.
  std::size_t need = max_string_text(s.size());
  if (ensure_ascii && out.free_bytes() < need + kWriteAhead) need = string_text_length(s);
  out.reserve(need + kWriteAhead);
  out.advance_to(put_string_at(out.cursor(), s, ensure_ascii));
}

std::size_t put_finite_float(char* buf, double value) {
  // Shortest digits that read back as the same double, laid out as Python's repr does:
  // positional when -4 <= exponent < 16, else scientific with at least two exponent digits.
  char sci[32];
  auto res = std::to_chars(sci, sci + sizeof(sci), value, std::chars_format::scientific);
  const char* p = sci;
  char* out = buf;
  if (*p == '-') *out++ = *p++;
  char digits[24];
  size_t nd = 0;
  for (; p < res.ptr && *p != 'e'; ++p)
    if (*p != '.') digits[nd++] = *p;
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exponent);
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      *out++ = '0';
      *out++ = '.';
      for (int k = 0; k < -exponent - 1; ++k) *out++ = '0';
      for (size_t k = 0; k < nd; ++k) *out++ = digits[k];
    } else if (static_cast<int>(nd) <= exponent + 1) {
      for (size_t k = 0; k < nd; ++k) *out++ = digits[k];
      for (int k = static_cast<int>(nd); k < exponent + 1; ++k) *out++ = '0';
      *out++ = '.';
      *out++ = '0';
    } else {
      for (size_t k = 0; k < nd; ++k) {
        if (static_cast<int>(k) == exponent + 1) *out++ = '.';
        *out++ = digits[k];
      }
    }
    return static_cast<size_t>(out - buf);
  }
  *out++ = digits[0];
  if (nd > 1) {
    *out++ = '.';
    for (size_t k = 1; k < nd; ++k) *out++ = digits[k];
  }
  *out++ = 'e';
  *out++ = exponent < 0 ? '-' : '+';
  int e = std::abs(exponent);
  if (e < 10) *out++ = '0';
  auto er = std::to_chars(out, buf + kMaxNumberText, e);
  return static_cast<size_t>(er.ptr - buf);
}

char* put_number(char* out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return std::to_chars(out, out + kMaxNumberText, *v.get_ptr<const Json::number_integer_t*>()).ptr;
    case Json::value_t::number_unsigned:
      return std::to_chars(out, out + kMaxNumberText, *v.get_ptr<const Json::number_unsigned_t*>()).ptr;
    default: {
      const double d = *v.get_ptr<const Json::number_float_t*>();
      std::string_view word;
      if (std::isnan(d))
        word = "NaN";
      else if (std::isinf(d))
        word = d > 0 ? "Infinity" : "-Infinity";
      else
        return out + put_finite_float(out, d);
      std::memcpy(out, word.data(), word.size());
      return out + word.size();
    }
  }
}

void put_number(Buffer& out, const Json& v) {
  if (out.free_bytes() >= kMaxNumberText) {
    out.advance_to(put_number(out.cursor(), v));
  } else {
    char text[kMaxNumberText];
    out.put(std::string_view(text, static_cast<std::size_t>(put_number(text, v) - text)));
  }
}

namespace {

// std::string's order (bytes compared unsigned), deciding on the first byte where it can.
inline bool key_less(const std::string& a, const std::string& b) {
  if (!a.empty() && !b.empty() && a[0] != b[0])
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  return a < b;
}

}  // namespace

bool keys_in_order(const Json::object_t& object) {
  for (auto it = object.begin(); it != object.end() && it + 1 != object.end(); ++it)
    if (!key_less(it->first, (it + 1)->first)) return false;
  return true;
}

void sort_members(const Json::object_t& object, std::vector<const Member*>& order) {
  order.clear();
  for (const Member& m : object) order.push_back(&m);
  // Keys of one object are distinct, so any sort gives the one order.
  std::sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return key_less(a->first, b->first); });
}

void Writer::newline(int depth) {
  const std::size_t width = static_cast<std::size_t>(opt.indent) * static_cast<std::size_t>(depth);
  char* p = out.room(width + 1);
  *p = '\n';
  std::memset(p + 1, ' ', width);
  out.advance_to(p + 1 + width);
}

template <typename Items>
void Writer::container(char open, char close, int depth, Items&& items) {
  out.put(open);
  bool first = true;
  items([&] {
    if (!first) out.put(item_sep);
    first = false;
    if (opt.indent >= 0) newline(depth + 1);
  });
  if (!first && opt.indent >= 0) newline(depth);
  out.put(close);
}

void Writer::write(const Json& v, int depth) {
  switch (v.type()) {
    case Json::value_t::null: out.put("null"); break;
    case Json::value_t::boolean: out.put(v.get<bool>() ? "true" : "false"); break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: put_number(out, v); break;
    case Json::value_t::string: put_string(out, v.get_ref<const std::string&>(), opt.ensure_ascii); break;
    case Json::value_t::array:
      container('[', ']', depth, [&](auto&& next_item) {
        for (const auto& e : v) {
          next_item();
          write(e, depth + 1);
        }
      });
      break;
    case Json::value_t::object:
      container('{', '}', depth, [&](auto&& next_item) {
        auto member = [&](const Member& m) {
          next_item();
          put_string(out, m.first, opt.ensure_ascii);
          out.put(key_sep);
          write(m.second, depth + 1);
        };
        const auto& object = *v.get_ptr<const Json::object_t*>();
        if (!opt.sort_keys) {
          for (const auto& m : object) member(m);
          return;
        }
        if (order_at.size() <= static_cast<size_t>(depth)) order_at.resize(static_cast<size_t>(depth) + 1);
        for_each_in_key_order(object, order_at[static_cast<size_t>(depth)], member);
      });
      break;
    default: out.put("null"); break;  // binary and discarded values do not occur
  }
}

}  // namespace velmora::platform::json::text
