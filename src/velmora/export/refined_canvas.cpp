/*
 * Draws the report's page furniture in two passes. During layout, show_page stores the finished
 * page as a snapshot; save then restores the snapshots in order, adds the furniture to each and
 * writes the document. The font for it is settled in the constructor, from a table that tests can
 * replace under a mutex.
 */
#include <filesystem>
#include <mutex>

#include "platform/text.h"
#include "velmora/export/refined_pdf.h"
#include "velmora/export/report_text.h"

namespace velmora::export_::refined_pdf {

namespace pdf = platform::pdf;

namespace {

std::mutex table_mu;
std::optional<std::vector<FontChoice>> test_table;

// Returns a copy made under the lock, so the caller can walk the table while a test replaces it.
std::vector<FontChoice> font_table() {
  std::lock_guard<std::mutex> lock(table_mu);
  return test_table ? *test_table : default_font_table();
}

// Page size in points, 8.5 by 11 inches. It has to match the pdf::LETTER page generate_pdf asks
// for, since the furniture is placed from these edges.
constexpr double W = 612, H = 792;

// The least room between the footer's name and the page number, in points.
constexpr double kFooterGap = 12;

}  // namespace

std::vector<FontChoice> default_font_table() {
  return {{"Helvetica Neue", "/System/Library/Fonts/HelveticaNeue.ttc"},
          {"SF Pro", "/System/Library/Fonts/SF-Pro.ttf"},
          {"Roboto", "/usr/share/fonts/truetype/roboto/Roboto-Regular.ttf"},
          {"Inter", "/usr/share/fonts/truetype/inter/Inter-Regular.ttf"}};
}

void SophisticatedCanvas::set_font_table_for_testing(std::optional<std::vector<FontChoice>> table) {
  std::lock_guard<std::mutex> lock(table_mu);
  test_table = std::move(table);
}

SophisticatedCanvas::SophisticatedCanvas(const pdf::CanvasArgs& args, std::string name)
    : pdf::Canvas(args), workspace_name(std::move(name)) {
  _register_fonts();
}

void SophisticatedCanvas::_register_fonts() {
  try {
    for (const auto& choice : font_table()) {
      std::error_code ec;
      // The error_code overload reports a failed lookup through ec instead of throwing, so the
      // search moves on to the next font.
      if (std::filesystem::exists(choice.file, ec)) {
        pdf::register_font(choice.name, choice.file);
        modern_font = choice.name;
        return;
      }
    }
  } catch (const std::exception&) {
    // A file that is not a usable font ends the search: the furniture is set in Helvetica.
  }
  modern_font = "Helvetica";
}

void SophisticatedCanvas::show_page() {
  pages.push_back(snapshot());
  begin_page();
}

void SophisticatedCanvas::save() {
  for (auto& page : pages) {
    restore(page);
    draw_page_elements();
    // The base version is called by name: the override would append to pages inside this loop and
    // could invalidate its iterators.
    pdf::Canvas::show_page();
  }
  pages.clear();
  pdf::Canvas::save();
}

void SophisticatedCanvas::draw_page_elements() {
  const auto primary = pdf::hex_color("#1a1a2e");
  const auto accent = pdf::hex_color("#0f4c75");
  const auto light_gray = pdf::hex_color("#e8e8e8");
  set_stroke_color(accent);
  set_line_width(0.5);
  line(0.75 * pdf::inch, H - 0.5 * pdf::inch, W - 0.75 * pdf::inch, H - 0.5 * pdf::inch);
  set_font(modern_font, 9);
  set_fill_color(primary);
  const std::string number = std::to_string(page_number());
  draw_right_string(W - 0.75 * pdf::inch, 0.5 * pdf::inch, number);
  // Measured while the number's 9-point font is still set; the name is measured at 8 points. A
  // number 10 points wide leaves 612 - 54 - 10 - 12 - 54 = 482 points.
  const double room = W - 0.75 * pdf::inch - string_width(number) - kFooterGap - 0.75 * pdf::inch;
  set_font(modern_font, 8);
  set_fill_color(pdf::hex_color("#888888"));
  // A long name is shortened to end before the page number.
  draw_string(0.75 * pdf::inch, 0.5 * pdf::inch,
              fitted(platform::text::upper(workspace_name), room, [&](std::string_view t) { return string_width(t); }));
  set_stroke_color(light_gray);
  set_line_width(0.25);
  line(0.75 * pdf::inch, 0.45 * pdf::inch, W - 0.75 * pdf::inch, 0.45 * pdf::inch);
}

}  // namespace velmora::export_::refined_pdf
