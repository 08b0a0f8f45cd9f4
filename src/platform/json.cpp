#include "platform/json.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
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

// Whether any of eight bytes is one that is not written as it is: below 0x20, the quote, the
// backslash, or 0x7f and above. Texts are mostly plain, so they are scanned a word at a time.
inline bool needs_escape(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
  const std::uint64_t below_space = (w - ones * 0x20) & ~w & high;
  const std::uint64_t del_or_high = (((w & ~high) + ones) | w) & high;
  const std::uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
  const std::uint64_t quote = (q - ones) & ~q & high, backslash = (b - ones) & ~b & high;
  return (below_space | del_or_high | quote | backslash) != 0;
}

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
    while (run + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + run, 8);
      if (needs_escape(word)) break;
      run += 8;
    }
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
  std::string& out;
  // One buffer of sorted keys per depth, reused from object to object.
  std::vector<std::vector<std::pair<const std::string*, const Json*>>> items_at{};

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
        if (items_at.size() <= static_cast<size_t>(depth)) items_at.resize(static_cast<size_t>(depth) + 1);
        auto& items = items_at[static_cast<size_t>(depth)];
        items.clear();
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
  std::string out;
  Writer w{options, options.item_sep.value_or(options.indent >= 0 ? "," : ", "), options.key_sep.value_or(": "), out};
  w.write(value, 0);
  return out;
}

void append_dumps(std::string& out, const Json& value) {
  static const DumpOptions defaults;
  Writer w{defaults, ", ", ": ", out};
  w.write(value, 0);
}

void append_string(std::string& out, std::string_view text) { write_string(out, text, true); }

namespace {

const DumpOptions& canonical_options() {
  static const DumpOptions o{-1, true, true, ",", ":"};
  return o;
}

// A piece of the canonical text: fixed text, or the elements [begin, end) of a large array.
struct Piece {
  std::string text;
  const Json* array = nullptr;
  size_t begin = 0, end = 0;
};

// Arrays this long, directly under the top-level value, are cut into ranges for the threads.
constexpr size_t kParallelElements = 512;

void plan_value(const Json& v, std::vector<Piece>& plan, size_t chunk);

void add_text(std::vector<Piece>& plan, std::string_view text) {
  if (plan.empty() || plan.back().array != nullptr) plan.emplace_back();
  plan.back().text += text;
}

void plan_large_array(const Json& v, std::vector<Piece>& plan, size_t chunk) {
  add_text(plan, "[");
  for (size_t start = 0; start < v.size(); start += chunk) {
    if (start > 0) add_text(plan, ",");
    plan.push_back(Piece{{}, &v, start, std::min(v.size(), start + chunk)});
  }
  add_text(plan, "]");
}

// The top level in order, with its large arrays left as ranges.
void plan_value(const Json& v, std::vector<Piece>& plan, size_t chunk) {
  if (v.is_array() && v.size() >= kParallelElements) return plan_large_array(v, plan, chunk);
  if (!v.is_object() || v.empty()) {
    if (plan.empty() || plan.back().array != nullptr) plan.emplace_back();
    Writer w{canonical_options(), ",", ":", plan.back().text};
    w.write(v, 0);
    return;
  }
  std::vector<std::pair<const std::string*, const Json*>> items;
  for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  add_text(plan, "{");
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) add_text(plan, ",");
    std::string key;
    write_string(key, *items[i].first, true);
    add_text(plan, key + ":");
    const Json& value = *items[i].second;
    if (value.is_array() && value.size() >= kParallelElements) {
      plan_large_array(value, plan, chunk);
    } else {
      if (plan.empty() || plan.back().array != nullptr) plan.emplace_back();
      Writer w{canonical_options(), ",", ":", plan.back().text};
      w.write(value, 1);
    }
  }
  add_text(plan, "}");
}

void write_range(Piece& piece) {
  Writer w{canonical_options(), ",", ":", piece.text};
  for (size_t i = piece.begin; i < piece.end; ++i) {
    if (i > piece.begin) piece.text += ',';
    w.write((*piece.array)[i], 2);
  }
}

}  // namespace

std::string canonical(const Json& value) {
  std::string out;
  Writer w{canonical_options(), ",", ":", out};
  w.write(value, 0);
  return out;
}

namespace {

// The length of write_string(s, ensure_ascii=true), without writing it.
size_t escaped_length(std::string_view s) {
  size_t n = 2;
  for (size_t i = 0; i < s.size();) {
    if (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (!needs_escape(word)) {
        n += 8;
        i += 8;
        continue;
      }
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (kPlainByte[c]) {
      ++n;
      ++i;
    } else if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f') {
      n += 2;
      ++i;
    } else if (c < 0x80) {
      n += 6;
      ++i;
    } else {
      n += decode_utf8(s, i) >= 0x10000 ? 12 : 6;
    }
  }
  return n;
}

// The length of the canonical text of v, without writing it.
size_t canonical_length(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return 4;
    case Json::value_t::boolean: return v.get<bool>() ? 4 : 5;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      char buf[24];
      return static_cast<size_t>((v.is_number_unsigned() ? std::to_chars(buf, buf + 24, v.get<std::uint64_t>())
                                                         : std::to_chars(buf, buf + 24, v.get<std::int64_t>()))
                                     .ptr -
                                 buf);
    }
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) return 3;
      if (std::isinf(d)) return d > 0 ? 8 : 9;
      char buf[32];
      return format_finite_float(buf, d);
    }
    case Json::value_t::string: return escaped_length(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      size_t n = 2 + (v.empty() ? 0 : v.size() - 1);
      for (const auto& e : v) n += canonical_length(e);
      return n;
    }
    case Json::value_t::object: {
      size_t n = 2 + (v.empty() ? 0 : v.size() - 1);
      for (auto it = v.begin(); it != v.end(); ++it) n += escaped_length(it.key()) + 1 + canonical_length(it.value());
      return n;
    }
    default: return 4;  // written as null
  }
}

size_t range_length(const Piece& piece) {
  size_t n = piece.end - piece.begin - 1;
  for (size_t i = piece.begin; i < piece.end; ++i) n += canonical_length((*piece.array)[i]);
  return n;
}

}  // namespace

void canonical_stream(const Json& value, const std::function<void(std::size_t)>& on_length,
                      const std::function<void(std::string_view)>& sink) {
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  size_t largest = value.is_array() ? value.size() : 0;
  if (value.is_object())
    for (const auto& item : value) largest = std::max(largest, item.is_array() ? item.size() : size_t{0});
  if (threads < 2 || largest < kParallelElements) {
    const std::string text = canonical(value);
    on_length(text.size());
    sink(text);
    return;
  }
  std::vector<Piece> plan;
  plan_value(value, plan, std::max<size_t>(32, largest / (threads * 8)));
  std::vector<size_t> ranges;
  for (size_t i = 0; i < plan.size(); ++i)
    if (plan[i].array != nullptr) ranges.push_back(i);

  // Two passes over the ranges, each shared out among the threads: their lengths (the header of
  // a typed hash needs the total before the first byte), then their text, in order, while this
  // thread hands each piece on as soon as it and all before it are there.
  std::vector<size_t> lengths(plan.size(), 0);
  std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[plan.size()]);
  for (size_t i = 0; i < plan.size(); ++i) done[i] = plan[i].array == nullptr;
  std::atomic<size_t> next_length{0}, next_text{0};
  std::atomic<int> measuring{static_cast<int>(threads)};
  std::atomic<bool> writing{false}, failed{false};
  std::exception_ptr failure;
  std::mutex lock;
  std::condition_variable changed;
  auto fail = [&] {
    std::lock_guard<std::mutex> guard(lock);
    if (!failure) failure = std::current_exception();
    failed = true;
    changed.notify_all();
  };
  auto measure = [&] {
    try {
      for (size_t k; !failed && (k = next_length.fetch_add(1)) < ranges.size();) lengths[ranges[k]] = range_length(plan[ranges[k]]);
    } catch (...) {
      fail();
    }
    if (--measuring == 0) changed.notify_all();
  };
  auto worker = [&] {
    measure();
    {
      std::unique_lock<std::mutex> guard(lock);
      changed.wait(guard, [&] { return writing.load() || failed.load(); });
    }
    try {
      for (size_t k; !failed && (k = next_text.fetch_add(1)) < ranges.size();) {
        write_range(plan[ranges[k]]);
        std::lock_guard<std::mutex> guard(lock);
        done[ranges[k]] = true;
        changed.notify_all();
      }
    } catch (...) {
      fail();
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
  struct Joiner {
    std::vector<std::thread>& pool;
    ~Joiner() {
      for (auto& t : pool) t.join();
    }
  } joiner{pool};
  measure();
  {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return measuring.load() == 0; });
  }
  auto release_workers = [&] {
    std::lock_guard<std::mutex> guard(lock);
    writing = true;
    changed.notify_all();
  };
  if (failed) {
    release_workers();
    std::rethrow_exception(failure);
  }
  size_t total = 0;
  for (size_t i = 0; i < plan.size(); ++i) total += plan[i].array == nullptr ? plan[i].text.size() : lengths[i];
  try {
    on_length(total);
  } catch (...) {
    fail();
    release_workers();
    throw;
  }
  release_workers();
  size_t given = 0;
  for (size_t i = 0; i < plan.size(); ++i) {
    {
      std::unique_lock<std::mutex> guard(lock);
      changed.wait(guard, [&] { return done[i].load() || failed.load(); });
    }
    if (failed) std::rethrow_exception(failure);
    given += plan[i].text.size();
    try {
      sink(plan[i].text);
    } catch (...) {
      fail();
      throw;
    }
    std::string().swap(plan[i].text);
  }
  // The announced length is part of what a caller hashes: a mismatch would be a wrong hash.
  if (given != total) throw std::logic_error("canonical text length differs from its measure");
}

std::string dump_file_text(const Json& value) {
  DumpOptions o;
  o.indent = 2;
  return dumps(value, o);
}

}  // namespace velmora::platform::json
