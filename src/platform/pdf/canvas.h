// The page canvas: drawing operations in PDF coordinates (points, origin at the bottom left),
// kept per page and played onto a Cairo PDF surface when the page is emitted. The document is
// composed in memory and written to its file only by save(), whole (temporary file, then rename).
//
// Subclasses change page output by overriding show_page() and save(); snapshot() and restore()
// put a finished page back on the canvas, so a subclass can hold pages back and decorate them
// later.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pdf/markup.h"

// cairo's own tags, declared here so its header stays out of ours.
// NOLINTBEGIN(bugprone-reserved-identifier)
typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;
// NOLINTEND(bugprone-reserved-identifier)

namespace velmora::platform::pdf {

inline constexpr double inch = 72.0;

struct PageSize {
  double width = 612, height = 792;
};
inline constexpr PageSize LETTER{612, 792};
inline constexpr PageSize A4{595.2756, 841.8898};

using Color = Rgb;
// "#RRGGBB"; throws std::invalid_argument.
inline Color hex_color(std::string_view code) { return parse_color(code); }

// What a document build hands to the canvas it makes.
struct CanvasArgs {
  std::filesystem::path path;
  PageSize page_size = LETTER;
  std::string title;
};

class Canvas {
 public:
  using Op = std::function<void(cairo_t*)>;

  explicit Canvas(const CanvasArgs& args);
  virtual ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  // Ends the current page: emits it into the document and begins a fresh one.
  virtual void show_page();
  // Emits a current page that holds drawing, then writes the document to its file. Throws
  // std::system_error when the file cannot be written, std::runtime_error for a PDF error.
  virtual void save();

  void save_state();
  void restore_state();
  void set_fill_color(const Color& c);
  void set_stroke_color(const Color& c);
  void set_line_width(double w);
  void line(double x1, double y1, double x2, double y2);
  void rect(double x, double y, double w, double h, bool stroke = true, bool fill = false);
  void set_font(std::string name, double size);
  // Plain text (no mark-up) on the baseline y, starting at x / ending at x / centred on x.
  void draw_string(double x, double y, std::string_view text);
  void draw_right_string(double x, double y, std::string_view text);
  void draw_centred_string(double x, double y, std::string_view text);
  // The width of text in the current font.
  double string_width(std::string_view text) const;

  int page_number() const { return page_.number; }
  const PageSize& page_size() const { return args_.page_size; }
  const CanvasArgs& args() const { return args_; }
  // Pages emitted so far.
  int pages_emitted() const { return emitted_; }

  // For the layout engine: a drawing operation in Cairo's coordinates (origin top left).
  void add_op(Op op);
  const Color& fill_color() const { return page_.state.fill; }

 protected:
  struct GraphicsState {
    Color fill{0, 0, 0};
    Color stroke{0, 0, 0};
    double line_width = 1.0;
    std::string font = "Helvetica";
    double font_size = 12;
  };
  // Everything that makes the canvas be on one page.
  struct PageSnapshot {
    std::shared_ptr<std::vector<Op>> ops;
    int number = 1;
    GraphicsState state;
    std::vector<GraphicsState> saved;
  };

  PageSnapshot snapshot() const { return page_; }
  void restore(PageSnapshot page) { page_ = std::move(page); }
  // A fresh page: new empty operations, fresh graphics state, the page number advanced by one.
  void begin_page();
  // Plays the current page onto the surface and emits it.
  void emit_page();

 private:
  void text_op(double x, double y, std::string_view text, int align);

  CanvasArgs args_;
  std::string buffer_;
  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  PageSnapshot page_;
  int emitted_ = 0;
  bool saved_ = false;
};

using CanvasFactory = std::function<std::unique_ptr<Canvas>(const CanvasArgs&)>;

}  // namespace velmora::platform::pdf
