#include "platform/json.h"

#include <cmath>
#include <limits>
#include <vector>

#include "platform/json_text.h"

namespace velmora::platform::json {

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
    if (word("NaN"))
      mark = kNanMark, len = 3;
    else if (word("Infinity"))
      mark = kInfMark, len = 8;
    else if (word("-Infinity"))
      mark = kNegInfMark, len = 9;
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
    if (s == kNanMark)
      v = std::numeric_limits<double>::quiet_NaN();
    else if (s == kInfMark)
      v = std::numeric_limits<double>::infinity();
    else if (s == kNegInfMark)
      v = -std::numeric_limits<double>::infinity();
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
  char buf[text::kMaxNumberText];
  return std::string(buf, text::put_finite_float(buf, value));
}

std::string dumps(const Json& value, const DumpOptions& options) {
  const std::string item_sep = options.item_sep.value_or(options.indent >= 0 ? "," : ", ");
  const std::string key_sep = options.key_sep.value_or(": ");
  text::Writer w{options, item_sep, key_sep, {}, {}};
  w.write(value, 0);
  return w.out.take();
}

// Each thread keeps its writer, so that the buffer's room is made once.
void append_dumps(std::string& out, const Json& value) {
  static const DumpOptions defaults;
  thread_local text::Writer w{defaults, ", ", ": ", {}, {}};
  w.out.clear();
  w.write(value, 0);
  out.append(w.out.view());
}

void append_string(std::string& out, const std::string& text) {
  thread_local text::Buffer buffer;
  buffer.clear();
  text::put_string(buffer, text, true);
  out.append(buffer.view());
}

std::string dump_file_text(const Json& value) {
  DumpOptions o;
  o.indent = 2;
  return dumps(value, o);
}

}  // namespace velmora::platform::json
