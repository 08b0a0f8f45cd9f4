// The basic research report: "Research Report" and the ten most confident findings of the
// workspace graph, one paragraph each with its confidence as a percentage.
#pragma once

#include <string>

#include "platform/json.h"
#include "velmora/export/report_entry.h"

namespace velmora::export_::pdf_writer {

// Generate a PDF report from research data. Writes the report of the workspace to output_path
// (whose directory must exist) and returns output_path unchanged. Catches and prints nothing: an
// unreachable database or an unwritable path leave it as errors, and no
// file is written before the document is complete.
std::string generate_research_pdf(const core::Workspace& workspace, const std::string& output_path);

// The paragraph of one finding: "Finding (confidence 85.3%): <text>"; absent values read "None".
std::string finding_sentence(const Json& text, const Json& confidence);

}  // namespace velmora::export_::pdf_writer

extern "C" velmora::export_::ReportEntry velmora_export_pdf_writer_generate;
