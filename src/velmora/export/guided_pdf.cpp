#include "velmora/export/guided_pdf.h"

#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>
#include <stdexcept>

#include "platform/fs.h"
#include "platform/pdf/pdf.h"
#include "platform/text.h"
#include "velmora/core/finding_queries.h"
#include "velmora/export/report_text.h"
#include "velmora/export/template_text.h"
#include "velmora/export/text_integrity.h"
#include "platform/neo4j/value_json.h"

namespace velmora::export_::guided_pdf {

namespace fs = std::filesystem;
namespace pdf = platform::pdf;
namespace text = platform::text;
using core::finding_queries::text_form;
using std::chrono::seconds;

namespace {

const char* const kPhiPath = "/microsoft/Phi-3-mini-4k-instruct-gguf/resolve/main/Phi-3-mini-4k-instruct-q4.gguf";
const char* const kBreak = "\n        ";

// terminal: the report's progress line, on the process's standard output until the report entry is handed a console
void say(const std::string& line) { std::cout << line << std::endl; }

std::string os_name() {
  struct utsname u {};
  return ::uname(&u) == 0 ? std::string(u.sysname) : std::string();
}

std::size_t word_count(const std::string& t) {
  std::size_t words = 0;
  bool in_word = false;
  for (unsigned char c : t) {
    const bool blank = std::isspace(c) != 0;
    if (!blank && !in_word) ++words;
    in_word = !blank;
  }
  return words;
}

// A confidence compared with a threshold; a value that is not a number cannot be.
bool at_least(const Json& finding, double threshold) {
  auto it = finding.find("confidence");
  if (it == finding.end() || it->is_null()) return 0 >= threshold;
  if (!it->is_number())
    throw std::invalid_argument("a finding's confidence is " + std::string(it->type_name()) + ", not a number");
  return it->get<double>() >= threshold;
}

long long count_of(const Json& stats, const char* key) {
  auto it = stats.find(key);
  return it != stats.end() && it->is_number() ? it->get<long long>() : 0;
}

}  // namespace

// ---- the text refiner -----------------------------------------------------------------------

SmartLLM::SmartLLM() {
  mode = _detect_mode();
  say("PDF Writer using: " + mode);
}

std::string SmartLLM::_detect_mode() {
  if (_check_ollama()) return "ollama";
  if (_check_llamacpp()) return "llamacpp";
  return "templates";
}

bool SmartLLM::_check_ollama() {
  const auto listed = local_models::ollama({"list"}, seconds(2));
  if (!listed.ok()) return false;
  if (listed.out.find("mistral") != std::string::npos || listed.out.find("phi") != std::string::npos) return true;
  say("Downloading Phi model (2.7GB)... This is one-time only.");
  return local_models::ollama({"pull", "phi"}, seconds(300)).ok();
}

bool SmartLLM::_check_llamacpp() {
  const auto program = local_models::llama_program();
  if (!program) {
    say(local_models::kLlamaInstallHint);
    return false;
  }
  try {
    const fs::path path = local_models::models_dir() / "phi-3-mini.gguf";
    if (!fs::exists(path) && !_download_phi_model(path)) return false;
    model = local_models::LlamaModel::open(*program, path, 2048, 4, 0);
    return true;
  } catch (const std::exception&) {
    model.reset();
    return false;
  }
}

// The Windows download through PowerShell is left out: this system runs on Linux and macOS.
bool SmartLLM::_download_phi_model(const fs::path& model_path) {
  try {
    fs::create_directories(model_path.parent_path());
    say("Downloading Phi-3 model (2GB)... This is one-time only.");
    local_models::download_model(local_models::hub_url() + kPhiPath, model_path);
    return fs::exists(model_path);
  } catch (const std::exception& e) {
    say(std::string("Could not download model: ") + e.what());
    return false;
  }
}

std::string SmartLLM::refine_text(const std::string& t, const std::string& purpose) {
  if (mode == "ollama") return _refine_ollama(t, purpose);
  if (mode == "llamacpp") return _refine_llamacpp(t, purpose);
  return _refine_template(t, purpose);
}

std::string SmartLLM::taken(const std::string& t, const std::string& purpose, std::string answer) {
  if (const auto fault = text_integrity::rewrite_fault(t, answer)) {
    say(text_integrity::refusal_line(model ? model->model_path().filename().string() : std::string("phi"), *fault));
    return _refine_template(t, purpose);
  }
  ++model_answers;
  return answer;
}

std::string SmartLLM::_refine_ollama(const std::string& t, const std::string& purpose) {
  // A model that ran out of time once would only do so again: the report goes on without it.
  if (ollama_timed_out) return t;
  const std::string prompt = "Rewrite this " + purpose + " text to be more professional and natural.\n" +
                             "Keep ALL facts, numbers, and scientific claims exactly the same.\n" +
                             "Only improve the writing style and flow.\n\n" + "Original text: " + t + "\n\n" +
                             "Improved text:";
  try {
    const auto r = local_models::ollama({"run", "phi", prompt}, run_timeout);
    if (r.outcome == local_models::Outcome::timed_out) ollama_timed_out = true;
    std::string answer = text::strip(r.out);
    if (r.ok() && !answer.empty()) return taken(t, purpose, std::move(answer));
  } catch (const std::exception&) {
  }
  return t;
}

std::string SmartLLM::_refine_llamacpp(const std::string& t, const std::string& purpose) {
  if (!model) return t;
  const int limit = static_cast<int>(2 * word_count(t));
  if (limit == 0) return t;  // nothing to rewrite
  const std::string prompt =
      "<|system|>You are a scientific editor improving text clarity.<|end|>\n"
      "<|user|>Rewrite this " +
      purpose + " text professionally. Keep all facts unchanged:\n\n" + t + "<|end|>\n<|assistant|>";
  try {
    std::string answer = model->complete(prompt, {limit, 0.3, {"<|end|>", "<|user|>"}});
    if (answer.empty()) return t;
    return taken(t, purpose, std::move(answer));
  } catch (const std::exception&) {
    return t;
  }
}

// Transition words start the second to sixth sentence. Only the first letter of an ordinary
// sentence start becomes small (acronyms and names keep their capitals), an empty piece gets no
// dangling transition, and "i.e." / "e.g." neither end a sentence nor open a parenthesis.
std::string SmartLLM::_refine_template(const std::string& t, const std::string&) {
  static const char* const kTransitions[] = {"", "Furthermore", "Additionally", "Moreover", "In addition", "Notably"};
  static const char* const kOwnOpenings[] = {"However",      "Therefore", "Thus",        "Furthermore",
                                             "Additionally", "Moreover",  "In addition", "Notably"};
  std::vector<std::string> pieces = template_text::split_sentences(t);
  for (std::size_t i = 1; i < pieces.size() && i < 6; ++i) {
    std::string& piece = pieces[i];
    if (text::strip(piece).empty()) continue;
    // A sentence that opens with a transition of its own gets no second one.
    if (std::any_of(std::begin(kOwnOpenings), std::end(kOwnOpenings),
                    [&](const char* opening) { return piece.rfind(opening, 0) == 0; }))
      continue;
    piece = std::string(kTransitions[i]) + ", " + template_text::lower_initial(piece);
  }
  std::string out = text::join(pieces, ". ");
  const std::pair<const char*, const char*> replacements[] = {{" i.e. ", " i.e., "},
                                                              {" e.g. ", " e.g., "},
                                                              {"The research found", "The investigation revealed"},
                                                              {"The data shows", "The evidence indicates"},
                                                              {"It was found that", "Analysis demonstrated that"},
                                                              {"Results show", "Findings indicate"}};
  for (const auto& [from, to] : replacements) out = text::replace_all(std::move(out), from, to);
  return out;
}

std::string SmartLLM::synthesize_findings(const Json& findings) {
  if (!findings.is_array() || findings.empty()) return kNoFindings;
  std::vector<const Json*> high, moderate;
  for (const auto& f : findings) {
    if (at_least(f, 0.8))
      high.push_back(&f);
    else if (at_least(f, 0.5))
      moderate.push_back(&f);
  }
  auto statement = [](const Json* f) { return text_form(f->at("statement")); };
  std::vector<std::string> parts;
  if (!high.empty()) {
    parts.push_back(
        "The research yielded " +
        counted(static_cast<long long>(high.size()), "high-confidence discovery", "high-confidence discoveries") +
        ". " + end_sentence(statement(high[0])));
    if (high.size() > 1)
      parts.push_back("Additionally, " + template_text::lower_initial(end_sentence(statement(high[1]))));
  }
  if (!moderate.empty())
    parts.push_back("Several findings showed moderate confidence, including: " +
                    template_text::lower_initial(end_sentence(statement(moderate[0]))));
  return refine_text(text::join(parts, " "), "findings synthesis");
}

void setup_llm_support() {
  say("Setting up PDF generation with AI enhancement...");
  SmartLLM llm;
  if (llm.mode != "templates") {
    say("✓ Ready! Using " + llm.mode + " for styled PDF generation");
    return;
  }
  say("\nNo LLM detected. PDF will use smart templates.");
  say("For better results, you can install Ollama:");
  const std::string os = os_name();
  if (os == "Darwin") {
    say("  brew install ollama");
    say("  ollama pull phi");
  } else if (os == "Linux") {
    say("  curl -fsSL https://ollama.com/install.sh | sh");
    say("  ollama pull phi");
  } else {
    say("  Download from: https://ollama.com/download");
    say("  Then run: ollama pull phi");
  }
}

// ---- the guided report ----------------------------------------------------------------------

ResearchPDFWriter::ResearchPDFWriter(const core::Workspace& workspace)
    : workspace_name(workspace.name()), data(_gather_research_data(core::finding_queries::read_research(workspace))) {}

ResearchPDFWriter::ResearchPDFWriter(std::string name, core::finding_queries::GraphConnection& graph)
    : workspace_name(std::move(name)), data(_gather_research_data(core::finding_queries::read_research(graph))) {}

Json ResearchPDFWriter::_gather_research_data(const core::finding_queries::Research& research) {
  Json record = {{"main_question", "the research question"},
                 {"discoveries", Json::array()},
                 {"branches", Json::object()},
                 {"statistics", Json::object()}};
  if (!core::finding_queries::is_empty(research.main_question)) record["main_question"] = research.main_question;
  record["discoveries"] = research.discoveries;
  record["branches"] = research.branches;
  long long high = 0;
  for (const auto& d : record["discoveries"])
    if (at_least(d, 0.8)) ++high;
  record["statistics"] = Json{{"evidence_count", research.evidence_count},
                              {"total_discoveries", record["discoveries"].size()},
                              {"high_confidence", high}};
  return record;
}

std::string ResearchPDFWriter::generate_abstract() {
  const Json& stats = data["statistics"];
  const Json& discoveries = data["discoveries"];
  std::string s = "This research investigated " + end_sentence(text_form(data["main_question"])) + " " + kBreak +
                  "The study produced " + counted(count_of(stats, "total_discoveries"), "discovery", "discoveries") +
                  " through systematic analysis, " + kBreak + "with " +
                  std::to_string(count_of(stats, "high_confidence")) + " achieving high confidence levels.";
  if (!discoveries.empty())
    s += " The primary finding indicates that " +
         template_text::lower_initial(end_sentence(text_form(discoveries[0].at("statement"))));
  s += " The investigation analyzed " +
       counted(count_of(stats, "evidence_count"), "piece of evidence", "pieces of evidence");
  const auto branches = static_cast<long long>(data["branches"].size());
  s += branches == 0 ? "." : " across " + counted(branches, "research branch", "research branches") + ".";
  return llm.refine_text(s, "abstract");
}

std::string ResearchPDFWriter::generate_introduction() {
  std::string s =
      "This document presents findings from an automated research investigation into " +
      end_sentence(text_form(data["main_question"])) + " " + kBreak +
      "The research employed systematic knowledge discovery techniques to explore this question through evidence analysis " +
      kBreak + "and hypothesis testing.";
  const Json& branches = data["branches"];
  if (!branches.empty()) {
    std::vector<std::string> questions;
    for (auto it = branches.begin(); it != branches.end() && questions.size() < 2; ++it)
      questions.push_back(text_form(get_or(*it, "question", "")));
    s += " The investigation explored multiple dimensions including: " + end_sentence(text::join(questions, ", "));
  }
  return llm.refine_text(s, "introduction");
}

std::vector<std::pair<std::string, std::string>> ResearchPDFWriter::generate_findings() {
  // Whole groups: a narrative names the first members of its group only, but states its size.
  Json high = Json::array(), moderate = Json::array();
  for (const auto& d : data["discoveries"]) {
    if (at_least(d, 0.8))
      high.push_back(d);
    else if (at_least(d, 0.5))
      moderate.push_back(d);
  }
  std::vector<std::pair<std::string, std::string>> sections;
  if (!high.empty()) sections.emplace_back("High-Confidence Findings", llm.synthesize_findings(high));
  if (!moderate.empty()) sections.emplace_back("Moderate-Confidence Findings", llm.synthesize_findings(moderate));
  return sections;
}

std::string ResearchPDFWriter::generate_conclusion() {
  const Json& stats = data["statistics"];
  const Json& discoveries = data["discoveries"];
  std::string s = "This research successfully investigated " + text_form(data["main_question"]) + " " + kBreak +
                  "through systematic analysis. The investigation yielded " +
                  counted(count_of(stats, "total_discoveries"), "discovery", "discoveries") + ", " + kBreak + "with " +
                  std::to_string(count_of(stats, "high_confidence")) + " achieving high confidence levels.";
  if (!discoveries.empty())
    s += " The primary finding that " +
         template_text::lower_initial(without_full_stop(text_form(discoveries[0].at("statement")))) +
         " provides important insights into the research domain.";
  s += " Further research may reveal additional dimensions of this topic.";
  return llm.refine_text(s, "conclusion");
}

std::string ResearchPDFWriter::generate_pdf(const std::string& output_path) {
  pdf::DocTemplate doc(output_path, pdf::DocSettings{pdf::LETTER, 0.75 * pdf::inch, 0.75 * pdf::inch, 1.0 * pdf::inch,
                                                     1.0 * pdf::inch, workspace_name});
  pdf::StyleSheet styles = pdf::sample_style_sheet();
  auto title = styles.derive("CustomTitle", "Title");
  title.font_size = 24;
  title.leading = 29;
  title.alignment = pdf::Align::center;
  title.space_after = 30;
  styles.add(title);
  auto body = styles.derive("JustifiedBody", "Normal");
  body.font_size = 11;
  body.leading = 14;
  body.alignment = pdf::Align::justify;
  body.space_before = 6;
  body.space_after = 6;
  styles.add(body);

  pdf::Story story;
  // Graph, workspace and model texts go in as plain text, never as mark-up.
  auto para = [&](const std::string& t, const char* style) {
    story.push_back(pdf::Paragraph::plain(t, styles[style]));
  };
  auto spacer = [&](double h) { story.push_back(std::make_unique<pdf::Spacer>(1, h)); };

  para(title_case(text::replace_all(workspace_name, "_", " ")) + " Research Report", "CustomTitle");
  spacer(20);
  char date[64];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
  std::snprintf(date, sizeof date, "%s %02d, %04d", kMonths[local.tm_mon], local.tm_mday, local.tm_year + 1900);
  para(std::string("Generated: ") + date, "Normal");
  spacer(30);
  para("ABSTRACT", "Heading1");
  para(generate_abstract(), "JustifiedBody");
  story.push_back(std::make_unique<pdf::PageBreak>());
  para("1. INTRODUCTION", "Heading1");
  para(generate_introduction(), "JustifiedBody");
  para("2. FINDINGS", "Heading1");
  const auto sections = generate_findings();
  if (sections.empty()) para(kNoFindings, "JustifiedBody");
  for (const auto& [heading, narrative] : sections) {
    para(heading, "Heading2");
    para(narrative, "JustifiedBody");
    spacer(12);
  }
  para("3. CONCLUSIONS", "Heading1");
  para(generate_conclusion(), "JustifiedBody");
  doc.build(std::move(story));
  return output_path;
}

namespace {

// Prints the progress lines around the report of the writer that make_writer gives.
template <class MakeWriter>
std::string written_report(const std::string& workspace_name, const std::string& output_path, MakeWriter make_writer) {
  say("Generating research PDF for " + workspace_name + "...");
  ResearchPDFWriter writer = make_writer();
  std::string path = writer.generate_pdf(output_path);
  say("✓ PDF generated successfully: " + path);
  // Only when the model's text is in the report: a refiner whose every call failed wrote none.
  if (writer.llm.model_answers > 0) say("PDF enhanced with: " + writer.llm.mode);
  return path;
}

}  // namespace

// Research that cannot be read fails the report (ResearchUnreadable): a report of nothing would
// read as a workspace without findings.
std::string generate_research_pdf(const core::Workspace& workspace, const std::string& output_path) {
  return written_report(workspace.name(), output_path, [&] { return ResearchPDFWriter(workspace); });
}

std::string generate_research_pdf(const std::string& workspace_name, core::finding_queries::GraphConnection& graph,
                                  const std::string& output_path) {
  return written_report(workspace_name, output_path, [&] { return ResearchPDFWriter(workspace_name, graph); });
}

namespace {

namespace neo4j = platform::neo4j;

// A workspace graph that holds only a main question and 42 pieces of evidence: every other
// query finds nothing, and nothing is connected to, opened or closed.
class MockDriver : public core::finding_queries::GraphConnection {
 public:
  class Session : public core::finding_queries::GraphSession {
   public:
    std::vector<neo4j::Record> run(std::string_view query, const neo4j::Map&) override {
      if (query.find("MainQuestion") != std::string_view::npos)
        return {row("text", "What causes Parkinson's disease?")};
      if (query.find("count(e)") != std::string_view::npos) return {row("count", 42)};
      return {};
    }
    void close() override {}

   private:
    static neo4j::Record row(const std::string& column, neo4j::Value value) {
      return neo4j::Record(std::make_shared<const std::vector<std::string>>(1, column), {std::move(value)});
    }
  };

  std::unique_ptr<core::finding_queries::GraphSession> session() override { return std::make_unique<Session>(); }
  void close() override {}
};

}  // namespace

void test_pdf_generation() {
  MockDriver canned;
  generate_research_pdf("test_workspace", canned, "test_output.pdf");
  say("Test PDF generated: test_output.pdf");
}

}  // namespace velmora::export_::guided_pdf

extern "C" void velmora_export_guided_pdf_generate(const velmora::core::Workspace& workspace,
                                                   const std::string& output_path, std::string& result) {
  result = velmora::export_::guided_pdf::generate_research_pdf(workspace, output_path);
}

extern "C" velmora::export_::TextRefiner* velmora_export_guided_pdf_create_smart_llm() {
  return new velmora::export_::guided_pdf::SmartLLM();
}

extern "C" void velmora_export_guided_pdf_refiner_mode(std::string& mode) {
  mode = velmora::export_::guided_pdf::SmartLLM().mode;
}
