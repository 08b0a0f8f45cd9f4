/*
 * Lays rows of strings out as a plain-text table in two passes. The first goes column by column:
 * every cell is classified, the most general kind decides the alignment, and all cells are
 * rewritten and padded to one common width. The second goes row by row, when those widths are
 * final, and splits cells of several lines over as many output lines. Widths count code points
 * without terminal colour codes, so coloured cells line up with plain ones. Number recognition
 * follows Python's literal rules rather than those of strtod, which only converts text that has
 * already been checked and cleaned.
 */
#include "platform/table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/text.h"

namespace velmora::platform::table {

namespace {

// Column kinds from least to most general; a column takes the most general kind of its cells.
enum Kind { kMissing = 0, kBool = 1, kInt = 2, kFloat = 3, kText = 5 };

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Strips only ASCII blanks, tab to carriage return included. The result is a view into the
// caller's text and lives no longer than it.
std::string_view trim_ascii(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Digits with single underscores between them, as Python's number literals allow; returns the
// number of characters read (0 when there is no digit).
std::size_t digit_run(std::string_view s, std::size_t i, std::string& clean) {
  std::size_t start = i;
  if (i >= s.size() || !is_digit(s[i])) return 0;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      clean += s[i++];
    } else if (s[i] == '_' && i + 1 < s.size() && is_digit(s[i + 1])) {
      // The underscore is left out of clean but counted in the result: "1_000" appends "1000" and
      // returns 5, which callers add to their own position. A doubled or trailing underscore ends
      // the run instead.
      ++i;
    } else {
      break;
    }
  }
  return i - start;
}

// Python's int(text) succeeds.
bool reads_as_int(std::string_view raw) {
  std::string_view s = trim_ascii(raw);
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string clean;
  std::size_t n = digit_run(s, i, clean);
  // The run must reach the end of the trimmed text, so "12a" and "1.0" are refused, as is a lone
  // sign.
  return n > 0 && i + n == s.size();
}

// Python's float(text), or nullopt when it raises.
std::optional<double> read_float(std::string_view raw) {
  std::string_view s = trim_ascii(raw);
  std::string clean;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
  std::string rest(s.substr(i));
  std::transform(rest.begin(), rest.end(), rest.begin(), [](unsigned char c) { return std::tolower(c); });
  // The words are compared before any digits are read; at this point clean holds at most the sign.
  if (rest == "inf" || rest == "infinity") return clean == "-" ? -INFINITY : INFINITY;
  if (rest == "nan") return NAN;
  std::size_t whole = digit_run(s, i, clean);
  i += whole;
  std::size_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    clean += '.';
    ++i;
    frac = digit_run(s, i, clean);
    i += frac;
  }
  // Digits on one side of the point are enough: ".5" and "5." pass, "." and "e5" do not.
  if (whole == 0 && frac == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    clean += 'e';
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    std::size_t exp = digit_run(s, i, clean);
    // An exponent mark needs at least one digit after it, so "1e" and "1e+" are no numbers.
    if (exp == 0) return std::nullopt;
    i += exp;
  }
  if (i != s.size()) return std::nullopt;
  return std::strtod(clean.c_str(), nullptr);
}

// Python's float() would accept it, but an overflow to infinity only counts when spelled so.
bool reads_as_number(std::string_view s) {
  auto v = read_float(s);
  if (!v) return false;
  // "1e999" parses but overflows to infinity; it fails the spelling test below and therefore turns
  // its column into text.
  if (std::isinf(*v) || std::isnan(*v)) {
    std::string t(s);
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    return t == "inf" || t == "-inf" || t == "nan";
  }
  return true;
}

// Terminal colour codes take no room on the screen.
std::string without_escapes(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      // A sequence is dropped only when complete: parameter bytes, then one final byte.
      // "\x1b[31mred\x1b[0m" becomes "red", while a sequence cut short stays in the text and
      // counts towards its width.
      std::size_t j = i + 2;
      while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 && static_cast<unsigned char>(s[j]) <= 0x3f) ++j;
      if (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x40 && static_cast<unsigned char>(s[j]) <= 0x7e) {
        i = j;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool has_escape(std::string_view s) { return s.find("\x1b[") != std::string_view::npos; }

// Tests go from the narrowest kind to the widest, since "7" would pass the float test too. Colour
// codes are removed first, so a coloured number still counts as a number.
Kind kind_of(const std::optional<std::string>& cell) {
  if (!cell) return kMissing;
  std::string s = without_escapes(*cell);
  if (s == "True" || s == "False") return kBool;
  if (reads_as_int(s)) return kInt;
  if (reads_as_number(s)) return kFloat;
  return kText;
}

std::vector<std::string> lines_of(const std::string& cell) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The loop runs one step past the last character so that the end of the cell closes a line as a
  // line feed does. An empty cell thus gives one empty line, and "a\n" gives "a" and "".
  for (std::size_t i = 0; i <= cell.size(); ++i) {
    if (i == cell.size() || cell[i] == '\n' || cell[i] == '\r') {
      out.push_back(cell.substr(start, i - start));
      if (i + 1 < cell.size() && cell[i] == '\r' && cell[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  return out;
}

std::size_t width_of_line(const std::string& line) { return text::code_points(without_escapes(line)); }

std::size_t width_of(const std::string& cell) {
  std::size_t w = 0;
  for (const auto& line : lines_of(cell)) w = std::max(w, width_of_line(line));
  return w;
}

// The early return for text already wide enough also keeps the unsigned subtraction from wrapping
// round.
std::string pad_left(const std::string& s, std::size_t width) {
  std::size_t w = width_of_line(s);
  return w >= width ? s : std::string(width - w, ' ') + s;
}

std::string pad_right(const std::string& s, std::size_t width) {
  std::size_t w = width_of_line(s);
  return w >= width ? s : s + std::string(width - w, ' ');
}

// Characters after the decimal point (or the exponent mark) of a number, -1 without either.
int after_point(const std::string& raw) {
  std::string s = without_escapes(raw);
  // Whole numbers, and text that is no number, give -1, one less than "5." with its 0, so that
  // align() can also make up for the missing point.
  if (!reads_as_number(s) || reads_as_int(s)) return -1;
  auto pos = s.rfind('.');
  if (pos == std::string::npos) {
    std::string lower = text::lower(s);
    pos = lower.rfind('e');
  }
  return pos == std::string::npos ? -1 : static_cast<int>(s.size() - pos - 1);
}

std::string g_format(double v) {
  // Handled apart because printf may write a NaN with its sign as "-nan". Other values keep six
  // significant digits: 1234567.0 becomes "1.23457e+06".
  if (std::isnan(v)) return "nan";
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%g", v);
  return buf;
}

std::string rstrip_blanks(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

struct Column {
  std::vector<std::string> cells;  // one per row, formatted and padded
  bool numeric = false;
  std::size_t width = 0;

  // A line padded to the column's width: numbers to the right, text to the left.
  std::string padded(const std::string& line) const { return numeric ? pad_left(line, width) : pad_right(line, width); }
};

// The cell with each of its lines changed by `change`.
template <class Change>
std::string each_line(const std::string& cell, Change change) {
  // Lines are joined again with a plain line feed, whatever line ending the cell had.
  std::string joined;
  bool first = true;
  for (const auto& line : lines_of(cell)) {
    if (!first) joined += '\n';
    first = false;
    joined += change(line);
  }
  return joined;
}

// Pads every line of every cell of a column to its width, as its kind aligns it.
void align(Column& col, std::size_t min_width) {
  if (col.numeric) {
    // Decimal points line up by giving each number the trailing blanks it lacks. Beside "1.25" (2
    // places) a "5" (-1) gets 2 - (-1) = 3 blanks, so both are four wide with their units in the
    // same place.
    int max_dec = -1;
    for (const auto& c : col.cells)
      for (const auto& line : lines_of(c)) max_dec = std::max(max_dec, after_point(line));
    for (auto& c : col.cells)
      c = each_line(c, [&](const std::string& line) {
        // The difference cannot be negative, as max_dec was taken over these same lines.
        return line + std::string(static_cast<std::size_t>(max_dec - after_point(line)), ' ');
      });
  } else {
    for (auto& c : col.cells) c = each_line(c, [](const std::string& line) { return text::strip(line); });
  }
  // Measured only after trimming or decimal padding, because both change the widths.
  std::size_t width = min_width;
  for (const auto& c : col.cells) width = std::max(width, width_of(c));
  col.width = width;
  for (auto& c : col.cells) c = each_line(c, [&](const std::string& line) { return col.padded(line); });
}

// One table row, which spans as many lines as its tallest cell.
void emit_row(std::vector<std::string>& out, const std::vector<std::string>& cells, const std::vector<Column>& cols) {
  std::vector<std::vector<std::string>> split;
  std::size_t height = 0;
  for (const auto& c : cells) {
    split.push_back(lines_of(c));
    height = std::max(height, split.back().size());
  }
  for (std::size_t line = 0; line < height; ++line) {
    std::string text;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i) text += "  ";
      // A cell with fewer lines than the row is filled with blanks to keep the columns to its
      // right in place.
      text += line < split[i].size() ? split[i][line] : std::string(cols[i].width, ' ');
    }
    out.push_back(rstrip_blanks(std::move(text)));
  }
}

}  // namespace

std::string format_table(const std::vector<std::string>& headers_in,
                         const std::vector<std::vector<std::string>>& rows) {
  std::size_t ncols = headers_in.size();
  // A row longer than the header adds columns instead of losing cells.
  for (const auto& r : rows) ncols = std::max(ncols, r.size());
  if (ncols == 0) return "";

  std::vector<std::string> headers;
  if (!headers_in.empty()) {
    // Two headers over three columns become "", first, second. From here on headers is either
    // empty or has exactly ncols entries, which the indexing below relies on.
    headers.assign(ncols - headers_in.size(), "");
    headers.insert(headers.end(), headers_in.begin(), headers_in.end());
  }

  std::vector<Column> cols(ncols);
  for (std::size_t c = 0; c < ncols; ++c) {
    int kind = kBool;  // an empty or all-missing column aligns as text
    // Cells missing from short rows rank lowest, so they never change the kind. One text cell
    // outranks any number of numeric ones and makes the whole column text.
    for (const auto& r : rows)
      kind = std::max(kind, static_cast<int>(kind_of(c < r.size() ? std::optional(r[c]) : std::nullopt)));
    Column& col = cols[c];
    col.numeric = kind == kInt || kind == kFloat;
    for (const auto& r : rows) {
      if (c >= r.size()) {
        col.cells.emplace_back();
        continue;
      }
      const std::string& cell = r[c];
      // Only a column of decimals is rewritten; there a whole number such as "1_000" becomes
      // "1000". Coloured cells keep their text and codes, and a "True" among numbers, which does
      // not parse, stays as it is.
      if (kind == kFloat && !has_escape(cell)) {
        auto v = read_float(cell);
        col.cells.push_back(v ? g_format(*v) : cell);
      } else {
        col.cells.push_back(cell);
      }
    }
    std::size_t min_width = headers.empty() ? 0 : width_of(headers[c]) + 2;
    if (!rows.empty())
      align(col, min_width);
    else
      col.width = min_width;
  }

  std::vector<std::string> lines;
  std::string rule;
  for (std::size_t c = 0; c < ncols; ++c) {
    if (c) rule += "  ";
    rule += std::string(cols[c].width, '-');
  }
  // A last column of width zero, possible without headers when its cells are all empty, would
  // otherwise leave the separator blanks at the end.
  rule = rstrip_blanks(rule);

  if (headers.empty())
    lines.push_back(rule);
  else {
    std::vector<std::string> cells;
    // Headers are padded here, after the columns have their final width and alignment.
    for (std::size_t c = 0; c < ncols; ++c)
      cells.push_back(each_line(headers[c], [&](const std::string& line) { return cols[c].padded(line); }));
    emit_row(lines, cells, cols);
    lines.push_back(rule);
  }
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::vector<std::string> cells;
    for (std::size_t c = 0; c < ncols; ++c) cells.push_back(cols[c].cells[r]);
    emit_row(lines, cells, cols);
  }
  if (headers.empty()) lines.push_back(rule);

  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace velmora::platform::table
