// The local text refiner and the guided research report. The refiner picks, once, the best local
// facility (Ollama's phi, the Phi-3-mini GGUF file through llama.cpp, or rule-based templates) and
// rewrites report texts without touching their facts; the guided report fills fixed sentences
// with what the workspace graph holds and has the refiner polish every section.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "velmora/export/local_models.h"
#include "velmora/export/report_entry.h"

namespace velmora::core::finding_queries {
class GraphConnection;
struct Research;
}  // namespace velmora::core::finding_queries

namespace velmora::export_::guided_pdf {

class SmartLLM : public TextRefiner {
 public:
  // Runs mode detection (which may pull a model or download a model file) and prints
  // "PDF Writer using: <mode>" on console, where its later notices go too.
  explicit SmartLLM(platform::cli::Console& console);

  std::string refine_text(const std::string& text, const std::string& purpose = "research") override;
  // One refined paragraph about the high- and moderate-confidence findings ({statement, confidence}).
  std::string synthesize_findings(const Json& findings);

  std::string _detect_mode();
  bool _check_ollama();
  bool _check_llamacpp();
  bool _download_phi_model(const std::filesystem::path& model_path);
  std::string _refine_ollama(const std::string& text, const std::string& purpose);
  std::string _refine_llamacpp(const std::string& text, const std::string& purpose);
  static std::string _refine_template(const std::string& text, const std::string& purpose);

  std::optional<local_models::LlamaModel> model;
  std::string mode;
  // How many texts the model rewrote; a failed call leaves the text as it was and counts none, and
  // an answer that loses a fact of the text (text_integrity::keeps_facts) gives way to the
  // template rewrite and counts none either.
  int model_answers = 0;
  // How long one `ollama run` may take; after one that ran out of time this refiner asks Ollama
  // no more (a report owns one refiner).
  std::chrono::seconds run_timeout{30};
  bool ollama_timed_out = false;

 private:
  // The model's answer when it keeps the facts of t, else the template rewrite of t.
  std::string taken(const std::string& t, const std::string& purpose, std::string answer);

  platform::cli::Console* console_;
};

// The console set-up guide: the chosen mode and, without a model, how to install Ollama.
void setup_llm_support(platform::cli::Console& console);

class ResearchPDFWriter {
 public:
  // The refiner's notices go to console.
  ResearchPDFWriter(const core::Workspace& workspace, platform::cli::Console& console);
  // Over the graph given, as the report of a workspace of that name.
  ResearchPDFWriter(std::string workspace_name, core::finding_queries::GraphConnection& graph,
                    platform::cli::Console& console);

  static Json _gather_research_data(const core::finding_queries::Research& research);
  std::string generate_abstract();
  std::string generate_introduction();
  std::vector<std::pair<std::string, std::string>> generate_findings();
  std::string generate_conclusion();
  std::string generate_pdf(const std::string& output_path);

  std::string workspace_name;
  SmartLLM llm;
  Json data;
};

// Prints its progress lines on console, writes the report and returns output_path. Research that
// cannot be read (finding_queries::ResearchUnreadable) reaches the caller, and nothing is written.
std::string generate_research_pdf(const core::Workspace& workspace, const std::string& output_path,
                                  platform::cli::Console& console);
// The same over the graph given, as the report of a workspace of that name.
std::string generate_research_pdf(const std::string& workspace_name, core::finding_queries::GraphConnection& graph,
                                  const std::string& output_path, platform::cli::Console& console);

// Writes the report of a canned workspace ("test_workspace": a main question, 42 pieces of
// evidence, nothing else) to "test_output.pdf" in the working directory, with no database, and
// prints "Test PDF generated: test_output.pdf" on console. Nothing in the system calls it.
void test_pdf_generation(platform::cli::Console& console);

}  // namespace velmora::export_::guided_pdf

extern "C" velmora::export_::ReportEntry velmora_export_guided_pdf_generate;
extern "C" velmora::export_::CreateTextRefiner velmora_export_guided_pdf_create_smart_llm;
// For callers that only ask which facility the refiner would use: constructs one (with its
// detection and printed lines) and sets mode to "ollama", "llamacpp" or "templates".
extern "C" void velmora_export_guided_pdf_refiner_mode(velmora::platform::cli::Console& console, std::string& mode);
