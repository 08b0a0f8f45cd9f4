// The styled research report: a title page, executive summary, introduction, research
// dimensions, findings and conclusion on beige pages. Any failure on the way hands the request
// to the guided report of the local-model report module.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/pdf/pdf.h"
#include "velmora/export/report_entry.h"

namespace velmora::export_::styled_pdf {

// The page callback: beige page, header rule, title (or "Research Report") bottom left and
// "Page N" bottom right.
void draw_beige_background(platform::pdf::Canvas& canvas, const platform::pdf::DocTemplate& doc);

class StyledPDFWriter {
 public:
  // A graph it cannot read whole is reported on console, and the report goes on with what it read.
  StyledPDFWriter(const core::Workspace& workspace, platform::cli::Console& console);
  // For tests: a writer over a given record, reading no graph.
  StyledPDFWriter(std::string workspace_name, Json data);

  static Json _gather_research_data(const core::Workspace& workspace, platform::cli::Console& console);
  platform::pdf::StyleSheet _create_sophisticated_styles() const;
  static std::string _clean_text(const Json& text);
  // Throw std::out_of_range when the record's statistics are incomplete.
  std::string generate_executive_summary() const;
  std::string generate_introduction() const;
  std::vector<std::pair<std::string, std::string>> synthesize_findings() const;
  std::string generate_pdf(const std::string& output_path) const;

  std::string workspace_name;
  Json data;
  platform::pdf::StyleSheet styles;
};

// Writes the styled report, or on any failure prints "Error in styled PDF: <error>" on console and
// writes the guided report to the same path instead; returns the path written. Research that cannot be
// read (finding_queries::ResearchUnreadable) reaches the caller, and nothing is written.
std::string generate_styled_pdf(const core::Workspace& workspace, const std::string& output_path,
                                platform::cli::Console& console);

}  // namespace velmora::export_::styled_pdf

extern "C" velmora::export_::ReportEntry velmora_export_styled_pdf_generate;
