#include "platform/json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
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

template <typename Value>
void unmark_non_finite(Value& v) {
  if (v.is_string()) {
    const auto& s = v.template get_ref<const std::string&>();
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

constexpr std::string_view kIntegerOutOfRange = "invalid JSON: an integer is out of range";

// A number written without a fraction or an exponent: nlohmann reads one that no 64-bit integer
// holds as a double.
bool is_integer_text(std::string_view token) { return token.find_first_of(".eE") == std::string_view::npos; }

// nlohmann's own document builder, stopped by the parser as soon as an array or object opens
// deeper than kMaxDepth: nothing deeper is ever built.
template <typename Value>
class DepthBoundBuilder {
 public:
  explicit DepthBoundBuilder(Value& root) : dom_(root, /*allow_exceptions=*/true) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(typename Value::number_integer_t v) { return dom_.number_integer(v); }
  // Integers are kept only where a signed 64-bit integer holds them, which is what the graph and
  // every typed reader take: nlohmann would keep one past it as unsigned, or beyond that as a
  // double, and either is read back later as another number (wrapped or rounded).
  bool number_unsigned(typename Value::number_unsigned_t v) {
    if (v > static_cast<typename Value::number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
      throw ParseError(std::string(kIntegerOutOfRange));
    return dom_.number_unsigned(v);
  }
  bool number_float(typename Value::number_float_t v, const typename Value::string_t& s) {
    if (is_integer_text(s)) throw ParseError(std::string(kIntegerOutOfRange));
    return dom_.number_float(v, s);
  }
  bool string(typename Value::string_t& v) { return dom_.string(v); }
  bool binary(typename Value::binary_t& v) { return dom_.binary(v); }
  bool key(typename Value::string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_object() { return close() && dom_.end_object(); }
  bool end_array() { return close() && dom_.end_array(); }
  // Text that is no JSON throws nlohmann's parse_error (its message is tidied by the caller). A
  // number out of a double's range is refused here, without nlohmann's text, which quotes the whole
  // number however long it is, and without a position, which in a second reading (Python's words
  // marked) would count bytes of another text.
  template <typename Exception>
  bool parse_error([[maybe_unused]] std::size_t position, const std::string& token,
                   [[maybe_unused]] const Exception& e) {
    if constexpr (std::is_same_v<Exception, nlohmann::detail::parse_error>) {
      return dom_.parse_error(position, token, e);  // throws e
    } else {
      if (is_integer_text(token)) throw ParseError(std::string(kIntegerOutOfRange));
      throw ParseError("invalid JSON: a number is out of range (" + std::to_string(token.size()) + " characters)");
    }
  }

  bool too_deep() const { return too_deep_; }

 private:
  bool open() {
    too_deep_ = ++depth_ > kMaxDepth;
    return !too_deep_;
  }
  bool close() {
    --depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Value> dom_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

// Throws nlohmann's parse_error for text that is no JSON, ParseError for text nested too deep.
template <typename Value>
Value parse_bounded(std::string_view text) {
  Value root;
  DepthBoundBuilder<Value> builder(root);
  const bool complete = Value::sax_parse(text.begin(), text.end(), &builder);
  if (builder.too_deep())
    throw ParseError("invalid JSON: arrays and objects nest deeper than " + std::to_string(kMaxDepth) + " levels");
  if (!complete) throw ParseError("invalid JSON: the document is incomplete");  // the builder throws first
  return root;
}

}  // namespace

template <typename Value>
Value parse(std::string_view text) {
  try {
    return parse_bounded<Value>(text);
  } catch (const nlohmann::json::parse_error& e) {
    // A word Python writes may be what stopped the parser: read the text again with it marked.
    if (auto marked = mark_non_finite(text)) {
      try {
        Value v = parse_bounded<Value>(*marked);
        unmark_non_finite(v);
        return v;
      } catch (const nlohmann::json::parse_error&) {
      }
    }
    throw ParseError(parse_message(e));
  }
}

template <typename Value>
std::optional<Value> try_parse(std::string_view text) {
  try {
    return parse<Value>(text);
  } catch (const ParseError&) {
    return std::nullopt;
  }
}

template Json parse<Json>(std::string_view);
template nlohmann::json parse<nlohmann::json>(std::string_view);
template std::optional<Json> try_parse<Json>(std::string_view);
template std::optional<nlohmann::json> try_parse<nlohmann::json>(std::string_view);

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
