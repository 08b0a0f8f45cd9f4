// The inline mark-up of paragraphs: <b>, <i>, <u>, <br/>, <font name=".." size=".."
// color="..">, and the entities &amp; &lt; &gt; &quot; &apos; &nbsp; &#N; &#xN;. A "&" that
// starts no entity is an ampersand. Nothing here names a file or an address, so no mark-up can
// make the layer read anything. Text that did not come from the program itself goes through
// escape() first.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace velmora::platform::pdf {

class MarkupError : public platform::Error {
 public:
  explicit MarkupError(const std::string& message) : platform::Error(platform::ErrorKind::parse, message) {}
};

struct Rgb {
  double r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// "#RRGGBB", "#RGB" or one of the common colour names; throws std::invalid_argument.
Rgb parse_color(std::string_view text);

// One stretch of the paragraph's text with the same inline formatting; byte offsets into
// MarkedText::text.
struct Run {
  std::size_t start = 0, end = 0;
  bool bold = false, italic = false, underline = false;
  std::optional<std::string> font;
  std::optional<double> size;
  std::optional<Rgb> color;
};

struct MarkedText {
  std::string text;  // white space collapsed to single blanks, "\n" for <br/>
  std::vector<Run> runs;
};

// Throws MarkupError for an unknown or unbalanced tag or a bad attribute value.
MarkedText parse_markup(std::string_view markup);

// The text with "&", "<" and ">" written as entities: it then reads back as itself.
std::string escape(std::string_view text);

}  // namespace velmora::platform::pdf
