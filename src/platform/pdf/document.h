// Documents as one story of flowables (paragraphs, spacers, page breaks, rules) laid out top to
// bottom through the frame inside the page margins, over as many pages as it needs. Paragraphs
// wrap with the fonts' real metrics (Pango), justified or aligned, and split between pages by
// lines.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pdf/canvas.h"

namespace velmora::platform::pdf {

enum class Align { left, center, right, justify };

struct ParagraphStyle {
  std::string name;
  std::string parent;
  std::string font_name = "Helvetica";
  double font_size = 10;
  double leading = 12;
  Color text_color{0, 0, 0};
  Align alignment = Align::left;
  double space_before = 0, space_after = 0;
  double left_indent = 0, right_indent = 0, first_line_indent = 0;
  std::optional<Color> border_color;
  double border_width = 0;
  double border_padding = 0;
  std::optional<Color> back_color;
  bool keep_with_next = false;
  bool hyphenation = false;  // accepted; lines break between words (or inside a word too long for a line)
};

// Named paragraph styles.
class StyleSheet {
 public:
  // Adds style; a name that exists already is replaced.
  void add(ParagraphStyle style);
  // Throws std::out_of_range naming the style when there is none of that name.
  const ParagraphStyle& operator[](std::string_view name) const;
  bool contains(std::string_view name) const;
  // A copy of the parent style under a new name, for the caller to change and add.
  ParagraphStyle derive(std::string name, std::string_view parent) const;
  // The same with a new font, size, leading and text colour.
  ParagraphStyle derive(std::string name, std::string_view parent, std::string font_name, double font_size,
                        double leading, const Color& text_color) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, ParagraphStyle, std::less<>> styles_;
  std::vector<std::string> order_;
};

// A new sample sheet: Normal (Helvetica 10/12), BodyText, Title (Helvetica-Bold 18/22, centred),
// Heading1 (18/22), Heading2 (14/18), Heading3 (12/14), Bullet, Italic.
StyleSheet sample_style_sheet();

class Flowable {
 public:
  virtual ~Flowable() = default;
  virtual double space_before() const { return 0; }
  virtual double space_after() const { return 0; }
  virtual bool keep_with_next() const { return false; }
  virtual bool is_page_break() const { return false; }
  // Lays the flowable out for the width and returns its height.
  virtual double wrap(double width) = 0;
  // The part that fits into height and the rest, or nothing when it cannot be split so.
  virtual std::optional<std::pair<std::unique_ptr<Flowable>, std::unique_ptr<Flowable>>> split(double height) {
    return std::nullopt;
  }
  // The smallest height it can start a page's last stretch with (one line for a paragraph).
  virtual double min_height() { return last_height_; }
  // Draws it with its top left corner at (x, top), PDF coordinates; wrap(width) came first.
  virtual void draw(Canvas& canvas, double x, double top, double width) = 0;

 protected:
  double last_height_ = 0;
};

using Story = std::vector<std::unique_ptr<Flowable>>;

struct LaidOutText;

class Paragraph : public Flowable {
 public:
  // Throws MarkupError when the mark-up is malformed.
  Paragraph(std::string_view markup, ParagraphStyle style);
  // A paragraph of plain text: nothing in it is read as mark-up.
  static std::unique_ptr<Paragraph> plain(std::string_view text, ParagraphStyle style);

  double space_before() const override { return style_.space_before; }
  double space_after() const override { return style_.space_after; }
  bool keep_with_next() const override { return style_.keep_with_next; }
  double wrap(double width) override;
  std::optional<std::pair<std::unique_ptr<Flowable>, std::unique_ptr<Flowable>>> split(double height) override;
  double min_height() override;
  void draw(Canvas& canvas, double x, double top, double width) override;

  const std::string& text() const { return marked_.text; }
  const ParagraphStyle& style() const { return style_; }

 private:
  Paragraph() = default;
  int line_count() const;

  MarkedText marked_;
  ParagraphStyle style_;
  std::shared_ptr<LaidOutText> layout_;
  double width_ = -1;
  int first_line_ = 0, end_line_ = -1;  // lines [first, end) of the layout; -1: to the last
  bool continued_ = false;              // a later part of a split paragraph: no space before
};

class Spacer : public Flowable {
 public:
  Spacer(double width, double height) : width_(width), height_(height) {}
  double wrap(double) override { return last_height_ = height_; }
  void draw(Canvas&, double, double, double) override {}

 private:
  double width_, height_;
};

class PageBreak : public Flowable {
 public:
  bool is_page_break() const override { return true; }
  double wrap(double) override { return 0; }
  void draw(Canvas&, double, double, double) override {}
};

// A horizontal rule across a share of the frame's width, centred.
class HRule : public Flowable {
 public:
  HRule(double width_fraction, double thickness, Color color, double space_before, double space_after)
      : fraction_(width_fraction), thickness_(thickness), color_(color), before_(space_before), after_(space_after) {}
  double space_before() const override { return before_; }
  double space_after() const override { return after_; }
  double wrap(double) override { return last_height_ = thickness_; }
  void draw(Canvas& canvas, double x, double top, double width) override;

 private:
  double fraction_, thickness_;
  Color color_;
  double before_, after_;
};

class DocTemplate;
using PageCallback = std::function<void(Canvas&, const DocTemplate&)>;

struct DocSettings {
  PageSize page_size = LETTER;
  double left_margin = inch, right_margin = inch, top_margin = inch, bottom_margin = inch;
  std::string title;
};

class DocTemplate {
 public:
  DocTemplate(std::filesystem::path path, DocSettings settings = {});

  // Lays the story out and writes the file (the only step that writes). The callbacks run when a
  // page begins, before anything of the story is drawn on it; the factory makes the canvas
  // (a plain Canvas when none is given).
  void build(Story story, const PageCallback& on_first_page = {}, const PageCallback& on_later_pages = {},
             const CanvasFactory& canvas_factory = {});

  const std::filesystem::path& path() const { return path_; }
  const DocSettings& settings() const { return settings_; }
  double left_margin() const { return settings_.left_margin; }
  double right_margin() const { return settings_.right_margin; }
  double top_margin() const { return settings_.top_margin; }
  double bottom_margin() const { return settings_.bottom_margin; }
  const std::string& title() const { return settings_.title; }
  // The number of the page being laid out, from 1.
  int page() const { return page_; }
  // Pages of the last build.
  int page_count() const { return page_count_; }

 private:
  std::filesystem::path path_;
  DocSettings settings_;
  int page_ = 0;
  int page_count_ = 0;
};

}  // namespace velmora::platform::pdf
