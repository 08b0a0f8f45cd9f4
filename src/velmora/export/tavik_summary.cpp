#include "velmora/export/tavik_summary.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/pdf/markup.h"
#include "platform/pdf/pdf.h"
#include "platform/text.h"
#include "velmora/export/tavik_format.h"

namespace velmora::export_::tavik_summary {

namespace fs = std::filesystem;
namespace pdf = platform::pdf;
namespace text = platform::text;

namespace {

// A value of the received snapshot as printable text; strings without their quotes.
std::string shown(const Json& value) {
  if (value.is_string()) return tavik_format::printable(value.get<std::string>());
  if (value.is_null()) return "None";
  return tavik_format::printable(platform::json::dumps(value));
}

const Json& member(const Json& object, const char* key) {
  static const Json none;
  return object.is_object() && object.contains(key) ? object[key] : none;
}
Json member_or(const Json& object, const char* key, Json fallback) {
  return object.is_object() && object.contains(key) ? object[key] : fallback;
}

}  // namespace

namespace {

// The statistics table: columns of 200 and 100 points, centred, white cells in a grey grid of
// 0.5 points, Helvetica 10 with 6 points of padding at the sides and 3 above and below.
class StatsTable : public pdf::Flowable {
 public:
  explicit StatsTable(std::vector<std::pair<std::string, std::string>> rows) : rows_(std::move(rows)) {}
  double wrap(double) override { return last_height_ = kRow * static_cast<double>(rows_.size()); }
  void draw(pdf::Canvas& canvas, double x, double top, double width) override {
    const double left = x + (width - kFirst - kSecond) / 2;
    canvas.save_state();
    canvas.set_line_width(0.5);
    canvas.set_stroke_color({0.5, 0.5, 0.5});
    canvas.set_fill_color({1, 1, 1});
    canvas.set_font("Helvetica", 10);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      const double row_top = top - kRow * static_cast<double>(i);
      canvas.set_fill_color({1, 1, 1});
      canvas.rect(left, row_top - kRow, kFirst, kRow, true, true);
      canvas.rect(left + kFirst, row_top - kRow, kSecond, kRow, true, true);
      canvas.set_fill_color({0, 0, 0});
      canvas.draw_string(left + 6, row_top - kRow + 5, rows_[i].first);
      canvas.draw_string(left + kFirst + 6, row_top - kRow + 5, rows_[i].second);
    }
    canvas.restore_state();
  }

 private:
  static constexpr double kFirst = 200, kSecond = 100, kRow = 18;
  std::vector<std::pair<std::string, std::string>> rows_;
};

}  // namespace

void write_summary(const Json& snapshot, const fs::path& pdf_path, const std::string& investigation_id) {
  const Json inv = member_or(snapshot, "investigation", Json::object());
  const Json stats = member_or(snapshot, "statistics", Json::object());
  if (!inv.is_object() || !stats.is_object()) throw std::runtime_error("the snapshot has no investigation");
  const Json question = member_or(inv, "question", "Research Investigation");
  auto count = [&](const char* key) { return member_or(stats, key, 0); };
  auto esc = [](const std::string& t) { return pdf::escape(t); };
  // A finding stored without confidence carries null in the snapshot: shown as 0 per cent.
  auto number = [](const Json& v) {
    if (v.is_null()) return 0.0;
    if (!v.is_number()) throw std::runtime_error("a confidence is not a number");
    return v.get<double>();
  };
  auto statement = [](const Json& v) {
    if (!v.is_string()) throw std::runtime_error("a statement is not text");
    return text::slice(v.get<std::string>(), 0, 200);
  };

  pdf::StyleSheet styles = pdf::sample_style_sheet();
  auto title = styles.derive("CustomTitle", "Heading1");
  title.font_size = 18;
  title.space_after = 20;
  auto heading = styles.derive("CustomHeading", "Heading2");
  heading.font_size = 14;
  heading.space_before = 15;
  heading.space_after = 10;
  const auto& normal = styles["Normal"];

  pdf::Story story;
  auto para = [&](const std::string& markup, const pdf::ParagraphStyle& s) {
    story.push_back(std::make_unique<pdf::Paragraph>(markup, s));
  };
  auto gap = [&](double h) { story.push_back(std::make_unique<pdf::Spacer>(1, h)); };
  para("Tavik Protocol Research Proposal", title);
  para("<i>" + esc(shown(question)) + "</i>", normal);
  gap(20);
  para("Research Summary", heading);
  story.push_back(std::make_unique<StatsTable>(std::vector<std::pair<std::string, std::string>>{
      {"Findings", shown(count("findings_count"))},
      {"Hypotheses", shown(count("hypotheses_count"))},
      {"Challenges", shown(count("challenges_count"))},
      {"High-Confidence Findings", shown(count("high_confidence_findings"))},
      {"Avg Finding Confidence", text::percent(number(count("avg_finding_confidence")), 1)}}));
  gap(20);

  // "<b>1. [85%]</b> statement", the statement cut to 200 characters.
  auto numbered = [&](std::size_t i, const Json& entry) {
    para("<b>" + std::to_string(i + 1) + ". [" + text::percent(number(member_or(entry, "confidence", 0)), 0) +
             "]</b> " + esc(statement(member_or(entry, "statement", ""))),
         normal);
  };
  const Json findings = member_or(snapshot, "findings", Json::array());
  const Json hypotheses = member_or(snapshot, "hypotheses", Json::array());
  if (findings.is_array() && !findings.empty()) {
    para("Key Findings", heading);
    for (std::size_t i = 0; i < findings.size() && i < 5; ++i) {
      numbered(i, findings[i]);
      gap(5);
    }
    gap(15);
  }
  if (hypotheses.is_array() && !hypotheses.empty()) {
    para("Key Hypotheses", heading);
    for (std::size_t i = 0; i < hypotheses.size() && i < 3; ++i) {
      const Json& h = hypotheses[i];
      numbered(i, h);
      const Json test = member(h, "test");
      if (test.is_string() && !test.get<std::string>().empty())
        para("<i>Test: " + esc(text::slice(test.get<std::string>(), 0, 150)) + "</i>", normal);
      gap(10);
    }
  }
  gap(30);
  para("<i>Generated by Velmora for Tavik Protocol | Investigation: " + esc(investigation_id) + "</i>", normal);

  pdf::DocSettings settings;
  settings.left_margin = settings.right_margin = settings.top_margin = settings.bottom_margin = 72;
  pdf::DocTemplate doc(pdf_path, settings);
  doc.build(std::move(story));
}

}  // namespace velmora::export_::tavik_summary

extern "C" void velmora_export_tavik_summary_write(const velmora::Json& snapshot, const std::filesystem::path& pdf_path,
                                                   const std::string& investigation_id) {
  velmora::export_::tavik_summary::write_summary(snapshot, pdf_path, investigation_id);
}
