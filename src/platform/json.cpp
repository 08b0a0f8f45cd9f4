#include "platform/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

namespace velmora::platform::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_codepoint_escape(std::string& out, unsigned cp) {
  const char buf[6] = {'\\', 'u', kHex[(cp >> 12) & 0xf], kHex[(cp >> 8) & 0xf], kHex[(cp >> 4) & 0xf], kHex[cp & 0xf]};
  out.append(buf, sizeof(buf));
}

// Bytes that are written as they are: printable ASCII apart from the quote and the backslash.
// Runs of them are copied at once, which is where long texts spend their time.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x7f; ++c) table[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return table;
}();

// Decodes one UTF-8 sequence at s[i]; invalid bytes come back as U+FFFD, one byte consumed.
unsigned decode_utf8(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  unsigned cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 2) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3f);
  }
  i += len;
  return cp;
}

void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t run = i;
    while (run < s.size() && kPlainByte[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || (c == 0x7f && ensure_ascii)) {
      append_codepoint_escape(out, c);
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (!ensure_ascii) {
      size_t start = i;
      decode_utf8(s, i);
      // A byte that starts no valid sequence becomes U+FFFD, so the output stays UTF-8.
      if (i - start == 1) out += "\xEF\xBF\xBD";
      else out.append(s.substr(start, i - start));
    } else {
      unsigned cp = decode_utf8(s, i);
      if (cp >= 0x10000) {
        cp -= 0x10000;
        append_codepoint_escape(out, 0xD800 + (cp >> 10));
        append_codepoint_escape(out, 0xDC00 + (cp & 0x3ff));
      } else {
        append_codepoint_escape(out, cp);
      }
    }
  }
  out += '"';
}

template <typename Int>
void append_integer(std::string& out, Int value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), value);
  out.append(buf, res.ptr);
}

// Python's repr of a finite double into buf (at least 32 bytes); returns the length.
size_t format_finite_float(char* buf, double value) {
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
  auto er = std::to_chars(out, buf + 32, e);
  return static_cast<size_t>(er.ptr - buf);
}

struct Writer {
  const DumpOptions& opt;
  std::string item_sep, key_sep;
  std::string out;

  void newline(int depth) {
    out += '\n';
    out.append(static_cast<size_t>(opt.indent * depth), ' ');
  }

  void write(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::null: out += "null"; break;
      case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
      case Json::value_t::number_integer: append_integer(out, v.get<std::int64_t>()); break;
      case Json::value_t::number_unsigned: append_integer(out, v.get<std::uint64_t>()); break;
      case Json::value_t::number_float: {
        double d = v.get<double>();
        if (std::isnan(d)) out += "NaN";
        else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
        else {
          char buf[32];
          out.append(buf, format_finite_float(buf, d));
        }
        break;
      }
      case Json::value_t::string: write_string(out, v.get_ref<const std::string&>(), opt.ensure_ascii); break;
      case Json::value_t::array: {
        if (v.empty()) {
          out += "[]";
          break;
        }
        out += '[';
        bool first = true;
        for (const auto& e : v) {
          if (!first) out += item_sep;
          first = false;
          if (opt.indent >= 0) newline(depth + 1);
          write(e, depth + 1);
        }
        if (opt.indent >= 0) newline(depth);
        out += ']';
        break;
      }
      case Json::value_t::object: {
        if (v.empty()) {
          out += "{}";
          break;
        }
        std::vector<std::pair<const std::string*, const Json*>> items;
        items.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
        // Keys of one object are distinct, so any sort gives the one order; std::string compares
        // bytes unsigned, and UTF-8's byte order is the code points' order, as Python sorts str.
        if (opt.sort_keys)
          std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
        out += '{';
        bool first = true;
        for (const auto& [k, val] : items) {
          if (!first) out += item_sep;
          first = false;
          if (opt.indent >= 0) newline(depth + 1);
          write_string(out, *k, opt.ensure_ascii);
          out += key_sep;
          write(*val, depth + 1);
        }
        if (opt.indent >= 0) newline(depth);
        out += '}';
        break;
      }
      default: out += "null"; break;  // binary and discarded values do not occur
    }
  }
};

}  // namespace

namespace {

// Python writes (and reads) NaN, Infinity and -Infinity as bare words, which JSON itself lacks.
// When a text holds them outside strings they become marker strings for the parser and are
// turned back into numbers afterwards.
constexpr std::string_view kNanMark = "\x01velmora:NaN\x01";
constexpr std::string_view kInfMark = "\x01velmora:Infinity\x01";
constexpr std::string_view kNegInfMark = "\x01velmora:-Infinity\x01";

std::optional<std::string> mark_non_finite(std::string_view text) {
  std::string out;
  bool changed = false;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '"') {  // copy a string literal whole
      size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, text.size());
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    auto word = [&](std::string_view w) { return text.substr(i, w.size()) == w; };
    std::string_view mark;
    size_t len = 0;
    if (word("NaN")) mark = kNanMark, len = 3;
    else if (word("Infinity")) mark = kInfMark, len = 8;
    else if (word("-Infinity")) mark = kNegInfMark, len = 9;
    if (len) {
      // The marker's control bytes must be escaped to be valid inside a JSON string.
      out += "\"\\u0001";
      out.append(mark.substr(1, mark.size() - 2));
      out += "\\u0001\"";
      i += len;
      changed = true;
      continue;
    }
    out += c;
    ++i;
  }
  if (!changed) return std::nullopt;
  return out;
}

void unmark_non_finite(Json& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == kNanMark) v = std::numeric_limits<double>::quiet_NaN();
    else if (s == kInfMark) v = std::numeric_limits<double>::infinity();
    else if (s == kNegInfMark) v = -std::numeric_limits<double>::infinity();
  } else if (v.is_array() || v.is_object()) {
    for (auto& e : v) unmark_non_finite(e);
  }
}

std::string parse_message(const nlohmann::json::parse_error& e) {
  // nlohmann's text starts with its own exception id ("[json.exception.parse_error.101] "),
  // which tells a user nothing.
  std::string what = e.what();
  if (auto close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos)
    what.erase(0, close + 2);
  return "invalid JSON: " + what;
}

}  // namespace

Json parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    if (auto marked = mark_non_finite(text)) {
      Json v = Json::parse(marked->begin(), marked->end(), nullptr, false);
      if (!v.is_discarded()) {
        unmark_non_finite(v);
        return v;
      }
    }
    throw ParseError(parse_message(e));
  }
}

std::optional<Json> try_parse(std::string_view text) {
  try {
    return parse(text);
  } catch (const ParseError&) {
    return std::nullopt;
  }
}

std::string format_float(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[32];
  return std::string(buf, format_finite_float(buf, value));
}

std::string dumps(const Json& value, const DumpOptions& options) {
  Writer w{options, options.item_sep.value_or(options.indent >= 0 ? "," : ", "), options.key_sep.value_or(": "), {}};
  w.write(value, 0);
  return std::move(w.out);
}

std::string canonical(const Json& value) {
  DumpOptions o;
  o.sort_keys = true;
  o.ensure_ascii = true;
  o.item_sep = ",";
  o.key_sep = ":";
  return dumps(value, o);
}

std::string dump_file_text(const Json& value) {
  DumpOptions o;
  o.indent = 2;
  return dumps(value, o);
}

}  // namespace velmora::platform::json
