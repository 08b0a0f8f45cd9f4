// The PDF layer: mark-up, layout over pages with real font metrics, embedded fonts, a canvas
// that holds pages back.
#include "platform/pdf/pdf.h"

#include <gtest/gtest.h>

#include "export/report_fixture.h"
#include "platform/fs.h"

namespace velmora::platform::pdf {
namespace {

TEST(PdfMarkup, Cases) {
  struct Case {
    const char* markup;
    const char* text;
    std::size_t runs;
  };
  const Case cases[] = {
      {"Research Analysis & Findings", "Research Analysis & Findings", 0},
      {"a &amp; b &lt;c&gt; &#945;&#x3b2; &bogus; &", "a & b <c> αβ &bogus; &", 0},
      {"  one\n two\t\tthree  ", "one two three", 0},
      {"line<br/>next<br>last", "line\nnext\nlast", 0},
      {"x <b>bold <i>both</i></b> <u>under</u>", "x bold both under", 3},
      {"<font name=\"Courier\" size='14' color=\"#ff0000\">red</font>", "red", 1},
      {"a < b", "a < b", 0},
  };
  for (const auto& c : cases) {
    MarkedText m = parse_markup(c.markup);
    EXPECT_EQ(m.text, c.text) << c.markup;
    EXPECT_EQ(m.runs.size(), c.runs) << c.markup;
  }
  MarkedText f = parse_markup("<font name=\"Courier\" size='14' color=\"#ff0000\">red</font>");
  EXPECT_EQ(*f.runs[0].font, "Courier");
  EXPECT_EQ(*f.runs[0].size, 14);
  EXPECT_EQ(*f.runs[0].color, (Rgb{1, 0, 0}));
  // Nothing that could name a file or an address is understood.
  for (const char* bad : {"<img src=\"/etc/passwd\"/>", "<a href=\"http://x\">x</a>", "<b>open", "</i>",
                          "<font src=\"x\">y</font>", "<b>x</i>"})
    EXPECT_THROW(parse_markup(bad), MarkupError) << bad;
  const std::string hostile = "<img src=\"file:///etc/passwd\"/> & <b>";
  EXPECT_EQ(parse_markup(escape(hostile)).text, hostile);
}

TEST(PdfFonts, Base14NamesMapToLiberationAndTheRestFallsBackToDejaVu) {
  EXPECT_EQ(resolve_font("Helvetica-Bold").families, "Liberation Sans,DejaVu Sans");
  EXPECT_TRUE(resolve_font("Helvetica-Bold").bold);
  EXPECT_EQ(resolve_font("Times-Italic").families, "Liberation Serif,DejaVu Sans");
  EXPECT_EQ(resolve_font("Courier").families, "Liberation Mono,DejaVu Sans");
  EXPECT_EQ(resolve_font("Nonesuch, Evil").families, "Nonesuch Evil,DejaVu Sans");
  EXPECT_THROW(register_font("Broken", "/etc/hostname"), FontError);
  EXPECT_THROW(register_font("Missing", "/no/such/font.ttf"), FontError);
  register_font("Mono Test", "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf");
  EXPECT_EQ(resolve_font("Mono Test").families, "DejaVu Sans Mono,DejaVu Sans");
}

// A canvas that holds its pages back and stamps their numbers when saved, as report canvases do.
class HoldingCanvas : public Canvas {
 public:
  using Canvas::Canvas;
  void show_page() override {
    held.push_back(snapshot());
    begin_page();
  }
  void save() override {
    for (auto& p : held) {
      restore(p);
      set_font("Helvetica", 9);
      draw_right_string(558, 36, "folio " + std::to_string(page_number()) + " of " + std::to_string(held.size()));
      Canvas::show_page();
    }
    Canvas::save();
  }
  std::vector<PageSnapshot> held;
};

TEST(PdfDocument, AStoryFlowsOverPagesWithEmbeddedFonts) {
  fs::TempDir dir;
  const auto path = dir.get() / "story.pdf";
  StyleSheet styles = sample_style_sheet();
  ParagraphStyle body = styles.derive("Body", "Normal");
  body.alignment = Align::justify;
  body.back_color = hex_color("#f8f9fa");
  styles.add(body);
  Story story;
  story.push_back(Paragraph::plain("Tidal Report & Notes", styles["Title"]));
  story.push_back(std::make_unique<HRule>(1.0, 0.5, hex_color("#e8e8e8"), 10, 20));
  for (int i = 0; i < 60; ++i)
    story.push_back(Paragraph::plain("Paragraph " + std::to_string(i) +
                                         " tells of estuaries, α-helix and Ωmega, ქართული, and ever more words "
                                         "that wrap over several justified lines of the page frame.",
                                     styles["Body"]));
  story.push_back(std::make_unique<PageBreak>());
  story.push_back(std::make_unique<Paragraph>("<b>Last</b> page", styles["Heading2"]));
  int callbacks = 0;
  DocTemplate doc(path, DocSettings{LETTER, 72, 72, 90, 72, "Story"});
  doc.build(
      std::move(story), [&](Canvas&, const DocTemplate& d) { EXPECT_EQ(d.page(), ++callbacks); },
      [&](Canvas&, const DocTemplate& d) { EXPECT_EQ(d.page(), ++callbacks); },
      [](const CanvasArgs& a) { return std::make_unique<HoldingCanvas>(a); });
  const int pages = test::pdf_pages(path);
  EXPECT_GE(pages, 3);
  EXPECT_EQ(pages, doc.page_count());
  EXPECT_EQ(callbacks, pages);
  const std::string text = test::pdf_text(path);
  EXPECT_NE(text.find("Tidal Report & Notes"), std::string::npos);
  EXPECT_NE(text.find("Paragraph 59"), std::string::npos);
  EXPECT_NE(text.find("ქართული"), std::string::npos);
  EXPECT_NE(text.find("folio 1 of " + std::to_string(pages)), std::string::npos);
  EXPECT_NE(text.find("folio " + std::to_string(pages) + " of"), std::string::npos);
  const std::string fonts = test::pdf_fonts(path);
  EXPECT_TRUE(test::all_fonts_embedded(fonts)) << fonts;
  EXPECT_NE(fonts.find("LiberationSans"), std::string::npos) << fonts;
  EXPECT_NE(fonts.find("DejaVu"), std::string::npos) << fonts;  // the Georgian, which Liberation lacks
  EXPECT_TRUE(test::renders(path, dir.get() / "png"));
}

TEST(PdfDocument, NothingIsWrittenUnlessTheWholeDocumentIs) {
  fs::TempDir dir;
  Story story;
  story.push_back(std::make_unique<Spacer>(1, 12));
  DocTemplate doc(dir.get() / "missing-dir" / "x.pdf");
  EXPECT_THROW(doc.build(std::move(story)), std::system_error);
  EXPECT_FALSE(std::filesystem::exists(dir.get() / "missing-dir"));
  DocTemplate empty(dir.get() / "empty.pdf");
  empty.build({});
  EXPECT_EQ(test::pdf_pages(dir.get() / "empty.pdf"), 1);
}

}  // namespace
}  // namespace velmora::platform::pdf
