/*
 * Rewrites bytes as a single line of readable text, one UTF-8 sequence at a time. A valid sequence
 * is copied unchanged or, if its code point could disturb the line, escaped; a byte that starts no
 * valid sequence is escaped alone and decoding resumes at the next one.
 */
#include "graphd/server/peer_text.h"

#include <cstdint>

namespace velmora::graphd::server {

namespace {

constexpr std::size_t kKeptBytes = 512;
constexpr char kHex[] = "0123456789abcdef";

// The length of the UTF-8 sequence at the start of `s` and its code point; 0 when it is none.
std::size_t utf8_sequence(std::string_view s, std::uint32_t& cp) {
  const auto c = static_cast<unsigned char>(s[0]);
  const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || n > s.size()) return 0;
  // The mask keeps the lead byte's payload bits: 0x1f, 0x0f or 0x07 for two, three or four bytes.
  // Thus e2 80 ae gives 0x202e.
  cp = n == 1 ? c : c & (0x7fu >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[k]);
    if ((cc >> 6) != 0x2) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  // Smallest code point for each length. Without it the overlong pair c0 8a would pass as a
  // newline.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

bool shown_as_escape(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == '\\' || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029 || cp == 0x200e || cp == 0x200f;
}

void append_escape(std::string& out, std::uint32_t cp, bool byte) {
  switch (cp) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\\': out += "\\\\"; return;
    default: break;
  }
  if (byte || cp < 0x80) {
    out += {'\\', 'x', kHex[(cp >> 4) & 0xf], kHex[cp & 0xf]};
    return;
  }
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xf];
}

}  // namespace

std::string peer_text(std::string_view text) {
  // The cut may split a sequence; its leftover bytes then fail to decode and appear as \x escapes.
  const std::string_view kept = text.substr(0, kKeptBytes);
  std::string out;
  out.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size();) {
    std::uint32_t cp = 0;
    const std::size_t n = utf8_sequence(kept.substr(i), cp);
    if (n == 0) {
      append_escape(out, static_cast<unsigned char>(kept[i]), true);
      ++i;
      continue;
    }
    if (shown_as_escape(cp))
      append_escape(out, cp, false);
    else
      out.append(kept.substr(i, n));
    i += n;
  }
  if (text.size() > kept.size()) out += "... (" + std::to_string(text.size()) + " bytes, cut)";
  return out;
}

}  // namespace velmora::graphd::server
