#include "platform/pdf/document.h"

#include <pango/pangocairo.h>

#include <cmath>
#include <deque>
#include <stdexcept>

#include "platform/pdf/fonts.h"

namespace velmora::platform::pdf {

// ---- styles -----------------------------------------------------------------------------------

void StyleSheet::add(ParagraphStyle style) {
  std::string name = style.name;
  if (styles_.find(name) == styles_.end()) order_.push_back(name);
  styles_[name] = std::move(style);
}

const ParagraphStyle& StyleSheet::operator[](std::string_view name) const {
  auto it = styles_.find(name);
  if (it == styles_.end()) throw std::out_of_range("Style '" + std::string(name) + "' not found in stylesheet");
  return it->second;
}

bool StyleSheet::contains(std::string_view name) const { return styles_.find(name) != styles_.end(); }

ParagraphStyle StyleSheet::derive(std::string name, std::string_view parent) const {
  ParagraphStyle s = (*this)[parent];
  s.name = std::move(name);
  s.parent = std::string(parent);
  return s;
}

ParagraphStyle StyleSheet::derive(std::string name, std::string_view parent, std::string font_name, double font_size,
                                  double leading, const Color& text_color) const {
  ParagraphStyle s = derive(std::move(name), parent);
  s.font_name = std::move(font_name);
  s.font_size = font_size;
  s.leading = leading;
  s.text_color = text_color;
  return s;
}

std::vector<std::string> StyleSheet::names() const { return order_; }

StyleSheet sample_style_sheet() {
  StyleSheet sheet;
  ParagraphStyle normal;
  normal.name = "Normal";
  sheet.add(normal);

  ParagraphStyle body = sheet.derive("BodyText", "Normal");
  body.space_before = 6;
  sheet.add(body);

  ParagraphStyle italic = sheet.derive("Italic", "BodyText");
  italic.font_name = "Helvetica-Oblique";
  sheet.add(italic);

  auto heading = [&](const char* name, double size, double leading, double before, double after) {
    ParagraphStyle h = sheet.derive(name, "Normal");
    h.font_name = "Helvetica-Bold";
    h.font_size = size;
    h.leading = leading;
    h.space_before = before;
    h.space_after = after;
    h.keep_with_next = true;
    sheet.add(h);
  };
  heading("Title", 18, 22, 0, 6);
  {
    ParagraphStyle t = sheet["Title"];
    t.alignment = Align::center;
    t.keep_with_next = false;
    sheet.add(t);
  }
  heading("Heading1", 18, 22, 0, 6);
  heading("Heading2", 14, 18, 12, 6);
  heading("Heading3", 12, 14, 12, 6);

  ParagraphStyle bullet = sheet.derive("Bullet", "Normal");
  bullet.space_before = 3;
  bullet.left_indent = 18;
  sheet.add(bullet);
  return sheet;
}

// ---- paragraphs -----------------------------------------------------------------------------------

struct LaidOutText {
  std::shared_ptr<PangoLayout> layout;
  std::vector<double> line_x;  // offset of each line from the text's left edge (indent, alignment)
};

Paragraph::Paragraph(std::string_view markup, ParagraphStyle style)
    : marked_(parse_markup(markup)), style_(std::move(style)) {}

std::unique_ptr<Paragraph> Paragraph::plain(std::string_view text, ParagraphStyle style) {
  return std::make_unique<Paragraph>(escape(text), std::move(style));
}

int Paragraph::line_count() const {
  if (!layout_) return 0;
  const int total = static_cast<int>(layout_->line_x.size());
  return (end_line_ < 0 ? total : end_line_) - first_line_;
}

namespace {

PangoAttribute* ranged(PangoAttribute* a, const Run& r) {
  a->start_index = static_cast<guint>(r.start);
  a->end_index = static_cast<guint>(r.end);
  return a;
}

guint16 channel16(double v) { return static_cast<guint16>(std::lround(std::clamp(v, 0.0, 1.0) * 65535)); }

}  // namespace

double Paragraph::wrap(double width) {
  if (!layout_ || std::abs(width - width_) > 1e-9) {
    auto laid = std::make_shared<LaidOutText>();
    laid->layout.reset(pango_layout_new(layout_context()), g_object_unref);
    PangoLayout* layout = laid->layout.get();
    PangoFontDescription* desc = font_description(style_.font_name, style_.font_size);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
    const double text_width = std::max(1.0, width - style_.left_indent - style_.right_indent);
    pango_layout_set_width(layout, static_cast<int>(text_width * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_indent(layout, static_cast<int>(style_.first_line_indent * PANGO_SCALE));
    switch (style_.alignment) {
      case Align::left: pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT); break;
      case Align::center: pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER); break;
      case Align::right: pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT); break;
      case Align::justify:
        pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
        pango_layout_set_justify(layout, TRUE);
        break;
    }
    pango_layout_set_text(layout, marked_.text.data(), static_cast<int>(marked_.text.size()));
    PangoAttrList* attrs = pango_attr_list_new();
    for (const Run& r : marked_.runs) {
      bool bold = r.bold, italic = r.italic;
      if (r.font) {
        FontFace face = resolve_font(*r.font);
        pango_attr_list_insert(attrs, ranged(pango_attr_family_new(face.families.c_str()), r));
        bold = bold || face.bold;
        italic = italic || face.italic;
        if (!face.bold && !r.bold) pango_attr_list_insert(attrs, ranged(pango_attr_weight_new(PANGO_WEIGHT_NORMAL), r));
      }
      if (bold) pango_attr_list_insert(attrs, ranged(pango_attr_weight_new(PANGO_WEIGHT_BOLD), r));
      if (italic) pango_attr_list_insert(attrs, ranged(pango_attr_style_new(PANGO_STYLE_ITALIC), r));
      if (r.underline) pango_attr_list_insert(attrs, ranged(pango_attr_underline_new(PANGO_UNDERLINE_SINGLE), r));
      if (r.size)
        pango_attr_list_insert(attrs, ranged(pango_attr_size_new_absolute(static_cast<int>(*r.size * PANGO_SCALE)), r));
      if (r.color)
        pango_attr_list_insert(
            attrs,
            ranged(pango_attr_foreground_new(channel16(r.color->r), channel16(r.color->g), channel16(r.color->b)), r));
    }
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);

    if (!marked_.text.empty()) {
      PangoLayoutIter* iter = pango_layout_get_iter(layout);
      do {
        PangoRectangle logical;
        pango_layout_iter_get_line_extents(iter, nullptr, &logical);
        laid->line_x.push_back(static_cast<double>(logical.x) / PANGO_SCALE);
      } while (pango_layout_iter_next_line(iter));
      pango_layout_iter_free(iter);
    }
    layout_ = std::move(laid);
    width_ = width;
    first_line_ = 0;
    end_line_ = -1;
  }
  return last_height_ = line_count() * style_.leading;
}

double Paragraph::min_height() { return line_count() > 0 ? style_.leading : 0; }

std::optional<std::pair<std::unique_ptr<Flowable>, std::unique_ptr<Flowable>>> Paragraph::split(double height) {
  const int lines = line_count();
  const int fit = static_cast<int>(std::floor((height + 1e-6) / style_.leading));
  if (fit < 1 || fit >= lines) return std::nullopt;
  auto part = [&](int first, int end, bool continued) {
    std::unique_ptr<Paragraph> p(new Paragraph());
    p->marked_ = marked_;
    p->style_ = style_;
    p->layout_ = layout_;
    p->width_ = width_;
    p->first_line_ = first;
    p->end_line_ = end;
    p->continued_ = continued;
    if (continued)
      p->style_.space_before = 0;
    else
      p->style_.space_after = 0;
    p->last_height_ = (end - first) * style_.leading;
    return p;
  };
  const int end = first_line_ + lines;
  return std::pair<std::unique_ptr<Flowable>, std::unique_ptr<Flowable>>{
      part(first_line_, first_line_ + fit, continued_), part(first_line_ + fit, end, true)};
}

void Paragraph::draw(Canvas& canvas, double x, double top, double width) {
  if (!layout_) wrap(width);
  const int lines = line_count();
  const double page_h = canvas.page_size().height;
  const double height = lines * style_.leading;
  const ParagraphStyle& s = style_;
  if ((s.back_color || (s.border_color && s.border_width > 0)) && lines > 0) {
    const double pad = s.border_padding;
    const double bx = x + s.left_indent - pad;
    const double bw = width - s.left_indent - s.right_indent + 2 * pad;
    const double by = page_h - top - pad;
    const double bh = height + 2 * pad;
    const auto back = s.back_color;
    const auto border = s.border_width > 0 ? s.border_color : std::nullopt;
    const double bwidth = s.border_width;
    canvas.add_op([=](cairo_t* cr) {
      cairo_rectangle(cr, bx, by, bw, bh);
      if (back) {
        cairo_set_source_rgb(cr, back->r, back->g, back->b);
        cairo_fill_preserve(cr);
      }
      if (border) {
        cairo_set_source_rgb(cr, border->r, border->g, border->b);
        cairo_set_line_width(cr, bwidth);
        cairo_stroke_preserve(cr);
      }
      cairo_new_path(cr);
    });
  }
  // The first baseline sits so that the line's ascent fits below the top and the leading's
  // slack is shared above and below.
  const double baseline_offset = s.leading * 0.5 + s.font_size * 0.35;
  auto laid = layout_;
  const Color color = s.text_color;
  for (int i = 0; i < lines; ++i) {
    const int index = first_line_ + i;
    const double lx = x + s.left_indent + laid->line_x[static_cast<std::size_t>(index)];
    const double baseline = page_h - (top - i * s.leading - baseline_offset);
    canvas.add_op([laid, index, lx, baseline, color](cairo_t* cr) {
      cairo_set_source_rgb(cr, color.r, color.g, color.b);
      cairo_move_to(cr, lx, baseline);
      pango_cairo_show_layout_line(cr, pango_layout_get_line_readonly(laid->layout.get(), index));
    });
  }
}

// ---- rules ------------------------------------------------------------------------------------------

void HRule::draw(Canvas& canvas, double x, double top, double width) {
  const double w = width * fraction_;
  const double x1 = x + (width - w) / 2;
  const double y = top - thickness_ / 2;
  canvas.save_state();
  canvas.set_stroke_color(color_);
  canvas.set_line_width(thickness_);
  canvas.line(x1, y, x1 + w, y);
  canvas.restore_state();
}

// ---- documents --------------------------------------------------------------------------------------

DocTemplate::DocTemplate(std::filesystem::path path, DocSettings settings)
    : path_(std::move(path)), settings_(std::move(settings)) {}

void DocTemplate::build(Story story, const PageCallback& on_first_page, const PageCallback& on_later_pages,
                        const CanvasFactory& canvas_factory) {
  const CanvasArgs args{path_, settings_.page_size, settings_.title};
  std::unique_ptr<Canvas> canvas = canvas_factory ? canvas_factory(args) : std::make_unique<Canvas>(args);
  const double frame_x = settings_.left_margin;
  const double frame_w = settings_.page_size.width - settings_.left_margin - settings_.right_margin;
  const double frame_top = settings_.page_size.height - settings_.top_margin;
  const double frame_bottom = settings_.bottom_margin;

  std::deque<std::unique_ptr<Flowable>> queue;
  for (auto& f : story)
    if (f) queue.push_back(std::move(f));

  page_ = 0;
  bool page_open = false, content = false;
  int pages_closed = 0;
  double y = frame_top;
  auto open_page = [&] {
    if (page_open) return;
    page_ = canvas->page_number();
    const PageCallback& cb = page_ == 1 ? on_first_page : on_later_pages;
    if (cb) cb(*canvas, *this);
    page_open = true;
    content = false;
    y = frame_top;
  };
  auto close_page = [&] {
    canvas->show_page();
    page_open = false;
    ++pages_closed;
  };
  constexpr double eps = 1e-6;

  while (!queue.empty()) {
    Flowable& f = *queue.front();
    if (f.is_page_break()) {
      if (page_open && content) close_page();
      queue.pop_front();
      continue;
    }
    open_page();
    const double before = content ? f.space_before() : 0;
    const double h = f.wrap(frame_w);
    const double avail = y - frame_bottom;
    const bool fits = before + h <= avail + eps;
    if (fits && content && f.keep_with_next() && queue.size() > 1 && !queue[1]->is_page_break()) {
      Flowable& next = *queue[1];
      next.wrap(frame_w);
      if (before + h + f.space_after() + next.space_before() + next.min_height() > avail + eps) {
        close_page();
        continue;
      }
    }
    if (fits) {
      f.draw(*canvas, frame_x, y - before, frame_w);
      y -= before + h + f.space_after();
      content = true;
      queue.pop_front();
      continue;
    }
    if (auto parts = f.split(avail - before)) {
      parts->first->wrap(frame_w);
      parts->first->draw(*canvas, frame_x, y - before, frame_w);
      queue.pop_front();
      queue.push_front(std::move(parts->second));
      content = true;
      close_page();
      continue;
    }
    if (content) {
      close_page();
      continue;
    }
    // Taller than a whole page and not splittable: it goes on a page of its own.
    f.draw(*canvas, frame_x, y, frame_w);
    queue.pop_front();
    content = true;
    close_page();
  }
  if (page_open || pages_closed == 0) {
    open_page();
    close_page();
  }
  page_count_ = pages_closed;
  canvas->save();
}

}  // namespace velmora::platform::pdf
