/*
 * Turns a workspace's research into the finished PDF. The constructor reads the research once into
 * a JSON record and prepares the styles; generate_pdf then asks the section methods for prose
 * built from that record, lines the paragraphs up in a story and has the document template lay it
 * out on a SophisticatedCanvas. The free function and the C entry point at the end wrap these
 * steps for callers that have just a workspace and a path.
 */
#include "velmora/export/refined_pdf.h"

#include "platform/cli.h"
#include "velmora/core/finding_queries.h"
#include "velmora/export/report_text.h"

namespace velmora::export_::refined_pdf {

namespace pdf = platform::pdf;
namespace fq = core::finding_queries;

RefinedPDFWriter::RefinedPDFWriter(const core::Workspace& workspace)
    : workspace_name(workspace.name()),
      quality_checker(),
      data(_gather_research_data(workspace)),
      styles(_create_sophisticated_styles()) {}

// The record must hold main_question, context, branches, statistics and discoveries: the section
// methods read these keys with at(), which throws when one is missing.
RefinedPDFWriter::RefinedPDFWriter(std::string name, QualityChecker checker, Json record)
    : workspace_name(std::move(name)),
      quality_checker(std::move(checker)),
      data(std::move(record)),
      styles(_create_sophisticated_styles()) {}

Json RefinedPDFWriter::_gather_research_data(const core::Workspace& workspace) {
  // Research that cannot be read fails the report (ResearchUnreadable): a report of nothing would
  // read as a workspace without findings.
  const auto research = fq::read_research(workspace);
  // The default main_question stays when the workspace has none, so the introduction still has a
  // subject to name. The empty statistics object is replaced once the counts are known.
  Json record = {{"main_question", "the research question"},
                 {"discoveries", research.discoveries},
                 {"statistics", Json::object()},
                 {"branches", research.branches},
                 {"context", research.context}};
  if (!fq::is_empty(research.main_question)) record["main_question"] = research.main_question;
  // A confidence of exactly 0.8 counts as high, the same limit high_confidence and the findings
  // narrative use, so the three must change together. The test for hypotheses is strict: scores of
  // 0.7, 0.71 and 0.9 give verified = 2.
  long long high = 0, verified = 0;
  for (const auto& f : research.findings)
    if (number_or(f["confidence"], 0) >= 0.8) ++high;
  // Verified means above 0.7 here, as this report has always counted it.
  for (const auto& h : research.hypotheses)
    if (number_or(h["score"], 0) > 0.7) ++verified;
  // total_discoveries counts research.findings, while the record's discoveries list comes from
  // research.discoveries. The summary's rate is taken over this count, but
  // _describe_confidence_pattern divides by the length of the list.
  record["statistics"] =
      Json{{"total_discoveries", research.findings.size()},  {"high_confidence", high},
           {"total_evidence", research.evidence_count},      {"total_sources", research.source_count},
           {"total_hypotheses", research.hypotheses.size()}, {"verified_hypotheses", verified}};
  return record;
}

// Reads no member, so it can run in the constructors' initialiser lists. generate_pdf looks the
// styles up by the names given here, so a renamed style must be changed there too. The fonts are
// Helvetica and Helvetica-Bold whatever font the canvas finds for the page furniture.
pdf::StyleSheet RefinedPDFWriter::_create_sophisticated_styles() const {
  pdf::StyleSheet sheet = pdf::sample_style_sheet();
  const auto primary = pdf::hex_color("#1a1a2e");
  const auto accent = pdf::hex_color("#0f4c75");
  const auto text_color = pdf::hex_color("#2c3e50");
  const auto light_text = pdf::hex_color("#5a6c7d");

  auto title = sheet.derive("ModernTitle", "Title", "Helvetica-Bold", 28, 34, primary);
  title.alignment = pdf::Align::left;
  title.space_after = 40;
  title.left_indent = 0;
  sheet.add(title);
  auto subtitle = sheet.derive("ModernSubtitle", "Normal", "Helvetica", 13, 18, light_text);
  subtitle.space_after = 30;
  subtitle.left_indent = 0;
  sheet.add(subtitle);
  auto h1 = sheet.derive("ModernHeading1", "Heading1", "Helvetica-Bold", 18, 24, accent);
  h1.space_before = 30;
  h1.space_after = 20;
  h1.border_padding = 0;
  sheet.add(h1);
  auto h2 = sheet.derive("ModernHeading2", "Heading2", "Helvetica-Bold", 14, 18, primary);
  h2.space_before = 20;
  h2.space_after = 15;
  sheet.add(h2);
  auto body = sheet.derive("ModernBody", "Normal", "Helvetica", 11, 16, text_color);
  body.alignment = pdf::Align::justify;
  body.space_before = 8;
  body.space_after = 8;
  body.hyphenation = true;
  sheet.add(body);
  auto abstract = sheet.derive("ModernAbstract", "Normal", "Helvetica", 10.5, 15, pdf::hex_color("#4a5568"));
  abstract.alignment = pdf::Align::justify;
  abstract.space_before = 15;
  abstract.space_after = 15;
  abstract.left_indent = 0.25 * pdf::inch;
  abstract.right_indent = 0.25 * pdf::inch;
  abstract.border_color = light_text;
  abstract.border_width = 0;
  abstract.border_padding = 10;
  abstract.back_color = pdf::hex_color("#f8f9fa");
  sheet.add(abstract);
  return sheet;
}

std::string RefinedPDFWriter::generate_pdf(const std::string& output_path) {
  pdf::DocTemplate doc(output_path, pdf::DocSettings{pdf::LETTER, 72, 72, 90, 72, ""});
  // The order of the pushes is the reading order of the report. The story is moved into build at
  // the end, so everything has to be added before that call.
  pdf::Story story;
  // Every text goes in as plain text: graph values come from model output and foreign
  // snapshots, and must not be read as mark-up.
  auto para = [&](const std::string& t, const char* s) { story.push_back(pdf::Paragraph::plain(t, styles[s])); };
  auto spacer = [&](double h) { story.push_back(std::make_unique<pdf::Spacer>(1, h)); };

  para(report_title(workspace_name), "ModernTitle");
  para("Research Analysis & Findings", "ModernSubtitle");
  para(month_year(), "ModernSubtitle");
  spacer(0.5 * pdf::inch);
  para("EXECUTIVE SUMMARY", "ModernHeading1");
  para(generate_executive_summary(), "ModernAbstract");
  story.push_back(std::make_unique<pdf::PageBreak>());
  para("CONTENTS", "ModernHeading1");
  spacer(0.25 * pdf::inch);
  story.push_back(std::make_unique<pdf::HRule>(1.0, 0.5, pdf::hex_color("#e8e8e8"), 10, 20));
  para("INTRODUCTION", "ModernHeading1");
  for (const auto& p : generate_introduction()) {
    para(p, "ModernBody");
    spacer(0.1 * pdf::inch);
  }
  para("DISCOVERIES & INSIGHTS", "ModernHeading1");
  for (const auto& [heading, content] : generate_findings_narrative()) {
    para(heading, "ModernHeading2");
    para(content, "ModernBody");
    spacer(0.15 * pdf::inch);
  }
  para("ANALYSIS", "ModernHeading1");
  para(_generate_analysis(), "ModernBody");
  para("IMPLICATIONS & FUTURE DIRECTIONS", "ModernHeading1");
  para(_generate_implications(), "ModernBody");
  story.push_back(std::make_unique<pdf::PageBreak>());
  para("METHODOLOGY NOTE", "ModernHeading2");
  // Only findings that exist can have been assessed.
  std::string method =
      "This research employed automated knowledge discovery techniques combined with systematic validation "
      "processes.";
  if (!data.at("discoveries").empty())
    method += " All findings underwent quality assessment to ensure reliability and relevance.";
  para(method, "ModernBody");

  // The factory captures this copy by value, so it does not depend on the writer's own member.
  const std::string name = workspace_name;
  doc.build(std::move(story), {}, {},
            [name](const pdf::CanvasArgs& args) { return std::make_unique<SophisticatedCanvas>(args, name); });
  return output_path;
}

// The progress line comes after generate_pdf has returned, so an exception while reading the
// research or building the document leaves it unprinted.
std::string generate_refined_pdf(const core::Workspace& workspace, const std::string& output_path) {
  RefinedPDFWriter writer(workspace);
  std::string path = writer.generate_pdf(output_path);
  // terminal: the report's progress line, on the process's standard output until the report entry is handed a console
  platform::cli::echo("✓ Refined PDF generated: " + path);
  return path;
}

}  // namespace velmora::export_::refined_pdf

// C linkage keeps the symbol's name unmangled. The path goes out through result, which keeps its
// former value when the generation throws.
extern "C" void velmora_export_refined_pdf_generate(const velmora::core::Workspace& workspace,
                                                    const std::string& output_path, std::string& result) {
  result = velmora::export_::refined_pdf::generate_refined_pdf(workspace, output_path);
}
