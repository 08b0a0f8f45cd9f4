// Fonts of the PDF layer, found through fontconfig. The PDF base-14 names map to the metric-
// compatible Liberation faces (Helvetica -> Liberation Sans, Times -> Liberation Serif, Courier ->
// Liberation Mono); every other name falls back to DejaVu, so any Unicode text renders. Fonts are
// embedded as subsets by the PDF writer.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/error.h"

// Pango's own tags, declared here so its header stays out of ours.
// NOLINTBEGIN(bugprone-reserved-identifier)
typedef struct _PangoFontDescription PangoFontDescription;
typedef struct _PangoContext PangoContext;
// NOLINTEND(bugprone-reserved-identifier)

namespace velmora::platform::pdf {

class FontError : public platform::Error {
 public:
  explicit FontError(const std::string& message) : platform::Error(platform::ErrorKind::parse, message) {}
};

// Registers a TrueType (or OpenType) file under `name` for the whole process. Throws FontError
// when the file cannot be read as a font; an existing name is replaced.
void register_font(const std::string& name, const std::filesystem::path& file);
bool is_registered_font(std::string_view name);

// The family list and the weight and slant a font name stands for.
struct FontFace {
  std::string families;  // comma-separated, the fallback last
  bool bold = false;
  bool italic = false;
};
FontFace resolve_font(std::string_view name);

// A new description of the font at `size` points (absolute, so it holds whatever the
// resolution); the caller frees it with pango_font_description_free. Bold and italic are added
// on top of what the name says.
PangoFontDescription* font_description(std::string_view name, double size, bool bold = false, bool italic = false);

// The layout context of this thread: 72 units per inch (one unit is one PDF point) and unhinted
// metrics, so widths measured here are the widths drawn.
PangoContext* layout_context();

}  // namespace velmora::platform::pdf
