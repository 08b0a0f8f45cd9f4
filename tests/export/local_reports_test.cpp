// The guided and intelligent reports, written from graphs in a real velmora-graphd with scripted
// local model programs, and read back with poppler's tools.
#include <gtest/gtest.h>

#include <regex>

#include "export/report_fixture.h"
#include "support/env_guard.h"
#include "support/fake_programs.h"
#include "velmora/core/finding_queries.h"
#include "velmora/export/guided_pdf.h"
#include "velmora/export/model_ensemble.h"

namespace velmora::export_ {
namespace {

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }
std::string flat(const std::string& t) { return std::regex_replace(t, std::regex("[ \n\f]+"), " "); }

// No instruction of a model prompt ever reaches a report.
void no_prompt(const std::string& text) {
  for (const char* instruction : {"Rewrite this", "Analyze this research data", "Synthesize these research findings",
                                  "Keep all facts", "Keep ALL facts", "Rewritten:", "Narrative:"})
    EXPECT_FALSE(has(text, instruction)) << instruction << "\n" << text;
}

class LocalReports : public test::ReportWorkspace {
 protected:
  LocalReports() {
    env_.set("PATH", fakes_.bin_dir().string() + ":/usr/bin:/bin");
    env_.unset("VELMORA_LLAMA_CLI");
  }
  // An Ollama with every model whose `run` answers with what its prompt holds between the
  // instructions: the findings lines of an analysis, the original text of a rewrite.
  void echoing_ollama() {
    fakes_.add_script("ollama",
                      "case \"$1\" in\n"
                      "  list) echo 'mistral:latest zephyr:latest phi:latest' ;;\n"
                      "  run) printf '%s\\n' \"$3\" | awk '/^(Keep all facts|Improved text:)/ { on = 0 }\n"
                      "    /^Original( text)?: / { on = 1; sub(/^Original( text)?: /, \"\") }\n"
                      "    on { print } /^- / { sub(/^- /, \"\"); print }' ;;\n"
                      "esac");
  }
  std::string captured(const std::function<void()>& step) {
    testing::internal::CaptureStdout();
    step();
    return testing::internal::GetCapturedStdout();
  }

  test::FakePrograms fakes_;
  test::EnvGuard env_;
};

TEST_F(LocalReports, GuidedReportOfTheDiscoverySchema) {
  load_discovery_graph();
  const std::string path = out("guided.pdf").string();
  std::string result;
  const std::string printed = captured([&] { result = guided_pdf::generate_research_pdf(kName, path); });
  EXPECT_EQ(result, path);
  EXPECT_TRUE(printed.starts_with(std::string("Generating research PDF for ") + kName + "...\n")) << printed;
  EXPECT_TRUE(has(printed, "PDF Writer using: templates\n✓ PDF generated successfully: " + path + "\n")) << printed;
  EXPECT_EQ(test::pdf_pages(path), 2);  // the one page break follows the abstract
  const std::string text = flat(test::pdf_text(path));
  for (const char* piece :
       {"Tide Study-2024 Research Report", "Generated: ", "ABSTRACT",
        "This research investigated How do tides shape estuaries?",
        "How do tides shape estuaries? The study produced 2 discoveries", "with 1 achieving high confidence levels",
        "the primary finding indicates that Lunar forcing drives Estuary mixing.",
        "analyzed 2 pieces of evidence across 2 research branches.", "1. INTRODUCTION",
        "including: lunar forcing, sediment transport.", "2. FINDINGS", "High-Confidence Findings",
        "Furthermore, lunar forcing drives Estuary mixing", "Moderate-Confidence Findings",
        "Spring tides move Estuary sediment", "3. CONCLUSIONS",
        "further research may reveal additional dimensions of this topic."})
    EXPECT_TRUE(has(text, piece)) << piece << "\n" << text;
  EXPECT_FALSE(has(text, "Weak signal"));
  no_prompt(text);
  EXPECT_TRUE(test::renders(path, out("png-guided")));
  EXPECT_TRUE(test::all_fonts_embedded(test::pdf_fonts(path)));
}

TEST_F(LocalReports, GuidedReportOfAResearchRunThroughOllama) {
  load_run_graph(12);
  echoing_ollama();
  const std::string path = out("guided-run.pdf").string();
  const std::string printed = captured([&] { guided_pdf::generate_research_pdf(kName, path); });
  EXPECT_TRUE(has(printed, "PDF Writer using: ollama\n")) << printed;
  EXPECT_TRUE(printed.ends_with("PDF enhanced with: ollama\n")) << printed;
  const std::string text = flat(test::pdf_text(path));
  // Graph text is shown as it is, its "&" and "<" included.
  for (const char* piece :
       {"The primary finding indicates that Finding number 11 about Tidal Range & <silt>",
        "The research yielded 3 high-confidence discoveries.", "Finding number 10 about Tidal Range & <silt>",
        "Moderate-Confidence Findings", "The study produced 4 discoveries"})
    EXPECT_TRUE(has(text, piece)) << piece << "\n" << text;
  no_prompt(text);
}

TEST_F(LocalReports, GuidedReportWithoutItsDatabase) {
  server_->stop();
  const std::string path = out("down.pdf").string();
  const std::string printed = captured([&] { guided_pdf::generate_research_pdf(kName, path); });
  EXPECT_TRUE(has(printed, "Warning: Could not gather all data: ")) << printed;
  const std::string text = flat(test::pdf_text(path));
  EXPECT_TRUE(
      has(text, "This research investigated the research question. Furthermore, the study produced 0 discoveries"))
      << text;
  EXPECT_THROW(guided_pdf::generate_research_pdf("no_such_workspace", out("none.pdf").string()), std::exception);
  EXPECT_FALSE(std::filesystem::exists(out("none.pdf")));
}

// The working directory for the life of a test step; the old one comes back afterwards.
class CurrentDir {
 public:
  explicit CurrentDir(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~CurrentDir() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// The sample-data entry reports on its canned workspace without a database; afterwards the
// queries read the real workspace graph again, also when the report could not be written.
TEST_F(LocalReports, SampleDataEntry) {
  namespace fq = core::finding_queries;
  load_discovery_graph();
  const std::filesystem::path dir = out("sample");
  std::filesystem::create_directories(dir);
  const CurrentDir in_sample(dir);
  const auto real_connections_are_back = [&] {
    EXPECT_EQ(fq::connection_factory(), &fq::driver_connection);
    EXPECT_EQ(fq::query_discoveries(kName).size(), 2u);
  };

  const std::string printed = captured([] { guided_pdf::test_pdf_generation(); });
  EXPECT_TRUE(printed.starts_with("Generating research PDF for test_workspace...\n")) << printed;
  EXPECT_FALSE(has(printed, "Warning")) << printed;
  EXPECT_TRUE(printed.ends_with("✓ PDF generated successfully: test_output.pdf\nTest PDF generated: test_output.pdf\n"))
      << printed;
  const std::string text = flat(test::pdf_text(dir / "test_output.pdf"));
  for (const char* piece :
       {"Test Workspace Research Report", "This research investigated What causes Parkinson's disease?",
        "What causes Parkinson's disease? The study produced 0 discoveries", "analyzed 42 pieces of evidence.",
        "successfully investigated What causes Parkinson's disease?"})
    EXPECT_TRUE(has(text, piece)) << piece << "\n" << text;
  EXPECT_FALSE(has(text, "research branches")) << text;
  real_connections_are_back();

  std::filesystem::remove(dir / "test_output.pdf");
  std::filesystem::create_directory(dir / "test_output.pdf");  // no file can be written there
  testing::internal::CaptureStdout();
  EXPECT_THROW(guided_pdf::test_pdf_generation(), std::exception);
  const std::string failed = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(has(failed, "Generating research PDF for test_workspace...\n")) << failed;
  EXPECT_FALSE(has(failed, "Test PDF generated")) << failed;
  real_connections_are_back();
}

TEST_F(LocalReports, IntelligentReportOfAResearchRun) {
  load_run_graph(12);
  echoing_ollama();
  const std::string path = out("intelligent.pdf").string();
  std::string result;
  const std::string printed = captured([&] { result = model_ensemble::generate_intelligent_pdf(kName, path); });
  EXPECT_EQ(result, path);
  EXPECT_TRUE(has(printed, "LLM System initialized with: analyst, writer, fallback\n")) << printed;
  // The analyst's first answer was empty: the writer answered first.
  EXPECT_TRUE(printed.ends_with("PDF enhanced with: zephyr, mistral\n")) << printed;
  const std::string text = flat(test::pdf_text(path));
  for (const char* piece : {"Tide Study 2024", "Executive Summary", "Research Findings",
                            "Finding number 11 about Tidal Range & <silt> (confidence: 0.97)", "Conclusions",
                            "This investigation into Research Investigation produced 12 findings."})
    EXPECT_TRUE(has(text, piece)) << piece << "\n" << text;
  no_prompt(text);
}

TEST_F(LocalReports, IntelligentReportWithTemplates) {
  load_discovery_graph();
  run("CREATE (:Finding {description: 'Gene X regulates Y - from abstract - p < 0.05', confidence: 0.8}), "
      "(:Finding {description: 'long-term effect', confidence: 0.79})");
  run("UNWIND range(1, 12) AS i CREATE (:Hypothesis {statement: 'H' + toString(i), score: i / 12.0})");
  model_ensemble::IntelligentPDFWriter writer(kName);
  EXPECT_EQ(writer.data["main_question"], "How do tides shape estuaries?");
  EXPECT_EQ(writer.data["findings"][0]["description"], "Gene X regulates Y");
  EXPECT_EQ(writer.data["findings"][1]["description"], "long-term effect");
  EXPECT_EQ(
      writer.data["statistics"],
      (Json{{"total_findings", 2}, {"high_confidence", 1}, {"total_hypotheses", 10}, {"verified_hypotheses", 4}}));
  EXPECT_EQ(writer.data["hypotheses"][0]["statement"], "H12");
  const std::string path = out("intelligent-t.pdf").string();
  writer.generate_pdf(path);
  const std::string text = flat(test::pdf_text(path));
  for (const char* piece : {"Executive Summary",
                            "This investigation into How do tides shape estuaries? yielded 2 findings, "
                            "with 1 achieving high confidence.",
                            "Research Findings",
                            // Without a model the findings section is the template's paragraph of
                            // the first five findings, in order.
                            "This investigation yielded 2 findings, most confident first: Gene X regulates Y "
                            "(confidence 0.80).",
                            "term effect (confidence 0.79).", "Conclusions", "produced 2 findings."})
    EXPECT_TRUE(has(text, piece)) << piece << "\n" << text;
  no_prompt(text);
  EXPECT_TRUE(test::renders(path, out("png-intelligent")));

  const Json one = {{"findings", Json::array({{{"description", "Only one."}, {"confidence", 1}}})},
                    {"statistics", {{"total_findings", 1}}}};
  EXPECT_EQ(model_ensemble::ModelEnsembleSystem::_template_analysis(one, "synthesize_findings"),
            "The research yielded 1 finding, most confident first: Only one (confidence 1.00).");
  Json seven = {{"findings", Json::array()}, {"statistics", {{"total_findings", 7}}}};
  for (int i = 0; i < 7; ++i) seven["findings"].push_back({{"description", "F" + std::to_string(i)}});
  const std::string listed = model_ensemble::ModelEnsembleSystem::_template_analysis(seven, "synthesize_findings");
  EXPECT_TRUE(listed.starts_with("The research yielded 7 findings; the 5 most confident: F0 (confidence 0.00). F1"))
      << listed;
  EXPECT_FALSE(has(listed, "F5"));
  EXPECT_EQ(model_ensemble::ModelEnsembleSystem::_template_analysis(Json::object(), "synthesize_findings"),
            "No significant findings were identified in this research.");
}

// An Ollama that lists its models and fails every run: the reports use their template text and
// never say a model enhanced them.
TEST_F(LocalReports, NoEnhancementLineWhenEveryModelCallFails) {
  load_run_graph(12);
  fakes_.add_script("ollama",
                    "case \"$1\" in\n"
                    "  list) echo 'mistral:latest zephyr:latest phi:latest' ;;\n"
                    "  *) exit 1 ;;\n"
                    "esac");
  const std::string intelligent = out("failed-models.pdf").string();
  const std::string printed = captured([&] { model_ensemble::generate_intelligent_pdf(kName, intelligent); });
  EXPECT_TRUE(has(printed, "Model call failed (mistral: exit code 1); using template text")) << printed;
  EXPECT_TRUE(has(flat(test::pdf_text(intelligent)), "Finding number 11 about Tidal Range & <silt> (confidence 0.97)"));
  const std::string guided = out("failed-refiner.pdf").string();
  const std::string refined = captured([&] { guided_pdf::generate_research_pdf(kName, guided); });
  EXPECT_TRUE(has(refined, "PDF Writer using: ollama\n")) << refined;
  for (const std::string& lines : {printed, refined}) EXPECT_FALSE(has(lines, "PDF enhanced with")) << lines;
}

TEST_F(LocalReports, IntelligentReportFallsBackToTheGuidedReport) {
  // A confidence that is not a number breaks the analyst's prompt: the guided report writes instead.
  load_run_graph(3);
  run("CREATE (:Finding {statement: 'Odd one', confidence: 'high'})");
  echoing_ollama();
  const std::string path = out("fallback.pdf").string();
  std::string result;
  const std::string printed = captured([&] { result = model_ensemble::generate_intelligent_pdf(kName, path); });
  EXPECT_EQ(result, path);
  EXPECT_TRUE(has(printed, "Error: a finding's confidence is string, not a number\nGenerating research PDF for "))
      << printed;
  const std::string text = flat(test::pdf_text(path));
  EXPECT_TRUE(has(text, "ABSTRACT")) << text;
  no_prompt(text);

  // Without its database the intelligent report still stands, about 0 findings.
  server_->stop();
  const std::string down = out("down.pdf").string();
  const std::string warned = captured([&] { model_ensemble::generate_intelligent_pdf(kName, down); });
  EXPECT_TRUE(has(warned, "Database warning: ")) << warned;
  EXPECT_TRUE(has(flat(test::pdf_text(down)), "This investigation into Research Investigation produced 0 findings."));
}

}  // namespace
}  // namespace velmora::export_
