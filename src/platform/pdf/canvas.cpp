#include "platform/pdf/canvas.h"

#include <cairo-pdf.h>
#include <pango/pangocairo.h>

#include <stdexcept>

#include "platform/fs.h"
#include "platform/pdf/fonts.h"

namespace velmora::platform::pdf {

namespace {

cairo_status_t append_to(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

using LayoutPtr = std::shared_ptr<PangoLayout>;

LayoutPtr single_line_layout(std::string_view font, double size, std::string_view text) {
  LayoutPtr layout(pango_layout_new(layout_context()), g_object_unref);
  PangoFontDescription* desc = font_description(font, size);
  pango_layout_set_font_description(layout.get(), desc);
  pango_font_description_free(desc);
  pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
  pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
  return layout;
}

}  // namespace

Canvas::Canvas(const CanvasArgs& args) : args_(args) {
  surface_ = cairo_pdf_surface_create_for_stream(append_to, &buffer_, args_.page_size.width, args_.page_size.height);
  if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error(std::string("Cannot create the PDF: ") +
                             cairo_status_to_string(cairo_surface_status(surface_)));
  if (!args_.title.empty()) cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_TITLE, args_.title.c_str());
  cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_CREATOR, "velmora");
  cr_ = cairo_create(surface_);
  page_.ops = std::make_shared<std::vector<Op>>();
  page_.number = 1;
}

Canvas::~Canvas() {
  if (cr_) cairo_destroy(cr_);
  if (surface_) cairo_surface_destroy(surface_);
}

void Canvas::add_op(Op op) { page_.ops->push_back(std::move(op)); }

void Canvas::begin_page() {
  PageSnapshot next;
  next.ops = std::make_shared<std::vector<Op>>();
  next.number = page_.number + 1;
  page_ = std::move(next);
}

void Canvas::emit_page() {
  cairo_pdf_surface_set_size(surface_, args_.page_size.width, args_.page_size.height);
  for (const Op& op : *page_.ops) {
    cairo_save(cr_);
    op(cr_);
    cairo_restore(cr_);
  }
  cairo_show_page(cr_);
  ++emitted_;
}

void Canvas::show_page() {
  emit_page();
  begin_page();
}

void Canvas::save() {
  if (saved_) throw std::logic_error("The canvas has been saved already");
  if (!page_.ops->empty() || emitted_ == 0) emit_page();
  cairo_destroy(cr_);
  cr_ = nullptr;
  cairo_surface_finish(surface_);
  const cairo_status_t status = cairo_surface_status(surface_);
  if (status != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error(std::string("PDF error: ") + cairo_status_to_string(status));
  saved_ = true;
  fs::write_file_atomic(args_.path, buffer_);
  buffer_.clear();
  buffer_.shrink_to_fit();
}

void Canvas::save_state() { page_.saved.push_back(page_.state); }

void Canvas::restore_state() {
  if (page_.saved.empty()) return;
  page_.state = page_.saved.back();
  page_.saved.pop_back();
}

void Canvas::set_fill_color(const Color& c) { page_.state.fill = c; }
void Canvas::set_stroke_color(const Color& c) { page_.state.stroke = c; }
void Canvas::set_line_width(double w) { page_.state.line_width = w; }

void Canvas::set_font(std::string name, double size) {
  page_.state.font = std::move(name);
  page_.state.font_size = size;
}

void Canvas::line(double x1, double y1, double x2, double y2) {
  const double h = args_.page_size.height;
  const Color c = page_.state.stroke;
  const double w = page_.state.line_width;
  add_op([=](cairo_t* cr) {
    cairo_set_source_rgb(cr, c.r, c.g, c.b);
    cairo_set_line_width(cr, w);
    cairo_move_to(cr, x1, h - y1);
    cairo_line_to(cr, x2, h - y2);
    cairo_stroke(cr);
  });
}

void Canvas::rect(double x, double y, double w, double hgt, bool stroke, bool fill) {
  const double h = args_.page_size.height;
  const GraphicsState s = page_.state;
  add_op([=](cairo_t* cr) {
    cairo_rectangle(cr, x, h - y - hgt, w, hgt);
    if (fill) {
      cairo_set_source_rgb(cr, s.fill.r, s.fill.g, s.fill.b);
      if (stroke)
        cairo_fill_preserve(cr);
      else
        cairo_fill(cr);
    }
    if (stroke) {
      cairo_set_source_rgb(cr, s.stroke.r, s.stroke.g, s.stroke.b);
      cairo_set_line_width(cr, s.line_width);
      cairo_stroke(cr);
    }
    cairo_new_path(cr);
  });
}

double Canvas::string_width(std::string_view text) const {
  LayoutPtr layout = single_line_layout(page_.state.font, page_.state.font_size, text);
  PangoRectangle logical;
  pango_layout_get_extents(layout.get(), nullptr, &logical);
  return static_cast<double>(logical.width) / PANGO_SCALE;
}

void Canvas::text_op(double x, double y, std::string_view text, int align) {
  LayoutPtr layout = single_line_layout(page_.state.font, page_.state.font_size, text);
  PangoRectangle logical;
  pango_layout_get_extents(layout.get(), nullptr, &logical);
  const double width = static_cast<double>(logical.width) / PANGO_SCALE;
  const double baseline = static_cast<double>(pango_layout_get_baseline(layout.get())) / PANGO_SCALE;
  const double left = align == 0 ? x : align == 1 ? x - width : x - width / 2;
  const double top = args_.page_size.height - y - baseline;
  const Color c = page_.state.fill;
  add_op([layout, left, top, c](cairo_t* cr) {
    cairo_set_source_rgb(cr, c.r, c.g, c.b);
    cairo_move_to(cr, left, top);
    pango_cairo_show_layout(cr, layout.get());
  });
}

void Canvas::draw_string(double x, double y, std::string_view text) { text_op(x, y, text, 0); }
void Canvas::draw_right_string(double x, double y, std::string_view text) { text_op(x, y, text, 1); }
void Canvas::draw_centred_string(double x, double y, std::string_view text) { text_op(x, y, text, 2); }

}  // namespace velmora::platform::pdf
