/*
 * Text helpers that treat strings as UTF-8 and count in code points, together with a printf-style
 * formatter that follows Python's % operator. Cutting, counting, trimming and case mapping all
 * rest on one routine that measures the sequence at a byte position and takes a malformed byte as
 * a unit of its own, so bad input is carried along rather than rejected. The formatter parses each
 * conversion into a small record, takes the next JSON argument, and hands both to a string,
 * integer or real-number path; wrong formats or arguments end in std::invalid_argument.
 */
#include "platform/text.h"

#include <clocale>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cwctype>
#include <locale.h>
#include <stdexcept>
#include <wctype.h>

namespace velmora::platform::text {

namespace {

// Length in bytes of the code point that begins at s[i] (1 for a stray byte).
std::size_t cp_len(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text, or lacking a continuation byte, counts as one stray
  // byte. The result is therefore at least 1 and never passes the end, so loops that add it always
  // finish.
  if (i + len > s.size()) return 1;
  for (std::size_t k = 1; k < len; ++k)
    if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return 1;
  return len;
}

// Byte offset of code point n (or s.size()).
std::size_t offset_of(std::string_view s, std::size_t n) {
  // Walks from the front, so the cost grows with n; code points differ in length and cannot be
  // indexed directly.
  std::size_t i = 0;
  while (n > 0 && i < s.size()) {
    i += cp_len(s, i);
    --n;
  }
  return i;
}

// Decodes the code point at s[i] and advances i; a byte that starts no valid sequence comes
// back as -1 with i moved by one.
long decode(std::string_view s, std::size_t& i) {
  std::size_t len = cp_len(s, i);
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (len == 1) {
    ++i;
    return c < 0x80 ? static_cast<long>(c) : -1;
  }
  // The lead byte gives its low bits, then each continuation byte adds six. For C3 A9 that is
  // (0x03 << 6) | 0x29 = 0xE9.
  long cp = len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += len;
  return cp;
}

// The C library's Unicode tables, independent of the process's own locale.
locale_t utf8_locale() {
  // Created once, on first use, and kept for the life of the process. It is null when the system
  // has no such locale, which map_case() checks for.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

std::string map_case(std::string_view s, bool to_upper) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8_locale();
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    long cp = decode(s, i);
    // Stray bytes are copied unchanged, so mapping the case of malformed text loses nothing.
    if (cp < 0) {
      out.append(s.substr(start, i - start));
      continue;
    }
    if (cp < 0x80) {
      out += static_cast<char>(to_upper ? std::toupper(static_cast<int>(cp)) : std::tolower(static_cast<int>(cp)));
      continue;
    }
    if (to_upper && cp == 0xdf) {  // sharp s has no capital of its own: "SS", as Python uppers it
      out += "SS";
      continue;
    }
    if (!to_upper && cp == 0x130) {  // capital I with dot: "i" and a combining dot, as Python lowers it
      out += "i\xcc\x87";
      continue;
    }
    // Without the locale, letters beyond ASCII keep their case; ASCII and the two special cases
    // above are still mapped.
    if (loc == static_cast<locale_t>(nullptr)) {
      out.append(s.substr(start, i - start));
      continue;
    }
    wint_t mapped = to_upper ? towupper_l(static_cast<wint_t>(cp), loc) : towlower_l(static_cast<wint_t>(cp), loc);
    append_utf8(out, mapped);
  }
  return out;
}

// Python's str.isspace().
bool is_space(long cp) {
  // The no-break spaces 0xa0 and 0x202f count as white space here. The -1 that decode() gives for
  // a stray byte matches none of the ranges.
  return cp == ' ' || (cp >= '\t' && cp <= '\r') || (cp >= 0x1c && cp <= 0x1f) || cp == 0x85 || cp == 0xa0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

// Returns a view into s, so its text must outlive the result. Whole code points are tested, not
// bytes: "à" is C3 A0, and its last byte alone would pass for a no-break space.
std::string_view trim_view(std::string_view s, bool left, bool right) {
  std::size_t a = 0, b = s.size();
  if (left) {
    while (a < b) {
      std::size_t i = a;
      if (!is_space(decode(s, i))) break;
      a = i;
    }
  }
  if (right) {
    while (b > a) {
      // Step back to the start of the last code point.
      std::size_t start = b - 1;
      while (start > a && b - start < 4 && (static_cast<unsigned char>(s[start]) >> 6) == 2) --start;
      // Decoding forward from the presumed start confirms the step back. For E3 80 80 at the end,
      // start moves back two bytes, the result is 0x3000, and all three bytes are dropped
      // together.
      std::size_t i = start;
      long cp = decode(s, i);
      if (i != b) {  // not one whole code point ending at b: a stray byte, never white space
        break;
      }
      if (!is_space(cp)) break;
      b = start;
    }
  }
  return s.substr(a, b - a);
}

}  // namespace

// Picks the shortest form by range, then spreads the bits six at a time over the continuation
// bytes: 0x20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Counts code points, not what a reader sees as characters: an "e" followed by a combining accent
// counts as two.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += cp_len(s, i)) ++n;
  return n;
}

// The ellipsis comes on top of the n code points, so a shortened result is longer than n by its
// length. Text of exactly n code points is returned whole.
std::string truncate(std::string_view s, std::size_t n, std::string_view ellipsis) {
  std::size_t end = offset_of(s, n);
  if (end >= s.size()) return std::string(s);
  return std::string(s.substr(0, end)) + std::string(ellipsis);
}

// Both start and count are in code points and stop at the end of the text: a start beyond it gives
// an empty string, a large count the rest.
std::string slice(std::string_view s, std::size_t start, std::size_t count) {
  std::size_t a = offset_of(s, start);
  std::size_t b = a + offset_of(s.substr(a), count);
  return std::string(s.substr(a, b - a));
}

std::string fixed(double x, int n) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // The largest double has 309 digits before the point, so with sign and point the buffer holds
  // any value with up to 200 decimals. Rounding works on the stored binary value: 2.675 with two
  // decimals gives "2.67".
  char buf[512];
  std::snprintf(buf, sizeof(buf), "%.*f", n, x);
  return buf;
}

// Takes a fraction, not a percentage: 0.1234 with one decimal gives "12.3%".
std::string percent(double x, int decimals) {
  if (std::isnan(x)) return "nan%";
  if (std::isinf(x)) return x > 0 ? "inf%" : "-inf%";
  return fixed(x * 100.0, decimals) + "%";
}

std::string lower(std::string_view s) { return map_case(s, false); }
std::string upper(std::string_view s) { return map_case(s, true); }

std::string strip(std::string_view s) { return std::string(trim_view(s, true, true)); }
std::string lstrip(std::string_view s) { return std::string(trim_view(s, true, false)); }
std::string rstrip(std::string_view s) { return std::string(trim_view(s, false, true)); }

// substr() stops at the end of s, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  // The length test must come first: with a longer suffix the unsigned subtraction would wrap and
  // substr() would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Gives one part more than there are separators and keeps empty ones: "a,,b" has three parts, "a,"
// has two, and an empty text has one empty part. join() with the same separator restores the text.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(sep, start);
    parts.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return parts;
    start = pos + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Written into a new text front to back: replacing in place moves the rest of the text at every
// match, which costs the square of its length when matches are many.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // An empty pattern is found at every position without moving done forward, so the loop below
  // would never end.
  if (from.empty()) return s;
  std::size_t pos = s.find(from);
  if (pos == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  std::size_t done = 0;
  for (; pos != std::string::npos; pos = s.find(from, done)) {
    out.append(s, done, pos - done).append(to);
    // The search goes on behind the match in the old text, so inserted text is not searched again
    // and matches do not overlap: "aaa" with "aa" replaced by "b" gives "ba".
    done = pos + from.size();
  }
  return out.append(s, done, std::string::npos);
}

// ---- Python's %-formatting ------------------------------------------------------------------

std::string py_repr(std::string_view s) {
  // Double quotes are chosen only when the text has a single quote and no double one. With both
  // present, single quotes enclose it and those inside are escaped.
  const char quote = s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos ? '"' : '\'';
  std::string out(1, quote);
  for (unsigned char c : s) {
    if (c == '\\' || c == static_cast<unsigned char>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\x%02x", c);
      out += buf;
    } else {
      // Bytes from 0x80 up pass through as they are, which keeps UTF-8 text readable in the
      // result.
      out += static_cast<char>(c);
    }
  }
  return out + quote;
}

namespace {

// Declared ahead because this function and py_str() call each other for nested values.
std::string py_repr(const Json& v);

// Only a string at the top level is written bare; inside a list or dict everything goes through
// py_repr(), so ["a", null] becomes "['a', None]".
std::string py_str(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return v.get_ref<const std::string&>();
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: return json::format_float(v.get<double>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        out += py_repr(e);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        // The key is wrapped as Json to be quoted in the same way as a string value.
        out += py_repr(Json(it.key())) + ": " + py_repr(it.value());
      }
      return out + "}";
    }
    default: return "None";
  }
}

std::string py_repr(const Json& v) {
  if (!v.is_string()) return py_str(v);
  // The qualified name is needed: inside this unnamed namespace the Json overload hides the one
  // for plain text, and an unqualified call would come back here.
  return text::py_repr(std::string_view(v.get_ref<const std::string&>()));
}

// One parsed conversion. A precision of -1 means that none was given, which differs from 0: "%.0s"
// prints nothing, "%s" the whole text.
struct Spec {
  bool left = false, plus = false, space = false, zero = false, alt = false;
  int width = 0;
  int precision = -1;
  char conv = 0;
};

// Fills with blanks only; zeros are the business of layout_number(), so "%05s" pads with blanks.
// Width counts code points and never shortens the body.
std::string pad(std::string body, const Spec& sp) {
  std::size_t n = code_points(body);
  if (n >= static_cast<std::size_t>(sp.width)) return body;
  std::string fill(static_cast<std::size_t>(sp.width) - n, ' ');
  return sp.left ? body + fill : fill + body;
}

// Sign, radix prefix and digits laid out as Python does ("-" before "0x", zeros after both).
std::string layout_number(bool negative, std::string prefix, std::string digits, const Spec& sp) {
  // Precision sets the least number of digits, apart from sign and prefix: "%+.3d" of 7 gives
  // "+007".
  if (sp.precision >= 0 && static_cast<int>(digits.size()) < sp.precision)
    digits.insert(0, static_cast<std::size_t>(sp.precision) - digits.size(), '0');
  std::string sign = negative ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  std::string head = sign + prefix;
  // Zeros go between head and digits: "%#06x" of 255 has "0x" and "ff", room for 6 - 4 = 2 zeros,
  // and gives "0x00ff". The "-" flag switches this off, and pad() then adds blanks on the right.
  if (sp.zero && !sp.left) {
    int room = sp.width - static_cast<int>(head.size() + digits.size());
    if (room > 0) digits.insert(0, static_cast<std::size_t>(room), '0');
  }
  return pad(head + digits, sp);
}

// Never returns, so callers may go on as if the argument had the right type. The wording depends
// on the group of the conversion.
[[noreturn]] void type_error(char conv, const Json& arg) {
  std::string kind = arg.is_string()   ? "str"
                     : arg.is_null()   ? "NoneType"
                     : arg.is_array()  ? "list"
                     : arg.is_object() ? "dict"
                                       : "value";
  if (conv == 'd' || conv == 'i' || conv == 'u')
    throw std::invalid_argument(std::string("%") + conv + " format: a real number is required, not " + kind);
  if (conv == 'x' || conv == 'X' || conv == 'o')
    throw std::invalid_argument(std::string("%") + conv + " format: an integer is required, not " + kind);
  throw std::invalid_argument("must be real number, not " + kind);
}

std::string format_integer(const Json& arg, const Spec& sp) {
  if (!arg.is_number() && !arg.is_boolean()) type_error(sp.conv, arg);
  bool is_int_conv = sp.conv == 'd' || sp.conv == 'i' || sp.conv == 'u';
  if (arg.is_number_float() && !is_int_conv) type_error(sp.conv, arg);
  bool negative = false;
  unsigned long long mag = 0;
  if (arg.is_boolean()) {
    mag = arg.get<bool>() ? 1 : 0;
  } else if (arg.is_number_unsigned()) {
    mag = arg.get<std::uint64_t>();
  } else if (arg.is_number_integer()) {
    std::int64_t v = arg.get<std::int64_t>();
    negative = v < 0;
    // Subtracting in unsigned arithmetic gives the magnitude even for the smallest 64-bit value,
    // whose negation would overflow as a signed number.
    mag = negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  } else {
    // Cuts towards zero, so -3.9 gives "-3". For -0.5 the result is negative zero, which is not
    // below 0 and prints as "0" without a sign.
    double d = std::trunc(arg.get<double>());
    if (!std::isfinite(d)) throw std::invalid_argument("cannot convert float " + json::format_float(d) + " to integer");
    negative = d < 0;
    mag = static_cast<unsigned long long>(std::fabs(d));
  }
  // Room enough for the longest case, 22 octal digits of a 64-bit value. The sign and prefix are
  // added separately.
  char buf[32];
  const char* f = sp.conv == 'x' ? "%llx" : sp.conv == 'X' ? "%llX" : sp.conv == 'o' ? "%llo" : "%llu";
  std::snprintf(buf, sizeof(buf), f, mag);
  std::string prefix;
  if (sp.alt) prefix = sp.conv == 'x' ? "0x" : sp.conv == 'X' ? "0X" : sp.conv == 'o' ? "0o" : "";
  return layout_number(negative, prefix, buf, sp);
}

std::string format_real(const Json& arg, const Spec& sp) {
  if (!arg.is_number() && !arg.is_boolean()) type_error(sp.conv, arg);
  double d = arg.is_boolean() ? (arg.get<bool>() ? 1.0 : 0.0) : arg.get<double>();
  std::string f = "%";
  if (sp.left) f += '-';
  if (sp.plus) f += '+';
  if (sp.space) f += ' ';
  // Infinity and NaN are padded with blanks, not zeros.
  if (sp.zero && std::isfinite(d)) f += '0';
  if (sp.alt) f += '#';
  f += "*.*";
  // Goes into a C format string, so it must be one of the real-number letters; py_format() sends
  // nothing else here.
  f += sp.conv;
  // A first call only measures, since "%f" of a large double runs to hundreds of characters. The
  // buffer has one byte more for the terminator, which resize() then drops.
  int n = std::snprintf(nullptr, 0, f.c_str(), sp.width, sp.precision < 0 ? 6 : sp.precision, d);
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), f.c_str(), sp.width, sp.precision < 0 ? 6 : sp.precision, d);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::string py_format(std::string_view fmt, const std::vector<Json>& args) {
  std::string out;
  // Index of the next unused argument. Arguments are taken strictly in order; "%(name)s" and "*"
  // widths are rejected as unsupported characters.
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out += fmt[i];
      continue;
    }
    Spec sp;
    ++i;
    // Flags may come in any order and repeat. Zeros are taken here, before the width is read:
    // "%-08.3f" sets left and zero, then width 8 and precision 3.
    for (; i < fmt.size(); ++i) {
      char c = fmt[i];
      if (c == '-')
        sp.left = true;
      else if (c == '+')
        sp.plus = true;
      else if (c == ' ')
        sp.space = true;
      else if (c == '0')
        sp.zero = true;
      else if (c == '#')
        sp.alt = true;
      else
        break;
    }
    while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i])))
      sp.width = sp.width * 10 + (fmt[i++] - '0');
    if (i < fmt.size() && fmt[i] == '.') {
      // A point without digits means precision 0, so "%.f" of 2.7 gives "3".
      sp.precision = 0;
      ++i;
      while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i])))
        sp.precision = sp.precision * 10 + (fmt[i++] - '0');
    }
    while (i < fmt.size() && (fmt[i] == 'l' || fmt[i] == 'h' || fmt[i] == 'L')) ++i;  // length modifiers: ignored
    if (i >= fmt.size()) throw std::invalid_argument("incomplete format");
    sp.conv = fmt[i];
    // Uses up no argument, and any flags or width before it are dropped.
    if (sp.conv == '%') {
      out += '%';
      continue;
    }
    if (std::string_view("srdiuxXofFeEgG").find(sp.conv) == std::string_view::npos) {
      char buf[96];
      std::snprintf(buf, sizeof(buf), "unsupported format character '%c' (0x%x) at index %zu", sp.conv,
                    static_cast<unsigned char>(sp.conv), i);
      throw std::invalid_argument(buf);
    }
    if (next >= args.size()) throw std::invalid_argument("not enough arguments for format string");
    const Json& arg = args[next++];
    switch (sp.conv) {
      case 's':
      case 'r': {
        std::string body = sp.conv == 's' ? py_str(arg) : py_repr(arg);
        // Precision cuts text by code points before the padding is added, so no character is
        // split: "%.2s" of "héllo" gives "hé".
        if (sp.precision >= 0) body = slice(body, 0, static_cast<std::size_t>(sp.precision));
        out += pad(std::move(body), sp);
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o': out += format_integer(arg, sp); break;
      default: out += format_real(arg, sp); break;
    }
  }
  // Surplus arguments are an error, as in Python, so a format and its argument list must match
  // exactly.
  if (next < args.size()) throw std::invalid_argument("not all arguments converted during string formatting");
  return out;
}

}  // namespace velmora::platform::text
