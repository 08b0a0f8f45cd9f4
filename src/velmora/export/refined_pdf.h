// The refined research report: a narrative PDF of one workspace's research whose every
// generated paragraph passes the text quality checker, on pages that the SophisticatedCanvas
// decorates when the document is saved.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/pdf/pdf.h"
#include "velmora/export/report_entry.h"

namespace velmora::export_::refined_pdf {

// Tests a paragraph for natural reading (no stock phrases, varied sentence lengths, an
// opening, enough body) and rewrites the ones that fail: with the local text refiner when its
// answer keeps the facts of the text (text_integrity::keeps_facts), else with fixed rules.
class QualityChecker {
 public:
  // With the default refiner (none when it cannot be had), whose notices go to console.
  explicit QualityChecker(platform::cli::Console& console);
  // With the refiner given; a null one leaves the rules alone.
  explicit QualityChecker(std::shared_ptr<TextRefiner> llm);
  // A checker that rewrites by its rules alone.
  static QualityChecker without_model();

  // (passes, text to use): the text itself when it passes, else its rewrite.
  std::pair<bool, std::string> check_quality(const std::string& text, const std::string& context = "") const;

  // The local text refiner of the guided report module, or null when it cannot be loaded or
  // made.
  static std::shared_ptr<TextRefiner> _get_default_llm(platform::cli::Console& console);
  bool _is_robotic(const std::string& text) const;
  double _calculate_readability(const std::string& text) const;
  bool _check_coherence(const std::string& text) const;
  std::string _improve_text(const std::string& text, const std::string& context) const;
  bool _verify_scientific_integrity(const std::string& original, const std::string& improved) const;

  std::shared_ptr<TextRefiner> llm;
  std::vector<std::string> robotic_patterns;

 private:
  struct NoModel {};
  explicit QualityChecker(NoModel);
};

// The font the page furniture is set in: the first file of the table that exists, registered
// under its name; "Helvetica" when none exists or a file cannot be loaded.
struct FontChoice {
  std::string name;
  std::string file;
};
std::vector<FontChoice> default_font_table();

// Holds every finished page back and, when the document is saved, draws on each a header rule,
// the page number, the workspace name and a footer rule, on top of the page's content.
class SophisticatedCanvas : public platform::pdf::Canvas {
 public:
  SophisticatedCanvas(const platform::pdf::CanvasArgs& args, std::string workspace_name = "Research");

  void show_page() override;
  void save() override;
  void draw_page_elements();
  void _register_fonts();

  std::vector<PageSnapshot> pages;
  std::string workspace_name;
  std::string modern_font;

  // Replaces the font table for tests; an empty optional restores the default.
  static void set_font_table_for_testing(std::optional<std::vector<FontChoice>> table);
};

class RefinedPDFWriter {
 public:
  // The quality checker's refiner prints its notices on console.
  RefinedPDFWriter(const core::Workspace& workspace, platform::cli::Console& console);
  // For tests: a writer over a given record and checker, reading no graph.
  RefinedPDFWriter(std::string workspace_name, QualityChecker checker, Json data);

  std::string generate_pdf(const std::string& output_path);

  static Json _gather_research_data(const core::Workspace& workspace);
  platform::pdf::StyleSheet _create_sophisticated_styles() const;
  std::string generate_executive_summary() const;
  std::vector<std::string> generate_introduction() const;
  std::vector<std::pair<std::string, std::string>> generate_findings_narrative() const;
  std::string _synthesize_findings(const Json& findings, const std::string& finding_type) const;
  std::string _generate_analysis() const;
  std::string _generate_implications() const;
  std::vector<std::string> _find_common_themes(const Json& discoveries) const;
  std::string _describe_confidence_pattern(const Json& discoveries) const;

  std::string workspace_name;
  QualityChecker quality_checker;
  Json data;
  platform::pdf::StyleSheet styles;
};

// Writes the refined report of the workspace to output_path, prints "✓ Refined PDF generated: "
// and the path on console, and returns the path. Every error reaches the caller.
std::string generate_refined_pdf(const core::Workspace& workspace, const std::string& output_path,
                                 platform::cli::Console& console);

}  // namespace velmora::export_::refined_pdf

extern "C" velmora::export_::ReportEntry velmora_export_refined_pdf_generate;
