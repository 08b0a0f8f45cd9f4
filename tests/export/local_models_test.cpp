// The local text refiner and the model ensemble: which facility each one chooses (scripted fake
// `ollama` and llama.cpp programs, a loopback model hub), what a failed model call gives, and the
// template rewrites, which must keep every fact.
#include <gtest/gtest.h>

#include <utility>
#include <filesystem>

#include "platform/cli.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "support/env_guard.h"
#include "support/fake_programs.h"
#include "support/http_fake.h"
#include "support/temp_home.h"
#include "velmora/export/guided_pdf.h"
#include "velmora/export/model_ensemble.h"

namespace velmora::export_ {
namespace {

namespace fs = std::filesystem;
using guided_pdf::SmartLLM;
using model_ensemble::ModelEnsembleSystem;

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

const char* const kPhiHubPath = "/microsoft/Phi-3-mini-4k-instruct-gguf/resolve/main/Phi-3-mini-4k-instruct-q4.gguf";
const char* const kFakeModel = "GGUF\x03 a tiny stand-in model";

// A temporary HOME and a PATH of the fake programs and the system's tools only, so no real
// runtime is ever reached.
class LocalModels : public ::testing::Test {
 public:
  void SetUp() override {
    env_.set("PATH", fakes_.bin_dir().string() + ":/usr/bin:/bin");
    env_.unset("VELMORA_LLAMA_CLI");
    env_.unset("VELMORA_MODEL_PINS");
    env_.set("VELMORA_MODEL_HUB_URL", hub_.base_url());
  }

  // `ollama list` prints listing; `ollama pull` exits with pull_exit; `ollama run` runs run_body.
  void ollama(const std::string& listing, int pull_exit = 1, const std::string& run_body = "exit 1") {
    fakes_.add_script("ollama",
                      "case \"$1\" in\n"
                      "  list) printf '%s\\n' '" +
                          listing +
                          "' ;;\n"
                          "  pull) exit " +
                          std::to_string(pull_exit) +
                          " ;;\n"
                          "  run) " +
                          run_body +
                          " ;;\n"
                          "esac");
  }
  // A llama.cpp program whose completion is answer.
  void llama(const std::string& answer) { fakes_.add("llama-cli", answer); }
  fs::path model_file(const std::string& name) const { return home_.path() / ".velmora/models" / name; }
  void place_model(const std::string& name, const std::string& bytes = kFakeModel) const {
    platform::fs::ensure_dir(model_file(name).parent_path());
    platform::fs::write_file_atomic(model_file(name), bytes);
  }
  void pin(const std::string& name, const std::string& bytes) {
    const fs::path pins = home_.path() / "pins.json";
    platform::fs::write_file_atomic(
        pins, Json{{name, {{"size", bytes.size()}, {"sha256", platform::digest::sha256_hex(bytes)}}}}.dump());
    env_.set("VELMORA_MODEL_PINS", pins.string());
  }

  // What step printed on the console the fixture hands the reports.
  std::string captured(const std::function<void()>& step) {
    printed_.out.clear();
    step();
    return std::exchange(printed_.out, std::string());
  }

  test::TempHome home_;
  test::FakePrograms fakes_;
  platform::cli::Outcome printed_;
  platform::cli::OutcomeConsole console_{printed_};
  test::EnvGuard env_;
  test::HttpFake hub_;
};

TEST_F(LocalModels, RefinerModeChoice) {
  struct Case {
    const char* name;
    std::function<void(LocalModels&)> setup;
    const char* mode;
    bool pulled;
  };
  const Case cases[] = {
      {"listed mistral counts", [](LocalModels& t) { t.ollama("mistral:latest"); }, "ollama", false},
      {"phi3 counts as phi", [](LocalModels& t) { t.ollama("phi3:mini"); }, "ollama", false},
      {"pulled", [](LocalModels& t) { t.ollama("NAME ID", 0); }, "ollama", true},
      {"pull fails", [](LocalModels& t) { t.ollama("NAME ID", 1); }, "templates", true},
      {"listing fails", [](LocalModels& t) { t.fakes_.add("ollama", "", 1); }, "templates", false},
      {"no ollama", [](LocalModels&) {}, "templates", false},
      {"llama.cpp file present",
       [](LocalModels& t) {
         t.llama("x");
         t.place_model("phi-3-mini.gguf");
       },
       "llamacpp", false},
      {"llama.cpp file not a model",
       [](LocalModels& t) {
         t.llama("x");
         t.place_model("phi-3-mini.gguf", "<html>");
       },
       "templates", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(fakes_.bin_dir() / "ollama");
    fs::remove(fakes_.bin_dir() / "llama-cli");
    fs::remove_all(home_.path() / ".velmora/models");
    fakes_.clear_log("ollama");
    c.setup(*this);
    std::optional<SmartLLM> llm;
    const std::string printed = captured([&] { llm.emplace(console_); });
    EXPECT_EQ(llm->mode, c.mode);
    EXPECT_TRUE(has(printed, std::string("PDF Writer using: ") + c.mode + "\n")) << printed;
    EXPECT_EQ(has(printed, "Downloading Phi model (2.7GB)... This is one-time only."), c.pulled) << printed;
    EXPECT_EQ(has(fakes_.log("ollama"), "pull phi"), c.pulled);
    EXPECT_EQ(llm->model.has_value(), std::string(c.mode) == "llamacpp");
  }
}

TEST_F(LocalModels, RefinerListingTimeOutIsNotOllama) {
  fakes_.add_script("ollama", "exec sleep 10");
  const auto start = std::chrono::steady_clock::now();
  std::optional<SmartLLM> llm;
  const std::string printed = captured([&] { llm.emplace(console_); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_EQ(llm->mode, "templates");
  EXPECT_TRUE(has(printed, local_models::kLlamaInstallHint)) << printed;
}

TEST_F(LocalModels, RefinerAnswers) {
  // Ollama always refines with phi, whatever it listed; a failed or blank answer gives the text back.
  ollama("mistral:latest", 1, "printf '  polished text \\n'");
  SmartLLM llm(console_);
  EXPECT_EQ(llm.refine_text("raw text", "abstract"), "polished text");
  const auto calls = fakes_.calls("ollama");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(),
            (std::vector<std::string>{"run", "phi",
                                      "Rewrite this abstract text to be more professional and natural.\n"
                                      "Keep ALL facts, numbers, and scientific claims exactly the same.\n"
                                      "Only improve the writing style and flow.\n\nOriginal text: raw text\n\n"
                                      "Improved text:"}));
  for (const char* body : {"printf '   \\n'", "echo broken >&2; exit 3"}) {
    ollama("mistral:latest", 1, body);
    EXPECT_EQ(llm.refine_text("raw text", "abstract"), "raw text") << body;
  }

  // llama.cpp: the completion ends at the first stop sequence; its token limit is twice the words.
  llama("  Better words.<|end|><|user|>more");
  place_model("phi-3-mini.gguf");
  fs::remove(fakes_.bin_dir() / "ollama");
  SmartLLM local(console_);
  ASSERT_EQ(local.mode, "llamacpp");
  EXPECT_EQ(local.refine_text("three plain words", "conclusion"), "Better words.");
  const auto args = fakes_.calls("llama-cli").back();
  const auto at = [&](const std::string& flag) { return *(std::find(args.begin(), args.end(), flag) + 1); };
  EXPECT_EQ(at("-m"), model_file("phi-3-mini.gguf").string());
  EXPECT_EQ(at("-c"), "2048");
  EXPECT_EQ(at("-t"), "4");
  EXPECT_EQ(at("-n"), "6");
  EXPECT_EQ(at("-p"),
            "<|system|>You are a scientific editor improving text clarity.<|end|>\n"
            "<|user|>Rewrite this conclusion text professionally. Keep all facts unchanged:\n\n"
            "three plain words<|end|>\n<|assistant|>");
  fakes_.add("llama-cli", "", 1);
  EXPECT_EQ(local.refine_text("kept as it is", "abstract"), "kept as it is");
}

TEST_F(LocalModels, RefinerDownloadsOnlyAPinnedFile) {
  llama("x");
  const std::string bytes = std::string(kFakeModel) + std::string(4096, 'w');
  hub_.always("GET", kPhiHubPath, test::FakeReply{200, bytes, {{"Content-Type", "application/octet-stream"}}});

  // Unpinned, or pinned to other bytes: refused, and nothing is left that counts as present.
  for (const char* pinned : {"", "other bytes"}) {
    if (*pinned) pin("phi-3-mini.gguf", pinned);
    std::optional<SmartLLM> llm;
    const std::string printed = captured([&] { llm.emplace(console_); });
    EXPECT_EQ(llm->mode, "templates");
    EXPECT_TRUE(has(printed, "Downloading Phi-3 model (2GB)... This is one-time only.\nCould not download model: "))
        << printed;
    EXPECT_FALSE(fs::exists(model_file("phi-3-mini.gguf")));
    EXPECT_FALSE(fs::exists(model_file("phi-3-mini.gguf.part")));
  }
  EXPECT_EQ(hub_.requests("GET", kPhiHubPath).size(), 1u);  // the unpinned file was never fetched

  pin("phi-3-mini.gguf", bytes);
  SmartLLM llm(console_);
  EXPECT_EQ(llm.mode, "llamacpp");
  EXPECT_EQ(platform::fs::read_file(model_file("phi-3-mini.gguf")), bytes);
  SmartLLM again(console_);  // found, not fetched again
  EXPECT_EQ(hub_.requests("GET", kPhiHubPath).size(), 2u);
}

TEST(RefinerTemplates, KeepTheFacts) {
  const std::pair<const char*, const char*> cases[] = {
      {"The data shows growth. Results show decline. Thus it ends",
       "The evidence indicates growth. Furthermore, results show decline. Thus it ends"},
      {"A. B. C. D. E. F. G. H", "A. Furthermore, B. Additionally, C. Moreover, D. In addition, E. Notably, F. G. H"},
      {"A. However b. C", "A. However b. Additionally, C"},
      {"First. Second. ", "First. Furthermore, second. "},
      {"Cells i.e. neurons fire. They adapt", "Cells i.e., neurons fire. Furthermore, they adapt"},
      {"Many e.g. mice. Most rats", "Many e.g., mice. Furthermore, most rats"},
      {"The research found DNA damage. DNA repair fails. McGill data agree. Gene A drives B",
       "The investigation revealed DNA damage. Furthermore, DNA repair fails. Additionally, McGill data agree. "
       "Moreover, gene A drives B"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(SmartLLM::_refine_template(in, "research"), out) << in;
}

TEST_F(LocalModels, SynthesizeFindings) {
  SmartLLM llm(console_);  // templates
  EXPECT_EQ(llm.synthesize_findings(Json::array()), "No significant findings were identified in this research.");
  const Json findings = {{{"statement", "Gene A drives B"}, {"confidence", 0.9}},
                         {{"statement", "C inhibits D"}, {"confidence", 0.85}},
                         {{"statement", "E"}, {"confidence", 0.6}},
                         {{"statement", "Unused"}}};
  EXPECT_EQ(llm.synthesize_findings(findings),
            "The research yielded 2 high-confidence discoveries. Furthermore, gene A drives B. Additionally, C "
            "inhibits D. Moreover, several findings showed moderate confidence, including: E.");
  // After "Additionally, " and "including: " an ordinary word loses its capital; names keep theirs.
  const Json named = {{{"statement", "mRNA vaccines protect"}, {"confidence", 0.9}},
                      {{"statement", "Lipid nanoparticles carry mRNA"}, {"confidence", 0.85}},
                      {{"statement", "Spike proteins persist"}, {"confidence", 0.6}}};
  EXPECT_EQ(llm.synthesize_findings(named),
            "The research yielded 2 high-confidence discoveries. Furthermore, mRNA vaccines protect. Additionally, "
            "lipid nanoparticles carry mRNA. Moreover, several findings showed moderate confidence, including: spike "
            "proteins persist.");
  EXPECT_EQ(llm.synthesize_findings(Json::array({{{"statement", "Edge"}, {"confidence", 0.8}}})),
            "The research yielded 1 high-confidence discovery. Furthermore, edge.");
  EXPECT_EQ(llm.synthesize_findings(Json::array({{{"statement", "Low"}, {"confidence", 0.4}}})), "");
  EXPECT_THROW(llm.synthesize_findings(Json::array({{{"statement", "X"}, {"confidence", "high"}}})), std::exception);
}

TEST_F(LocalModels, SetupGuideWithoutAModel) {
  const std::string printed = captured([&] { guided_pdf::setup_llm_support(console_); });
  EXPECT_TRUE(has(printed, "Setting up PDF generation with AI enhancement...\n")) << printed;
  EXPECT_TRUE(has(printed,
                  "PDF Writer using: templates\n\nNo LLM detected. PDF will use smart templates.\n"
                  "For better results, you can install Ollama:\n  curl -fsSL "))
      << printed;
  EXPECT_TRUE(has(printed, "  ollama pull phi\n")) << printed;

  ollama("phi");
  std::string mode;
  captured([&] { velmora_export_guided_pdf_refiner_mode(console_, mode); });
  EXPECT_EQ(mode, "ollama");
}

TEST_F(LocalModels, EnsembleRoleChoice) {
  struct Case {
    const char* name;
    std::function<void(LocalModels&)> setup;
    const char* roles;
  };
  const Case cases[] = {
      {"nothing", [](LocalModels&) {}, "template"},
      {"mistral and phi, zephyr fails", [](LocalModels& t) { t.ollama("mistral:latest phi:latest"); },
       "analyst, writer, fallback"},
      {"only phi", [](LocalModels& t) { t.ollama("phi:latest"); }, "fallback"},
      {"every pull fails, no llama.cpp", [](LocalModels& t) { t.ollama("NAME"); }, "template"},
      {"every pull fails, llama.cpp files present",
       [](LocalModels& t) {
         t.ollama("NAME");
         t.llama("x");
         t.place_model("mistral-7b-q4.gguf");
         t.place_model("zephyr-7b-q4.gguf");
       },
       "analyst, writer"},
      {"llama.cpp, one file broken",
       [](LocalModels& t) {
         t.llama("x");
         t.place_model("mistral-7b-q4.gguf", "junk");
         t.place_model("zephyr-7b-q4.gguf");
       },
       "writer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(fakes_.bin_dir() / "ollama");
    fs::remove(fakes_.bin_dir() / "llama-cli");
    fs::remove_all(home_.path() / ".velmora/models");
    c.setup(*this);
    std::optional<ModelEnsembleSystem> ensemble;
    const std::string printed = captured([&] { ensemble.emplace(console_); });
    EXPECT_TRUE(has(printed, std::string("LLM System initialized with: ") + c.roles + "\n")) << printed;
  }
}

TEST_F(LocalModels, EnsembleLoadsAndDownloadsGgufFiles) {
  llama("  The analyst speaks of 0 findings, 0 of them strong.\n\n\nUser: more");
  place_model("mistral-7b-q4.gguf");
  const std::string bytes = std::string(kFakeModel) + "zephyr";
  hub_.always("GET", "/TheBloke/zephyr-7B-beta-GGUF/resolve/main/zephyr-7b-beta.Q4_K_M.gguf",
              test::FakeReply{200, bytes, {}});
  pin("zephyr-7b-q4.gguf", bytes);
  std::optional<ModelEnsembleSystem> ensemble;
  const std::string printed = captured([&] { ensemble.emplace(console_); });
  EXPECT_TRUE(has(printed,
                  "Loaded mistral for analyst\nDownloading model to zephyr-7b-q4.gguf...\n"
                  "Loaded zephyr for writer\nLLM System initialized with: analyst, writer\n"))
      << printed;
  EXPECT_EQ(ensemble->analyze_data(Json::object(), "executive_summary"),
            "The analyst speaks of 0 findings, 0 of them strong.");
  const auto args = fakes_.calls("llama-cli").back();
  EXPECT_EQ(*(std::find(args.begin(), args.end(), "-n") + 1), "500");
  EXPECT_EQ(*(std::find(args.begin(), args.end(), "-ngl") + 1), "0");
}

TEST_F(LocalModels, EnsembleNeverAnswersWithItsPrompt) {
  const Json data = {{"main_question", "Why tides?"}, {"statistics", {{"total_findings", 4}, {"high_confidence", 1}}}};
  ollama("mistral zephyr phi", 1, "echo 'model crashed' >&2; exit 2");
  ModelEnsembleSystem ensemble(console_);
  std::string summary, section;
  const std::string printed = captured([&] {
    summary = ensemble.analyze_data(data, "executive_summary");
    section = ensemble.write_section("The research was long. It ended. Done", "findings");
  });
  EXPECT_EQ(summary,
            "This investigation into Why tides? yielded 4 findings, with 1 achieving high confidence. "
            "The research demonstrates significant progress in understanding the domain.");
  EXPECT_EQ(section, "This investigation was long. Furthermore, it ended. Done");
  EXPECT_TRUE(has(printed, "Model call failed (mistral: exit code 2); using template text")) << printed;
  EXPECT_TRUE(has(printed, "Model call failed (zephyr: exit code 2); using template text")) << printed;

  ollama("mistral zephyr phi", 1, "printf 'Polished.\\n'");
  EXPECT_EQ(ensemble.write_section("x", "conclusion"), "Polished.");
  EXPECT_EQ(
      fakes_.calls("ollama").back(),
      (std::vector<std::string>{"run", "zephyr", ModelEnsembleSystem::_create_writing_prompt("x", "conclusion")}));

  fs::remove(fakes_.bin_dir() / "ollama");
  const std::string gone = captured([&] { EXPECT_EQ(ensemble.write_section("One. Two", "findings"), "One. Two"); });
  EXPECT_TRUE(has(gone, "Model call failed (zephyr: program not found); using template text")) << gone;

  // Only the fallback role: nothing analyses, and sections stay as they are.
  ollama("phi");
  ModelEnsembleSystem phi_only(console_);
  EXPECT_EQ(phi_only.analyze_data(data, "executive_summary"), "");
  EXPECT_EQ(phi_only.write_section("As it is.", "findings"), "As it is.");
}

// An answer is taken only when it keeps the numbers and names of the text it rewrites: the
// refiner then falls back to its template rewrite, the ensemble to its template text, and neither
// counts the model as having answered.
TEST_F(LocalModels, AnswersThatLoseFactsAreNotTaken) {
  const std::string text = "Fasting lowered HbA1c by 12% in 2020. AAV9 carried the mRNA";
  ollama("mistral zephyr phi", 1, "echo 'Fasting helped glucose a lot.'");
  SmartLLM llm(console_);
  EXPECT_EQ(llm.refine_text(text, "abstract"), SmartLLM::_refine_template(text, "abstract"));
  EXPECT_EQ(llm.model_answers, 0);
  ollama("mistral zephyr phi", 1, "echo 'Fasting lowered HbA1c by 12% in 2020, and AAV9 carried the mRNA.'");
  EXPECT_EQ(llm.refine_text(text, "abstract"), "Fasting lowered HbA1c by 12% in 2020, and AAV9 carried the mRNA.");
  EXPECT_EQ(llm.model_answers, 1);

  ollama("mistral zephyr phi", 1, "echo 'Fasting helped glucose a lot.'");
  ModelEnsembleSystem ensemble(console_);
  std::string section;
  const std::string printed = captured([&] { section = ensemble.write_section(text, "findings"); });
  EXPECT_EQ(section, ModelEnsembleSystem::_template_writing(text, "findings"));
  EXPECT_TRUE(
      has(printed, "Model answer refused (zephyr: its answer lost 12%, 2020, AAV9, HbA1c, mRNA); using template text"))
      << printed;
  const Json data = {{"main_question", "Does IgG rise?"},
                     {"findings", Json::array({{{"description", "IgG rose 3-fold"}, {"confidence", 0.9}}})},
                     {"statistics", {{"total_findings", 7}, {"high_confidence", 2}}}};
  captured([&] {
    EXPECT_EQ(ensemble.analyze_data(data, "executive_summary"),
              ModelEnsembleSystem::_template_analysis(data, "executive_summary"));
  });
  EXPECT_TRUE(ensemble.answered_by.empty());
  ollama("mistral zephyr phi", 1, "echo 'Of 7 findings 2 were strong: Does IgG rise? IgG rose 3-fold.'");
  EXPECT_EQ(ensemble.analyze_data(data, "executive_summary"),
            "Of 7 findings 2 were strong: Does IgG rise? IgG rose 3-fold.");
  EXPECT_EQ(ensemble.answered_by, std::vector<std::string>{"mistral"});
}

// One gate judges every road a rewrite takes (the refiner of the guided and refined reports, the
// writer of the intelligent report, each through Ollama and through llama.cpp): the answer states
// the numbers of the text, with their units and in their order, and keeps its names, while an
// ordinary word that opened a sentence may go. A refusal says what was lost or added.
TEST_F(LocalModels, RewritesAreJudgedByTheirFacts) {
  const std::string text = "This cohort lost 0.5% of weight: 12 of 14 mice improved. The effect held in Bristol.";
  struct Case {
    const char* name;
    std::string answer;
    std::string fault;  // empty: the answer is taken
  };
  const Case cases[] = {
      {"reworded", "In this cohort 0.5% of weight was lost, and 12 of 14 mice improved; the effect held in Bristol.",
       ""},
      {"numbers added", text + " In addition, 99% of 1000 treated patients were cured.", "its answer added 99%, 1000"},
      {"numbers swapped", "This cohort lost 0.5% of weight: 14 of 12 mice improved. The effect held in Bristol.",
       "its answer put the numbers in another order (0.5%, 12, 14 became 0.5%, 14, 12)"},
      {"unit stripped", "This cohort lost 0.5 units of weight: 12 of 14 mice improved. The effect held in Bristol.",
       "its answer lost 0.5%; added 0.5"},
      {"name lost", "This cohort lost 0.5% of weight: 12 of 14 mice improved. The effect held there.",
       "its answer lost Bristol"},
  };
  struct Road {
    const char* name;
    const char* model;
    std::function<void(LocalModels&, const std::string&)> answering;
    std::function<std::string()> rewrite;
  };
  auto ollama_answering = [](LocalModels& t, const std::string& answer) {
    t.ollama("mistral zephyr phi", 1, "printf '%s\\n' '" + answer + "'");
  };
  auto llama_answering = [](LocalModels& t, const std::string& answer) {
    fs::remove(t.fakes_.bin_dir() / "ollama");
    t.llama(answer);
    t.place_model("phi-3-mini.gguf");
    t.place_model("mistral-7b-q4.gguf");
    t.place_model("zephyr-7b-q4.gguf");
  };
  const Road roads[] = {
      {"refiner through Ollama", "phi", ollama_answering,
       [&] { return SmartLLM(console_).refine_text(text, "findings"); }},
      {"refiner through llama.cpp", "phi-3-mini.gguf", llama_answering,
       [&] { return SmartLLM(console_).refine_text(text, "findings"); }},
      {"writer through Ollama", "zephyr", ollama_answering,
       [&] { return ModelEnsembleSystem(console_).write_section(text, "findings"); }},
      {"writer through llama.cpp", "zephyr-7b-q4.gguf", llama_answering,
       [&] { return ModelEnsembleSystem(console_).write_section(text, "findings"); }},
  };
  for (const auto& road : roads)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(road.name) + ": " + c.name);
      road.answering(*this, c.answer);
      std::string rewritten;
      const std::string printed = captured([&] { rewritten = road.rewrite(); });
      EXPECT_EQ(rewritten == c.answer, c.fault.empty()) << rewritten;
      EXPECT_EQ(has(printed, "Model answer refused"), !c.fault.empty()) << printed;
      if (!c.fault.empty()) {
        EXPECT_TRUE(has(printed,
                        std::string("Model answer refused (") + road.model + ": " + c.fault + "); using template text"))
            << printed;
      }
    }
}

TEST(EnsemblePrompts, AnalysisAndWriting) {
  Json findings = Json::array();
  for (int i = 0; i < 7; ++i) findings.push_back({{"description", "F" + std::to_string(i)}, {"confidence", 0.85}});
  findings[1] = {{"confidence", 1}};
  const std::string synthesis =
      ModelEnsembleSystem::_create_analysis_prompt({{"findings", findings}}, "synthesize_findings");
  EXPECT_EQ(synthesis,
            "Synthesize these research findings into a coherent narrative:\n- F0 (confidence: 0.85)\n-  (confidence: "
            "1.00)\n- F2 (confidence: 0.85)\n- F3 (confidence: 0.85)\n- F4 (confidence: 0.85)\n\n"
            "Create a paragraph that connects these findings logically, using transitions like 'furthermore', "
            "'additionally', 'moreover'.\nDo not list them separately. Write as flowing prose.\n\nNarrative:");
  EXPECT_TRUE(has(ModelEnsembleSystem::_create_analysis_prompt(Json::object(), "synthesize_findings"),
                  "narrative:\n\n\nCreate"));
  EXPECT_EQ(ModelEnsembleSystem::_create_analysis_prompt({{"findings", Json::array()}}, "executive_summary"),
            "Analyze this research data and create an executive summary:\nTotal findings: 0\nHigh confidence: 0\n"
            "Main question: Unknown\nTop finding: None\n\nWrite a 3-sentence executive summary that:\n"
            "1. States what was investigated\n2. Quantifies the key results\n3. Highlights the primary discovery\n\n"
            "Executive Summary:");
  EXPECT_EQ(ModelEnsembleSystem::_create_analysis_prompt(Json::object(), "other"), "");
  EXPECT_THROW(
      ModelEnsembleSystem::_create_analysis_prompt(
          {{"findings", Json::array({{{"description", "x"}, {"confidence", "high"}}})}}, "synthesize_findings"),
      std::exception);
  EXPECT_TRUE(has(ModelEnsembleSystem::_create_writing_prompt("c", "appendix"), "\nStyle: professional academic\n"));
  EXPECT_EQ(ModelEnsembleSystem::_template_analysis(Json::object(), "other task"), "");

  const std::pair<const char*, const char*> writing[] = {
      {"Results show growth. The research was long. It ended.",
       "Analysis reveals growth. Furthermore, this investigation was long. It ended."},
      {"One. Two", "One. Two"},
      {"A. DNA binds. C", "A. Furthermore, DNA binds. C"},
      {"", ""},
  };
  for (const auto& [in, out] : writing) EXPECT_EQ(ModelEnsembleSystem::_template_writing(in, "findings"), out) << in;
}

}  // namespace
}  // namespace velmora::export_
