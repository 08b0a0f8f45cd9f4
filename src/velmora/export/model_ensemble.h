// The model ensemble and the intelligent research report. The ensemble gives an analyst and a
// writer role to local models (Ollama's mistral and zephyr, or the same models as GGUF files
// through llama.cpp), with fixed templates when no model can be set up; the report has the
// analyst summarise the research data and the writer polish each section.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/pdf/pdf.h"
#include "velmora/export/local_models.h"
#include "velmora/export/report_entry.h"

namespace velmora::export_::model_ensemble {

// The model serving a role: an Ollama model name, a loaded GGUF model, or none (templates).
struct RoleModel {
  std::string backend;  // "ollama", "llamacpp" or "template"
  std::string ollama_model;
  std::optional<local_models::LlamaModel> llama;
};
using RoleTable = std::vector<std::pair<std::string, RoleModel>>;

class ModelEnsembleSystem {
 public:
  // Sets up the roles (may pull models or download model files) and prints
  // "LLM System initialized with: <roles>" on console, where its later notices go too.
  explicit ModelEnsembleSystem(platform::cli::Console& console);

  std::string analyze_data(const Json& data, const std::string& task);
  std::string write_section(const std::string& content, const std::string& style);

  RoleTable _setup_models();
  bool _check_ollama();
  bool _ensure_ollama_model(const std::string& model_name);
  bool _check_llamacpp();
  RoleTable _setup_llamacpp_models();
  bool _download_model(const std::string& url, const std::filesystem::path& path);
  // The role's answer, or none when its model call failed or the answer lost a fact of `facts`
  // (text_integrity::keeps_facts); the caller then uses the templates.
  std::optional<std::string> _call_model(const std::string& role, const std::string& prompt, const std::string& facts);
  std::optional<std::string> _call_ollama(const std::string& model_name, const std::string& prompt);
  std::optional<std::string> _call_llamacpp(const local_models::LlamaModel& model, const std::string& prompt);
  static std::string _create_analysis_prompt(const Json& data, const std::string& task);
  static std::string _create_writing_prompt(const std::string& content, const std::string& style);
  static std::string _template_analysis(const Json& data, const std::string& task);
  static std::string _template_writing(const std::string& content, const std::string& style);
  // The facts of the research data that the analyst's answer to task must keep.
  static std::string analysis_facts(const Json& data, const std::string& task);
  // The template answer of task "synthesize_findings": a paragraph of the first five findings.
  static std::string template_findings(const Json& data);

  // Notes a model whose answer was taken (each once, in the order they first answered).
  void answered(const std::string& model);

  const RoleModel* role(const std::string& name) const;

  RoleTable models;
  // The models whose answers were used, for the report's closing line.
  std::vector<std::string> answered_by;
  // How long one `ollama run` may take, and the models that ran out of time: they are not asked
  // again by this ensemble (one report's).
  std::chrono::seconds run_timeout{60};
  std::set<std::string> timed_out;

 private:
  platform::cli::Console* console_;
};

class IntelligentPDFWriter {
 public:
  // The ensemble's notices go to console.
  IntelligentPDFWriter(const core::Workspace& workspace, platform::cli::Console& console);

  static Json _gather_research_data(const core::Workspace& workspace);
  static platform::pdf::StyleSheet _create_styles();
  std::string generate_pdf(const std::string& output_path);

  std::string workspace_name;
  ModelEnsembleSystem llm_system;
  Json data;
  platform::pdf::StyleSheet styles;
};

// Writes the intelligent report, or on any error of its own prints "Error: <error>" and returns
// what the guided report writes to the same path; its lines go to console. Research that cannot be read
// (finding_queries::ResearchUnreadable) reaches the caller: no report is written then.
std::string generate_intelligent_pdf(const core::Workspace& workspace, const std::string& output_path,
                                     platform::cli::Console& console);

}  // namespace velmora::export_::model_ensemble

extern "C" velmora::export_::ReportEntry velmora_export_model_ensemble_generate;
