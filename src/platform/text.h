// Text as code points (never bytes), and numbers formatted as Python formats them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace velmora::platform::text {

// The number of UTF-8 code points; a stray byte counts as one.
std::size_t code_points(std::string_view s);

// Appends the UTF-8 bytes of one code point.
void append_utf8(std::string& out, char32_t cp);

// The first n code points, followed by ellipsis when anything was cut (Python's
// s[:n] + "..." if len(s) > n else s). A code point is never split.
std::string truncate(std::string_view s, std::size_t n, std::string_view ellipsis = "...");

// count code points from code point start (Python's s[start:start+count]).
std::string slice(std::string_view s, std::size_t start, std::size_t count);

// Python's f"{x:.{decimals}%}": 0.125 -> "12%" (half to even on the binary value).
std::string percent(double x, int decimals = 0);
// Python's "%.{n}f" % x.
std::string fixed(double x, int n);

// Python's fmt % tuple(args) for %s %r %d %i %f %e %g %x %% with optional flags ("-+ 0#"),
// width and precision (".Nf"). Throws std::invalid_argument for an unknown conversion or a wrong
// number of arguments, as Python raises TypeError/ValueError. %s of a string is its text, of other
// values Python's str() of the JSON value (None, True, 1.5, [1, 2], {'a': 1}).
std::string py_format(std::string_view fmt, const std::vector<Json>& args);

// Python's repr() of a text: in single quotes, or in double quotes when it holds a single quote
// and no double quote; a backslash, the enclosing quote and control characters written as escapes
// ("\n", "\r", "\t", else "\x1f"); every other byte as it is.
std::string py_repr(std::string_view s);

// Case mapping of every code point (Unicode simple case mapping, with Python's "ß" -> "SS" and
// "İ" -> "i̇"),
// bytes that are not UTF-8 kept as they are.
std::string lower(std::string_view s);
std::string upper(std::string_view s);
// Python's str.strip() / lstrip() / rstrip(): Unicode white space (also U+00A0, U+3000, ...).
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace_all(std::string s, std::string_view from, std::string_view to);

}  // namespace velmora::platform::text
