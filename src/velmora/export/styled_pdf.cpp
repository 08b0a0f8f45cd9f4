/*
 * Turns the research of a workspace into a styled PDF report. The graph is read once into a JSON
 * record of question, findings, hypotheses, sub-questions and statistics; the text methods then
 * compose prose from that record alone, and generate_pdf lays the prose out as a story with a page
 * callback for background, rule and footer. When this report fails, the guided report module is
 * asked to write to the same path, except for unreadable research, which goes on to the caller.
 */
#include "velmora/export/styled_pdf.h"

#include <stdexcept>

#include "platform/cli.h"
#include "platform/module_loader.h"
#include "platform/text.h"
#include "velmora/core/finding_queries.h"
#include "velmora/export/report_text.h"
#include "velmora/export/template_text.h"
#include "platform/neo4j/value_json.h"

namespace velmora::export_::styled_pdf {

namespace pdf = platform::pdf;
namespace text = platform::text;
using core::finding_queries::text_form;

namespace {

// The research dimensions counted and listed: the first five sub-questions.
constexpr std::size_t kSubQuestionLimit = 5;

// The least room between the footer's name and its page label, in points.
constexpr double kFooterGap = 12;

// A statistic read without a default: an incomplete record fails here, naming the key.
double required(const Json& stats, const char* key) {
  // A missing key throws, while a key that is present with a value other than a number counts as
  // 0. An empty statistics object therefore stops the styled report at the executive summary,
  // before the document is built.
  auto it = stats.find(key);
  if (it == stats.end()) throw std::out_of_range(std::string("'") + key + "'");
  return it->is_number() ? it->get<double>() : 0;
}

// At least threshold; a value that is not a number cannot be compared.
bool at_least(const Json& v, double threshold) {
  // Null fails here too, so a single finding without a confidence, or a hypothesis without a
  // score, ends the counting in research_statistics with an exception.
  if (!v.is_number())
    throw std::invalid_argument("'>=' not supported between " + std::string(v.type_name()) + " and float");
  return v.get<double>() >= threshold;
}

// The cast drops the fraction, so a count held as 3.0 prints as "3" and not as "3.000000".
std::string count_text(double v) { return std::to_string(static_cast<long long>(v)); }

std::string guided_report(const core::Workspace& workspace, const std::string& output_path) {
  auto* generate =
      platform::module_loader::module_symbol<ReportEntry>("export/guided_pdf", "velmora_export_guided_pdf_generate");
  std::string result;
  generate(workspace, output_path, result);
  return result;
}

}  // namespace

void draw_beige_background(pdf::Canvas& canvas, const pdf::DocTemplate& doc) {
  // The page size in points, US Letter at 72 points to the inch (8.5 x 11 inches). It has to agree
  // with the pdf::LETTER that generate_pdf sets, or the background and the rule miss the page
  // edges.
  constexpr double W = 612, H = 792;
  const auto beige = pdf::hex_color("#FAF7F2");
  // The state is saved and restored around the drawing so that the colours, line width and font
  // set here do not carry over into the page's own content.
  canvas.save_state();
  canvas.set_fill_color(beige);
  // The filled rectangle comes first because later drawing lies on top of it; drawn last it would
  // cover the rule and the footer.
  canvas.rect(0, 0, W, H, false, true);
  canvas.set_stroke_color(pdf::hex_color("#8B7355"));
  canvas.set_line_width(0.5);
  // Heights count from the bottom of the page, so H less the top margin is the upper edge of the
  // text area and the rule runs 20 points above it.
  canvas.line(doc.left_margin(), H - doc.top_margin() + 20, W - doc.right_margin(), H - doc.top_margin() + 20);
  canvas.set_font("Helvetica", 9);
  canvas.set_fill_color(pdf::hex_color("#6B6B6B"));
  // A long name is shortened to end before the page label.
  const std::string page = "Page " + std::to_string(doc.page());
  // string_width is given no font, so the footer font must be set before this line. With side
  // margins of 54 points each, the name gets 612 - 54 - 54 - 12 = 492 points less the width of the
  // label.
  const double room = W - doc.right_margin() - canvas.string_width(page) - kFooterGap - doc.left_margin();
  canvas.draw_string(doc.left_margin(), doc.bottom_margin() - 20,
                     fitted(doc.title().empty() ? "Research Report" : doc.title(), room,
                            [&](std::string_view t) { return canvas.string_width(t); }));
  canvas.draw_right_string(W - doc.right_margin(), doc.bottom_margin() - 20, page);
  canvas.restore_state();
}

StyledPDFWriter::StyledPDFWriter(const core::Workspace& workspace)
    : workspace_name(workspace.name()),
      data(_gather_research_data(workspace)),
      styles(_create_sophisticated_styles()) {}

StyledPDFWriter::StyledPDFWriter(std::string name, Json record)
    : workspace_name(std::move(name)), data(std::move(record)), styles(_create_sophisticated_styles()) {}

Json StyledPDFWriter::_gather_research_data(const core::Workspace& workspace) {
  // Every key gets a default before the graph is read, because the text methods fetch them with
  // at(), which throws on a missing key. When reading stops midway, the keys filled so far keep
  // their values and the others keep these defaults.
  Json record = {{"main_question", "Research Investigation"},
                 {"findings", Json::array()},
                 {"hypotheses", Json::array()},
                 {"subquestions", Json::array()},
                 {"statistics", Json::object()}};
  try {
    const auto research = core::finding_queries::read_research(workspace);
    // An empty question leaves the default in place, so the sentences built around it still have a
    // subject.
    if (!core::finding_queries::is_empty(research.main_question)) record["main_question"] = research.main_question;
    for (const auto& f : research.findings) {
      const Json& d = f["statement"];
      // This leaves the loop and is caught below: findings already stored stay in the record,
      // while hypotheses, sub-questions and statistics keep their defaults.
      if (!d.is_string())
        throw std::invalid_argument("a finding's description is " + std::string(d.type_name()) + ", not text");
      std::string description = d.get<std::string>();
      // Only the part before the first " - " is kept: "A binds B - Extensive evidence" becomes "A
      // binds B". A hyphen without blanks around it, as in "long-term", does not cut.
      if (auto at = description.find(" - "); at != std::string::npos) description.erase(at);
      record["findings"].push_back(
          Json{{"description", description}, {"confidence", f["confidence"]}, {"source", f["source"]}});
    }
    record["hypotheses"] = research.hypotheses;
    // The cap also bounds the number that the introduction states: of eight sub-questions five are
    // stored, and the text speaks of five.
    for (const auto& q : research.subquestions)
      if (record["subquestions"].size() < kSubQuestionLimit) record["subquestions"].push_back(q);
    // The counting runs over the stored arrays and comes last. at_least throws on a missing value,
    // and then the statistics stay an empty object, which required() later refuses.
    record["statistics"] = research_statistics(record["findings"], record["hypotheses"], at_least);
  } catch (const core::finding_queries::ResearchUnreadable&) {
    throw;  // a report of nothing would read as a workspace without findings
  } catch (const std::exception& e) {
    // terminal: the report's progress line, on the process's standard output until the report entry is handed a console
    platform::cli::echo(std::string("Database warning: ") + e.what());
  }
  return record;
}

pdf::StyleSheet StyledPDFWriter::_create_sophisticated_styles() const {
  // The names added to the sheet are the keys by which generate_pdf picks a style for each
  // paragraph, so renaming one means changing both places.
  pdf::StyleSheet sheet = pdf::sample_style_sheet();
  const auto primary = pdf::hex_color("#2C3E50");
  const auto accent = pdf::hex_color("#8B7355");
  const auto text_color = pdf::hex_color("#333333");
  auto title = sheet.derive("EnhancedTitle", "Title", "Helvetica-Bold", 32, 40, primary);
  title.alignment = pdf::Align::center;
  title.space_after = 20;
  sheet.add(title);
  auto subtitle = sheet.derive("EnhancedSubtitle", "Normal", "Helvetica", 16, 20, accent);
  subtitle.alignment = pdf::Align::center;
  subtitle.space_after = 40;
  sheet.add(subtitle);
  auto heading = sheet.derive("EnhancedHeading", "Heading1", "Helvetica-Bold", 18, 24, primary);
  heading.space_before = 30;
  heading.space_after = 20;
  // Keeps a section heading on the same page as the paragraph after it, so that it does not stand
  // alone at the foot of a page.
  heading.keep_with_next = true;
  sheet.add(heading);
  auto subheading = sheet.derive("EnhancedSubheading", "Heading2", "Helvetica-Bold", 14, 18, accent);
  subheading.space_before = 20;
  subheading.space_after = 12;
  sheet.add(subheading);
  auto body = sheet.derive("EnhancedBody", "Normal", "Helvetica", 11, 16, text_color);
  body.alignment = pdf::Align::justify;
  body.space_before = 8;
  body.space_after = 8;
  body.first_line_indent = 0;
  sheet.add(body);
  auto executive = sheet.derive("EnhancedExecutive", "Normal", "Helvetica", 11, 16, text_color);
  executive.alignment = pdf::Align::justify;
  executive.space_before = 12;
  executive.space_after = 12;
  // The indents of 0.3 inch are 21.6 points, more than the 10 points of border padding, so a frame
  // drawn outside the text still ends within the body column.
  executive.left_indent = 0.3 * pdf::inch;
  executive.right_indent = 0.3 * pdf::inch;
  executive.border_color = accent;
  executive.border_width = 1;
  executive.border_padding = 10;
  sheet.add(executive);
  return sheet;
}

// Prepares a stored statement for use inside prose: it cuts an evidence suffix, swaps some stock
// phrases and links the second sentence. A value that is not text gives an empty string, which
// callers test for or simply append.
std::string StyledPDFWriter::_clean_text(const Json& value) {
  if (!value.is_string() || value.get<std::string>().empty()) return "";
  std::string t = value.get<std::string>();
  // The markers only decide whether to cut; the cut itself is at the first " - ", which may stand
  // before the marker. Gathered findings were already cut there, so this matters for hypothesis
  // statements and for records passed in directly.
  if (t.find(" - Extensive evidence") != std::string::npos || t.find(" - Abundant evidence") != std::string::npos)
    t = t.substr(0, t.find(" - "));
  t = text::replace_all(std::move(t), "The research", "This investigation");
  t = text::replace_all(std::move(t), "The study", "Our analysis");
  t = text::replace_all(std::move(t), "Evidence demonstrates", "Research indicates");
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // Splitting at ". " removes the separators and the join puts them back, so a text of one or two
  // pieces comes out unchanged. The last piece keeps its own full stop.
  for (std::size_t at; (at = t.find(". ", start)) != std::string::npos; start = at + 2)
    pieces.push_back(t.substr(start, at - start));
  pieces.push_back(t.substr(start));
  // Only a text of three or more pieces is linked: in "A. B. C." the pieces are "A", "B" and "C.",
  // and the second one gets "Furthermore, " in front.
  if (pieces.size() > 2) pieces[1] = "Furthermore, " + template_text::lower_initial(pieces[1]);
  return text::join(pieces, ". ");
}

std::string StyledPDFWriter::generate_executive_summary() const {
  const Json& stats = data.at("statistics");
  const Json& findings = data.at("findings");
  std::string s = "This comprehensive investigation into " + text_form(data.at("main_question")) + " ";
  const double total = required(stats, "total_findings");
  s += "yielded " + counted(static_cast<long long>(total), "significant finding", "significant findings") +
       " through systematic analysis. ";
  if (!findings.empty()) {
    const double high = required(stats, "high_confidence");
    // The test on total guards the division. With 3 of 4 findings at high confidence the text says
    // 75%; with none the sentence is left out instead of stating 0%.
    if (high > 0 && total > 0) {
      s += "The research achieved a " + text::fixed(high / total * 100, 0) + "% high-confidence rate, ";
      s += "demonstrating robust evidence-based reasoning. ";
    }
    // The first finding in the record's order stands for the primary discovery; nothing is sorted
    // here, so the order of the stored array decides.
    const std::string first = _clean_text(get_or(findings[0], "description", ""));
    if (!first.empty())
      s += "The primary discovery indicates that " + end_sentence(template_text::lower_initial(first));
  }
  return s;
}

std::string StyledPDFWriter::generate_introduction() const {
  std::string s = "In the contemporary research landscape, " + text_form(data.at("main_question")) + " " +
                  "represents a critical area of scientific inquiry. " +
                  "This document presents findings from a systematic exploration " +
                  "employing advanced knowledge discovery methodologies.";
  const Json& sub = data.at("subquestions");
  if (!sub.empty())
    s += " The investigation pursued " +
         counted(static_cast<long long>(sub.size()), "interconnected research trajectory",
                 "interconnected research trajectories") +
         ", building a comprehensive " + "understanding through iterative hypothesis testing and validation.";
  return s;
}

std::vector<std::pair<std::string, std::string>> StyledPDFWriter::synthesize_findings() const {
  std::vector<std::pair<std::string, std::string>> sections;
  // The pointers refer to elements of data, which this const method does not change, so they stay
  // valid until it returns.
  std::vector<const Json*> high;
  // Unlike at_least, number_or turns a missing or non-numeric confidence into 0, so such a finding
  // is passed over without an exception.
  for (const auto& f : data.at("findings"))
    if (number_or(get_or(f, "confidence", 0), 0) >= 0.8) high.push_back(&f);
  if (!high.empty()) {
    std::string narrative = "The investigation's primary discoveries reveal critical insights. ";
    for (std::size_t i = 0; i < high.size() && i < 3; ++i) {
      // The full stop goes because the sentence continues with the remark in brackets: "A binds
      // B." at confidence 0.92 becomes "A binds B (verified with exceptional confidence). ".
      const std::string d = without_full_stop(_clean_text(get_or(*high[i], "description", "")));
      const double c = number_or(get_or(*high[i], "confidence", 0), 0);
      if (i == 0)
        narrative += d + " ";
      else if (i == 1)
        narrative += "Additionally, evidence indicates that " + template_text::lower_initial(d) + " ";
      else
        narrative += "Further analysis demonstrates that " + template_text::lower_initial(d) + " ";
      narrative += c >= 0.9 ? "(verified with exceptional confidence). " : "(strongly supported). ";
    }
    sections.emplace_back("Primary Discoveries", narrative);
  }
  std::vector<const Json*> verified;
  for (const auto& h : data.at("hypotheses"))
    if (number_or(get_or(h, "score", 0), 0) >= 0.7) verified.push_back(&h);
  if (!verified.empty()) {
    std::string narrative = "Several hypotheses achieved verification through evidence analysis. ";
    // The limit counts hypotheses, not sentences: an empty statement among the first two is left
    // out and no third one takes its place.
    for (std::size_t i = 0; i < verified.size() && i < 2; ++i) {
      const std::string s = _clean_text(get_or(*verified[i], "statement", ""));
      if (!s.empty()) narrative += end_sentence(s) + " ";
    }
    sections.emplace_back("Verified Hypotheses", narrative);
  }
  // A section exists only when something reached its threshold; an empty list tells generate_pdf
  // to print the no-findings sentence instead.
  return sections;
}

std::string StyledPDFWriter::generate_pdf(const std::string& output_path) const {
  // The workspace name is passed as the document title, which the page callback reads back for the
  // footer. The story is complete before build() is called, so an exception from one of the text
  // methods comes before the layout starts.
  pdf::DocTemplate doc(output_path, pdf::DocSettings{pdf::LETTER, 0.75 * pdf::inch, 0.75 * pdf::inch, 1.25 * pdf::inch,
                                                     1.0 * pdf::inch, workspace_name});
  pdf::Story story;
  // Graph values come from model output and foreign snapshots: every text goes in as plain text.
  auto para = [&](const std::string& t, const char* s) { story.push_back(pdf::Paragraph::plain(t, styles[s])); };
  auto spacer = [&](double h) { story.push_back(std::make_unique<pdf::Spacer>(1, h)); };

  spacer(2 * pdf::inch);
  para(report_title(workspace_name), "EnhancedTitle");
  para("Research Analysis & Findings", "EnhancedSubtitle");
  spacer(0.5 * pdf::inch);
  para(month_year(), "EnhancedSubtitle");
  story.push_back(std::make_unique<pdf::PageBreak>());
  para("EXECUTIVE SUMMARY", "EnhancedHeading");
  para(generate_executive_summary(), "EnhancedExecutive");
  para("1. INTRODUCTION", "EnhancedHeading");
  para(generate_introduction(), "EnhancedBody");
  const Json& sub = data.at("subquestions");
  if (!sub.empty()) {
    para("2. RESEARCH DIMENSIONS", "EnhancedHeading");
    para("The investigation explored the following key dimensions:", "EnhancedBody");
    // The list shows at most three of the stored sub-questions, fewer than the introduction may
    // count.
    for (std::size_t i = 0; i < sub.size() && i < 3; ++i) para("• " + text_form(sub[i]), "EnhancedBody");
    spacer(0.2 * pdf::inch);
  }
  para("3. RESEARCH FINDINGS", "EnhancedHeading");
  const auto sections = synthesize_findings();
  if (sections.empty()) para(kNoFindings, "EnhancedBody");
  for (const auto& [heading, body] : sections) {
    para(heading, "EnhancedSubheading");
    para(body, "EnhancedBody");
  }
  para("4. CONCLUSIONS", "EnhancedHeading");
  const Json& stats = data.at("statistics");
  const auto total = static_cast<long long>(required(stats, "total_findings"));
  // Discoveries are said to advance anything only when there are some.
  para("This investigation successfully explored " + text_form(data.at("main_question")) + " " + "yielding " +
           counted(total, "finding", "findings") + " with " + count_text(required(stats, "high_confidence")) +
           " achieving high confidence. " +
           (total > 0 ? std::string("These discoveries advance our understanding of the domain and establish "
                                    "a foundation for future research initiatives.")
                      : std::string(kNoFindings)),
       "EnhancedBody");
  // The same callback is passed twice, so the title page and the pages after it share one look.
  // The story is moved and must not be used afterwards.
  doc.build(std::move(story), draw_beige_background, draw_beige_background);
  return output_path;
}

std::string generate_styled_pdf(const core::Workspace& workspace, const std::string& output_path) {
  try {
    // The writer is constructed inside the try, so errors from reading the graph or making the
    // styles take the same fallback as errors from the layout.
    StyledPDFWriter writer(workspace);
    return writer.generate_pdf(output_path);
  } catch (const core::finding_queries::ResearchUnreadable&) {
    throw;  // the guided report could read no more of it
  } catch (const std::exception& e) {
    // terminal: the report's progress line, on the process's standard output until the report entry is handed a console
    platform::cli::echo(std::string("Error in styled PDF: ") + e.what());
  }
  return guided_report(workspace, output_path);
}

}  // namespace velmora::export_::styled_pdf

// C linkage keeps the symbol name unmangled, which a lookup by plain string at run time depends
// on.
extern "C" void velmora_export_styled_pdf_generate(const velmora::core::Workspace& workspace,
                                                   const std::string& output_path, std::string& result) {
  result = velmora::export_::styled_pdf::generate_styled_pdf(workspace, output_path);
}
