#include "velmora/export/pdf_writer.h"

#include "platform/pdf/pdf.h"
#include "platform/text.h"
#include "velmora/core/finding_queries.h"
#include "velmora/sdk/storage/value_json.h"

namespace velmora::export_::pdf_writer {

namespace pdf = platform::pdf;
using core::finding_queries::text_form;

namespace {

// Research runs store a finding's text as `statement`; `description` is read first so findings
// written by other means keep their own text.
const char* const kTopFindings =
    "MATCH (f:Finding)\n"
    "RETURN coalesce(f.description, f.statement) as text, f.confidence as conf\n"
    "ORDER BY f.confidence DESC\n"
    "LIMIT 10";

}  // namespace

std::string finding_sentence(const Json& text, const Json& confidence) {
  const std::string pct =
      confidence.is_number() ? platform::text::percent(confidence.get<double>(), 1) : text_form(confidence);
  return "Finding (confidence " + pct + "): " + text_form(text);
}

std::string generate_research_pdf(const std::string& workspace_name, const std::string& output_path) {
  auto driver = core::finding_queries::get_workspace_driver(workspace_name);
  pdf::DocTemplate doc(output_path, pdf::DocSettings{});
  pdf::Story story;
  const pdf::StyleSheet styles = pdf::sample_style_sheet();
  {
    auto session = driver->session();
    auto rows = session.run(kTopFindings).list();
    story.push_back(pdf::Paragraph::plain("Research Report", styles["Title"]));
    story.push_back(std::make_unique<pdf::Spacer>(1, 12));
    for (const auto& row : rows) {
      story.push_back(pdf::Paragraph::plain(
          finding_sentence(sdk::storage::to_json(row["text"]), sdk::storage::to_json(row["conf"])), styles["Normal"]));
      story.push_back(std::make_unique<pdf::Spacer>(1, 6));
    }
  }
  doc.build(std::move(story));
  driver->close();
  return output_path;
}

}  // namespace velmora::export_::pdf_writer

extern "C" void velmora_export_pdf_writer_generate(const std::string& workspace_name, const std::string& output_path,
                                                   std::string& result) {
  result = velmora::export_::pdf_writer::generate_research_pdf(workspace_name, output_path);
}
