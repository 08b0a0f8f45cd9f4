/*
 * Writes the plain research report straight from the stored findings, with no model involved.
 * generate_research_pdf reads the research, collects a title, the main question if there is one
 * and a paragraph for each leading finding, then builds the document in one step.
 */
#include "velmora/export/pdf_writer.h"

#include "platform/pdf/pdf.h"
#include "platform/text.h"
#include "velmora/core/finding_queries.h"

namespace velmora::export_::pdf_writer {

namespace pdf = platform::pdf;
using core::finding_queries::text_form;

namespace {

// A cut-off, not a selection: the loop takes the first ten as read_research delivers them and does
// no sorting.
constexpr std::size_t kTopFindings = 10;

}  // namespace

std::string finding_sentence(const Json& text, const Json& confidence) {
  // Only a number can become a percentage, so 0.853 reads "85.3%"; anything else is shown as its
  // text.
  const std::string pct =
      confidence.is_number() ? platform::text::percent(confidence.get<double>(), 1) : text_form(confidence);
  return "Finding (confidence " + pct + "): " + text_form(text);
}

std::string generate_research_pdf(const core::Workspace& workspace, const std::string& output_path) {
  const auto research = core::finding_queries::read_research(workspace);
  pdf::DocTemplate doc(output_path, pdf::DocSettings{});
  pdf::Story story;
  const pdf::StyleSheet styles = pdf::sample_style_sheet();
  story.push_back(pdf::Paragraph::plain("Research Report", styles["Title"]));
  if (!core::finding_queries::is_empty(research.main_question))
    story.push_back(pdf::Paragraph::plain(text_form(research.main_question), styles["Heading2"]));
  story.push_back(std::make_unique<pdf::Spacer>(1, 12));
  for (std::size_t i = 0; i < research.findings.size() && i < kTopFindings; ++i) {
    const Json& f = research.findings[i];
    story.push_back(pdf::Paragraph::plain(finding_sentence(f["statement"], f["confidence"]), styles["Normal"]));
    story.push_back(std::make_unique<pdf::Spacer>(1, 6));
  }
  // Comes last because it takes over the story; add paragraphs above it.
  doc.build(std::move(story));
  return output_path;
}

}  // namespace velmora::export_::pdf_writer

extern "C" void velmora_export_pdf_writer_generate(const velmora::core::Workspace& workspace,
                                                   const std::string& output_path,
                                                   velmora::platform::cli::Console& /*console*/, std::string& result) {
  result = velmora::export_::pdf_writer::generate_research_pdf(workspace, output_path);
}
