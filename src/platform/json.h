// JSON values and text in the forms the system needs: Python-compatible dumps (float text like
// Python's repr), the canonical form that hashed data uses, and the indented form of JSON files.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace velmora {
// Every dynamic value of the system: insertion-ordered objects, as the records' dictionaries are.
using Json = nlohmann::ordered_json;
}  // namespace velmora

namespace velmora::platform::json {

class ParseError : public platform::Error {
 public:
  explicit ParseError(const std::string& message) : platform::Error(platform::ErrorKind::parse, message) {}
};

// The deepest nesting of arrays and objects a document may have. Every reader of values walks
// them recursively (copies, writers, checks), so text from outside must not nest without bound.
inline constexpr std::size_t kMaxDepth = 512;

// Parses text as one JSON document; throws ParseError with the position of the fault, or when
// arrays and objects nest deeper than kMaxDepth. Like Python's json module it also reads NaN,
// Infinity and -Infinity, which dumps() writes. The one reader of JSON text: `Value` is Json, or
// nlohmann::json for the code that keeps its objects sorted by key.
template <typename Value = Json>
Value parse(std::string_view text);
template <typename Value = Json>
std::optional<Value> try_parse(std::string_view text);

extern template Json parse<Json>(std::string_view);
extern template nlohmann::json parse<nlohmann::json>(std::string_view);
extern template std::optional<Json> try_parse<Json>(std::string_view);
extern template std::optional<nlohmann::json> try_parse<nlohmann::json>(std::string_view);

struct DumpOptions {
  int indent = -1;  // -1: one line
  bool sort_keys = false;
  bool ensure_ascii = true;
  std::optional<std::string> item_sep;  // default ", " on one line, "," with indent
  std::optional<std::string> key_sep;   // default ": "
};

// As Python's json.dumps(value, indent=..., sort_keys=..., ensure_ascii=..., separators=...).
std::string dumps(const Json& value, const DumpOptions& options = {});
// dumps(value) with the default options, and a text as dumps writes a JSON string, appended to
// out: for writers that put a record together piece by piece in a buffer they reuse.
void append_dumps(std::string& out, const Json& value);
void append_string(std::string& out, const std::string& text);

// The form of hashed data, as Python's json.dumps(value, sort_keys=True, ensure_ascii=True,
// separators=(",", ":")) writes it: the keys of every object sorted by code point, no blanks,
// every character outside printable ASCII as a lower-case \uXXXX escape (a surrogate pair beyond
// U+FFFF) apart from the short escapes, floats in Python's repr. The one writer of this form.
std::string canonical(const Json& value);
// The same text given to `sink` in consecutive pieces, after `on_length` has been told its whole
// length (what a typed hash's header needs first). The large arrays of a big document are written
// by several threads, some while the pieces before them are already handed on; all threads have
// ended when it returns or throws.
void canonical_stream(const Json& value, const std::function<void(std::size_t)>& on_length,
                      const std::function<void(std::string_view)>& sink);

// The text of JSON files: indent 2 (Python's json.dump(indent=2)).
std::string dump_file_text(const Json& value);

// Python's repr of a float: "1.0", "0.1", "1e-05", "1e+16", "inf", "nan".
std::string format_float(double value);

}  // namespace velmora::platform::json
