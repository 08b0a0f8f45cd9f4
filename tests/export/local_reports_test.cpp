// The guided and intelligent reports, written from graphs in a real velmora-graphd with scripted
// local model programs, and read back with poppler's tools.
#include <gtest/gtest.h>

#include <utility>
#include <chrono>
#include <regex>

#include "export/report_fixture.h"
#include "platform/cli.h"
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
  // instructions: the findings lines of an analysis, the original text of a rewrite. The models
  // named in `vague` answer every prompt with one smooth sentence that keeps none of its facts.
  void echoing_ollama(const std::string& vague = "") {
    fakes_.add_script("ollama",
                      "case \"$1\" in\n"
                      "  list) echo 'mistral:latest zephyr:latest phi:latest' ;;\n"
                      "  run) case ' " +
                          vague +
                          " ' in *\" $2 \"*) echo 'A polished summary without figures.'; exit 0 ;; esac\n"
                          "    printf '%s\\n' \"$3\" | awk '/^(Keep all facts|Improved text:)/ { on = 0 }\n"
                          "    /^Original( text)?: / { on = 1; sub(/^Original( text)?: /, \"\") }\n"
                          "    on { print } /^- / { sub(/^- /, \"\"); print }' ;;\n"
                          "esac");
  }
  // How many times `ollama run` was asked to run model.
  std::size_t runs_of(const std::string& model) const {
    std::size_t n = 0;
    for (const auto& call : fakes_.calls("ollama"))
      if (call.size() > 1 && call[0] == "run" && call[1] == model) ++n;
    return n;
  }
  // What step printed on the console the fixture hands the reports.
  std::string captured(const std::function<void()>& step) {
    printed_.out.clear();
    step();
    return std::exchange(printed_.out, std::string());
  }

  test::FakePrograms fakes_;
  test::EnvGuard env_;
  platform::cli::Outcome printed_;
  platform::cli::OutcomeConsole console_{printed_};
};

TEST_F(LocalReports, GuidedReportOfTheDiscoverySchema) {
  load_discovery_graph();
  const std::string path = out("guided.pdf").string();
  std::string result;
  const std::string printed =
      captured([&] { result = guided_pdf::generate_research_pdf(workspace(), path, console_); });
  EXPECT_EQ(result, path);
  EXPECT_TRUE(printed.starts_with(std::string("Generating research PDF for ") + kName + "...\n")) << printed;
  EXPECT_TRUE(has(printed, "PDF Writer using: templates\n✓ PDF generated successfully: " + path + "\n")) << printed;
  EXPECT_EQ(test::pdf_pages(path), 2);  // the one page break follows the abstract
  const std::string text = flat(test::pdf_text(path));
  for (const char* piece :
       {"Tide Study-2024 Research Report", "Generated: ", "ABSTRACT",
        "This research investigated How do tides shape estuaries?",
        "How do tides shape estuaries? The study produced 2 discoveries", "with 1 achieving high confidence levels",
        "the primary finding indicates that lunar forcing drives Estuary mixing.",
        "analyzed 2 pieces of evidence across 2 research branches.", "1. INTRODUCTION",
        "including: lunar forcing, sediment transport.", "2. FINDINGS", "High-Confidence Findings",
        "Furthermore, lunar forcing drives Estuary mixing", "Moderate-Confidence Findings",
        "including: spring tides move Estuary sediment",
        "primary finding that lunar forcing drives Estuary mixing provides", "3. CONCLUSIONS",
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
  const std::string printed = captured([&] { guided_pdf::generate_research_pdf(workspace(), path, console_); });
  EXPECT_TRUE(has(printed, "PDF Writer using: ollama\n")) << printed;
  EXPECT_TRUE(printed.ends_with("PDF enhanced with: ollama\n")) << printed;
  const std::string text = flat(test::pdf_text(path));
  // Graph text is shown as it is, its "&" and "<" included.
  for (const char* piece : {"The primary finding indicates that finding number 11 about Tidal Range & <silt>",
                            "The research yielded 3 high-confidence discoveries.",
                            "Additionally, finding number 10 about Tidal Range & <silt>",
                            "Moderate-Confidence Findings", "The study produced 4 discoveries"})
    EXPECT_TRUE(has(text, piece)) << piece << "\n" << text;
  no_prompt(text);
}

// Research that cannot be read gives no report of nothing: the error reaches the caller, and no
// file is written.
TEST_F(LocalReports, GuidedReportWithoutItsDatabase) {
  server_->stop();
  const std::string path = out("down.pdf").string();
  const std::string printed = captured([&] {
    EXPECT_THROW(guided_pdf::generate_research_pdf(workspace(), path, console_),
                 core::finding_queries::ResearchUnreadable);
  });
  EXPECT_FALSE(has(printed, "✓ PDF generated")) << printed;
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The findings section states the size of its group, not of the slice it names.
TEST_F(LocalReports, GuidedReportStatesTheGroupSize) {
  for (int i = 0; i < 9; ++i)
    run("CREATE (:Discovery {id: $id, statement: $s, confidence_score: $c})",
        {{"id", "d" + std::to_string(i)},
         {"s", "Lipid nanoparticles carry payload " + std::to_string(i)},
         {"c", 0.99 - 0.01 * i}});
  const std::string path = out("nine.pdf").string();
  captured([&] { guided_pdf::generate_research_pdf(workspace(), path, console_); });
  const std::string text = flat(test::pdf_text(path));
  for (const char* piece :
       {"with 9 achieving high confidence levels", "The research yielded 9 high-confidence discoveries.",
        "indicates that lipid nanoparticles carry payload 0.", "Additionally, lipid nanoparticles carry payload 1."})
    EXPECT_TRUE(has(text, piece)) << piece << "\n" << text;
  EXPECT_FALSE(has(text, "yielded 5")) << text;
}

// A workspace without findings: every findings section says so, and no text claims progress.
TEST_F(LocalReports, ReportsOfAnEmptyWorkspace) {
  const std::string guided = out("empty-guided.pdf").string();
  captured([&] { guided_pdf::generate_research_pdf(workspace(), guided, console_); });
  EXPECT_TRUE(has(flat(test::pdf_text(guided)),
                  "2. FINDINGS No significant findings were identified in this research. 3. CONCLUSIONS"))
      << flat(test::pdf_text(guided));
  const std::string intelligent = out("empty-intelligent.pdf").string();
  captured([&] { model_ensemble::generate_intelligent_pdf(workspace(), intelligent, console_); });
  const std::string text = flat(test::pdf_text(intelligent));
  EXPECT_TRUE(has(text,
                  "yielded 0 findings, with 0 achieving high confidence. No significant findings were "
                  "identified in this research."))
      << text;
  EXPECT_FALSE(has(text, "progress")) << text;
  EXPECT_FALSE(has(text, "advances our understanding")) << text;
}

// An answer that loses the numbers and names of what it was given is never taken: the report
// uses its template text, says what the answer lost, and names only the models whose answers it
// holds. A text without figures or names (the guided introduction of this graph) has nothing to
// lose, and takes the answer.
TEST_F(LocalReports, ModelAnswersThatLoseFactsAreRejected) {
  load_run_graph(12);
  echoing_ollama("mistral phi");
  const std::string intelligent = out("rejected-analyst.pdf").string();
  const std::string printed =
      captured([&] { model_ensemble::generate_intelligent_pdf(workspace(), intelligent, console_); });
  EXPECT_TRUE(has(printed, "Model answer refused (mistral: its answer lost 12, 3, 11, Finding,")) << printed;
  EXPECT_TRUE(has(printed, "Model answer refused (mistral: its answer lost 11, 0.97, 10, 0.90,")) << printed;
  EXPECT_TRUE(printed.ends_with("PDF enhanced with: zephyr\n")) << printed;
  std::string text = flat(test::pdf_text(intelligent));
  EXPECT_FALSE(has(text, "A polished summary without figures")) << text;
  EXPECT_TRUE(has(text, "Finding number 11 about Tidal Range & <silt> (confidence 0.97)")) << text;

  const std::string guided = out("rejected-refiner.pdf").string();
  const std::string refined = captured([&] { guided_pdf::generate_research_pdf(workspace(), guided, console_); });
  EXPECT_TRUE(has(refined, "PDF Writer using: ollama\n")) << refined;
  EXPECT_TRUE(
      has(refined, "Model answer refused (phi: its answer lost 4, 3, 11, 0, Range, Tidal); using template text"))
      << refined;
  text = flat(test::pdf_text(guided));
  EXPECT_TRUE(has(text, "1. INTRODUCTION A polished summary without figures. 2. FINDINGS")) << text;
  for (const char* piece : {"produced 4 discoveries", "The research yielded 3 high-confidence discoveries.",
                            "including: finding number 8 about Tidal Range & <silt>."})
    EXPECT_TRUE(has(text, piece)) << piece << "\n" << text;
}

// A model that ran out of time once is not asked again within the same report.
TEST_F(LocalReports, ATimedOutModelIsAskedOnce) {
  load_run_graph(12);
  fakes_.add_script("ollama",
                    "case \"$1\" in\n"
                    "  list) echo 'mistral:latest zephyr:latest phi:latest' ;;\n"
                    "  run) exec sleep 30 ;;\n"
                    "esac");
  captured([&] {
    model_ensemble::IntelligentPDFWriter writer(workspace(), console_);
    writer.llm_system.run_timeout = std::chrono::seconds(1);
    writer.generate_pdf(out("slow-intelligent.pdf").string());
    guided_pdf::ResearchPDFWriter guided(workspace(), console_);
    guided.llm.run_timeout = std::chrono::seconds(1);
    guided.generate_pdf(out("slow-guided.pdf").string());
  });
  EXPECT_EQ(runs_of("mistral"), 1u);
  EXPECT_EQ(runs_of("zephyr"), 1u);
  EXPECT_EQ(runs_of("phi"), 1u);
  EXPECT_TRUE(has(flat(test::pdf_text(out("slow-intelligent.pdf"))), "Research Findings"));
  EXPECT_TRUE(has(flat(test::pdf_text(out("slow-guided.pdf"))), "2. FINDINGS"));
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

// The sample-data entry reports on its canned graph without a database, and the queries of the
// real workspace read its own graph beside it, also when the report could not be written.
TEST_F(LocalReports, SampleDataEntry) {
  namespace fq = core::finding_queries;
  load_discovery_graph();
  const std::filesystem::path dir = out("sample");
  std::filesystem::create_directories(dir);
  const CurrentDir in_sample(dir);
  const auto the_real_graph_reads = [&] { EXPECT_EQ(fq::query_discoveries(workspace()).size(), 2u); };

  const std::string printed = captured([&] { guided_pdf::test_pdf_generation(console_); });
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
  the_real_graph_reads();

  std::filesystem::remove(dir / "test_output.pdf");
  std::filesystem::create_directory(dir / "test_output.pdf");  // no file can be written there
  const std::string failed = captured([&] { EXPECT_THROW(guided_pdf::test_pdf_generation(console_), std::exception); });
  EXPECT_TRUE(has(failed, "Generating research PDF for test_workspace...\n")) << failed;
  EXPECT_FALSE(has(failed, "Test PDF generated")) << failed;
  the_real_graph_reads();
}

TEST_F(LocalReports, IntelligentReportOfAResearchRun) {
  load_run_graph(12);
  echoing_ollama();
  const std::string path = out("intelligent.pdf").string();
  std::string result;
  const std::string printed =
      captured([&] { result = model_ensemble::generate_intelligent_pdf(workspace(), path, console_); });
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
  model_ensemble::IntelligentPDFWriter writer(workspace(), console_);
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
  const std::string printed =
      captured([&] { model_ensemble::generate_intelligent_pdf(workspace(), intelligent, console_); });
  EXPECT_TRUE(has(printed, "Model call failed (mistral: exit code 1); using template text")) << printed;
  EXPECT_TRUE(has(flat(test::pdf_text(intelligent)), "Finding number 11 about Tidal Range & <silt> (confidence 0.97)"));
  const std::string guided = out("failed-refiner.pdf").string();
  const std::string refined = captured([&] { guided_pdf::generate_research_pdf(workspace(), guided, console_); });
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
  const std::string printed =
      captured([&] { result = model_ensemble::generate_intelligent_pdf(workspace(), path, console_); });
  EXPECT_EQ(result, path);
  EXPECT_TRUE(has(printed, "Error: a finding's confidence is string, not a number\nGenerating research PDF for "))
      << printed;
  const std::string text = flat(test::pdf_text(path));
  EXPECT_TRUE(has(text, "ABSTRACT")) << text;
  no_prompt(text);

  // Without its database there is no report: the error reaches the caller, and the guided report,
  // which could read no more, is not asked.
  server_->stop();
  const std::string down = out("down.pdf").string();
  const std::string warned = captured([&] {
    EXPECT_THROW(model_ensemble::generate_intelligent_pdf(workspace(), down, console_),
                 core::finding_queries::ResearchUnreadable);
  });
  EXPECT_FALSE(has(warned, "Generating research PDF for")) << warned;
  EXPECT_FALSE(has(warned, "PDF enhanced with")) << warned;
  EXPECT_FALSE(std::filesystem::exists(down));
}

}  // namespace
}  // namespace velmora::export_
