/*
 * Turns a workspace's research into a PDF whose wording comes from locally run models where they
 * answer and from fixed sentences where they do not. ModelEnsembleSystem fills its role table on
 * construction and then serves two text calls, analyze_data and write_section.
 * IntelligentPDFWriter gathers the research into one JSON record, sends it through the analyst and
 * then the writer, and lays out the result. A model's answer is used only after text_integrity has
 * compared it with the facts it was given; otherwise templates word the same data. An error other
 * than unreadable research hands the whole job to the guided report.
 */
#include "velmora/export/model_ensemble.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "platform/module_loader.h"
#include "platform/text.h"
#include "velmora/core/finding_queries.h"
#include "velmora/export/report_text.h"
#include "velmora/export/template_text.h"
#include "velmora/export/text_integrity.h"
#include "platform/neo4j/value_json.h"

namespace velmora::export_::model_ensemble {

namespace fs = std::filesystem;
namespace pdf = platform::pdf;
namespace text = platform::text;
using core::finding_queries::text_form;
using std::chrono::seconds;

namespace {

// terminal: the report's progress line, on the process's standard output until the report entry is handed a console
void say(const std::string& line) { std::cout << line << std::endl; }

struct LlamaRow {
  const char* name;
  const char* file;
  const char* role;
  const char* repository;
  const char* path;
};
// file is the name on disk and path only the tail of the download URL, so the two may differ. A
// model already stored under file is loaded without a download.
const LlamaRow kLlamaRows[] = {
    {"mistral", "mistral-7b-q4.gguf", "analyst", "Mistral-7B-Instruct-v0.2-GGUF",
     "resolve/main/mistral-7b-instruct-v0.2.Q4_K_M.gguf"},
    {"zephyr", "zephyr-7b-q4.gguf", "writer", "zephyr-7B-beta-GGUF", "resolve/main/zephyr-7b-beta.Q4_K_M.gguf"},
};
const char* const kHubOwner = "TheBloke";

// Words a run that was not ok. A program that ran and failed lands in the default branch, so code
// 3 reads "exit code 3".
std::string reason(local_models::Outcome outcome, int exit_code) {
  switch (outcome) {
    case local_models::Outcome::not_found: return "program not found";
    case local_models::Outcome::timed_out: return "timed out";
    default: return "exit code " + std::to_string(exit_code);
  }
}

// A model that did not answer is never taken at its prompt: the caller writes template text.
void model_failed(const std::string& model, const std::string& why) {
  say("Model call failed (" + model + ": " + why + "); using template text");
}

// Gives a shared null for an absent key and for a value that is no object, so lookups can be
// nested, as in member(member(data, "statistics"), "total_findings"). The result is a reference
// into object: do not pass a temporary and keep what comes back.
const Json& member(const Json& object, const char* key) {
  static const Json none;
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}

// For wording only: a missing or null count reads "0", and a value that is not a number is still
// shown as its text. Use count_of where the number decides something.
std::string count_text(const Json& stats, const char* key) {
  const Json& v = member(stats, key);
  return v.is_null() ? "0" : text_form(v);
}

// For decisions and plurals: whatever is not a number counts as 0, which the callers treat as
// research without findings.
long long count_of(const Json& stats, const char* key) {
  const Json& v = member(stats, key);
  return v.is_number() ? v.get<long long>() : 0;
}

}  // namespace

// ---- the ensemble ---------------------------------------------------------------------------

ModelEnsembleSystem::ModelEnsembleSystem() : models(_setup_models()) {
  // models is already filled here, by the initialiser. It is declared first in the class, so
  // _setup_models runs before answered_by, run_timeout and timed_out exist and must not touch
  // them; that is why the setup calls carry time limits of their own.
  std::vector<std::string> names;
  for (const auto& [name, _] : models) names.push_back(name);
  say("LLM System initialized with: " + text::join(names, ", "));
}

// The pointer leads into models and holds only while that table is left unchanged. Null means that
// nobody fills the role, which is how analyze_data and write_section choose between a model, a
// template and no change.
const RoleModel* ModelEnsembleSystem::role(const std::string& name) const {
  for (const auto& [n, m] : models)
    if (n == name) return &m;
  return nullptr;
}

// Tries the sources in order: Ollama, then llama.cpp, then templates. A later source is asked only
// if the table is still empty, so one role filled by Ollama is enough to keep llama.cpp out, and
// the "template" role never stands beside a model.
RoleTable ModelEnsembleSystem::_setup_models() {
  RoleTable table;
  auto has = [&](const char* name) {
    for (const auto& [n, _] : table)
      if (n == name) return true;
    return false;
  };
  if (_check_ollama()) {
    if (_ensure_ollama_model("mistral")) table.emplace_back("analyst", RoleModel{"ollama", "mistral", std::nullopt});
    // Without zephyr, mistral writes as well, but only if the analyst entry shows that it is
    // present. With neither, the writer role stays open and write_section returns its content
    // unchanged.
    if (_ensure_ollama_model("zephyr"))
      table.emplace_back("writer", RoleModel{"ollama", "zephyr", std::nullopt});
    else if (has("analyst"))
      table.emplace_back("writer", RoleModel{"ollama", "mistral", std::nullopt});
    if (_ensure_ollama_model("phi")) table.emplace_back("fallback", RoleModel{"ollama", "phi", std::nullopt});
  }
  // The empty test has to come first: _check_llamacpp prints an install hint when it finds no
  // program, and that hint is of no use to someone whose Ollama models are working.
  if (table.empty() && _check_llamacpp()) table = _setup_llamacpp_models();
  if (table.empty()) table.emplace_back("template", RoleModel{"template", "", std::nullopt});
  return table;
}

// Listing the models serves as the probe. The short limit keeps a hanging service from holding up
// the report, and an exception counts as no Ollama.
bool ModelEnsembleSystem::_check_ollama() {
  try {
    return local_models::ollama({"list"}, seconds(2)).ok();
  } catch (const std::exception&) {
    return false;
  }
}

bool ModelEnsembleSystem::_ensure_ollama_model(const std::string& model_name) {
  try {
    // The name is looked for anywhere in the listing, so an entry with a tag, such as
    // "mistral:latest", satisfies "mistral" and nothing is pulled.
    if (local_models::ollama({"list"}, std::nullopt).out.find(model_name) != std::string::npos) return true;
    say("Downloading " + model_name + " model (one-time setup)...");
    // A pull may take ten minutes. One that fails or runs out of time only leaves the role to the
    // next choice in _setup_models.
    return local_models::ollama({"pull", model_name}, seconds(600)).ok();
  } catch (const std::exception&) {
    return false;
  }
}

bool ModelEnsembleSystem::_check_llamacpp() {
  if (local_models::llama_program()) return true;
  say(local_models::kLlamaInstallHint);
  return false;
}

// Each row stands alone: a failed download or a model that does not open drops that role and the
// loop goes on. No model takes over another's role here, so with mistral alone there is an analyst
// but no writer.
RoleTable ModelEnsembleSystem::_setup_llamacpp_models() {
  RoleTable table;
  const fs::path dir = local_models::models_dir();
  // This stands outside the try below, so a directory that cannot be created ends the construction
  // of the ensemble, and generate_intelligent_pdf then turns to the guided report.
  fs::create_directories(dir);
  const auto program = local_models::llama_program();
  if (!program) return table;
  for (const auto& row : kLlamaRows) {
    const fs::path path = dir / row.file;
    const std::string url = local_models::hub_url() + "/" + kHubOwner + "/" + row.repository + "/" + row.path;
    if (!fs::exists(path) && !_download_model(url, path)) continue;
    try {
      // The model is opened before the entry is added, so an exception from open leaves no
      // half-made role in the table.
      table.emplace_back(row.role,
                         RoleModel{"llamacpp", "", local_models::LlamaModel::open(*program, path, 2048, 4, 0)});
      say(std::string("Loaded ") + row.name + " for " + row.role);
    } catch (const std::exception&) {
    }
  }
  return table;
}

bool ModelEnsembleSystem::_download_model(const std::string& url, const fs::path& path) {
  try {
    say("Downloading model to " + path.filename().string() + "...");
    local_models::download_model(url, path);
    // The file itself is the proof of success: a download call that returns without leaving one
    // counts as failed, and the caller skips the row.
    return fs::exists(path);
  } catch (const std::exception& e) {
    say(std::string("Download failed: ") + e.what());
    return false;
  }
}

void ModelEnsembleSystem::answered(const std::string& model) {
  // A vector with a search rather than a set, because the closing line names the models in the
  // order in which they first answered.
  if (std::find(answered_by.begin(), answered_by.end(), model) == answered_by.end()) answered_by.push_back(model);
}

// An empty optional tells the caller to use its template, whether the call failed or the answer
// was refused. The facts are a separate argument because a prompt also holds instructions, which
// the answer need not repeat.
std::optional<std::string> ModelEnsembleSystem::_call_model(const std::string& role_name, const std::string& prompt,
                                                            const std::string& facts) {
  const RoleModel* m = role(role_name);
  // An unfilled role gives an empty text, not an empty optional. Both callers test the role first
  // and so do not reach this.
  if (m == nullptr) return std::string();
  std::string model_name;
  std::optional<std::string> answer;
  if (m->backend == "ollama") {
    model_name = m->ollama_model;
    answer = _call_ollama(model_name, prompt);
  } else if (m->backend == "llamacpp" && m->llama) {
    model_name = m->llama->model_path().filename().string();
    answer = _call_llamacpp(*m->llama, prompt);
  }
  if (!answer) return std::nullopt;
  // An answer that loses, adds or reorders a number, or loses a name, of what it was given is
  // never taken.
  if (const auto fault = text_integrity::rewrite_fault(facts, *answer)) {
    say(text_integrity::refusal_line(model_name, *fault));
    return std::nullopt;
  }
  // Noted only after the check, so a model whose every answer was refused is not credited in the
  // closing line.
  answered(model_name);
  return answer;
}

// The list of timed-out models is kept by model name, not by role, so a mistral that hangs as
// analyst is not asked as writer either. If mistral and zephyr both hang, the five calls of a
// report cost about 2 x 60 seconds instead of 5 x 60.
std::optional<std::string> ModelEnsembleSystem::_call_ollama(const std::string& model_name, const std::string& prompt) {
  // A model that ran out of time once would only do so again: the report goes on without it.
  if (timed_out.count(model_name)) return std::nullopt;
  try {
    const auto r = local_models::ollama({"run", model_name, prompt}, run_timeout);
    if (r.outcome == local_models::Outcome::timed_out) timed_out.insert(model_name);
    std::string answer = text::strip(r.out);
    // Both conditions are needed: output from a run that was not ok is dropped even if it holds
    // text, and a clean run that printed only white space is reported as an empty answer.
    if (r.ok() && !answer.empty()) return answer;
    model_failed(model_name, r.ok() ? "empty answer" : reason(r.outcome, r.exit_code));
  } catch (const std::exception& e) {
    model_failed(model_name, e.what());
  }
  return std::nullopt;
}

// Failures become a notice and an empty optional, as in _call_ollama, but nothing is remembered: a
// model that failed for one section is asked again for the next.
std::optional<std::string> ModelEnsembleSystem::_call_llamacpp(const local_models::LlamaModel& model,
                                                               const std::string& prompt) {
  try {
    std::string answer = model.complete(prompt, {500, 0.7, {"User:", "Human:", "\n\n\n"}});
    if (!answer.empty()) return answer;
    model_failed(model.model_path().filename().string(), "empty answer");
  } catch (const std::exception& e) {
    model_failed(model.model_path().filename().string(), e.what());
  }
  return std::nullopt;
}

// An analyst that fails is replaced by the template for this one call and stays in the table for
// the next. With neither an analyst nor a template role the analysis is empty.
std::string ModelEnsembleSystem::analyze_data(const Json& data, const std::string& task) {
  if (role("analyst")) {
    if (auto answer = _call_model("analyst", _create_analysis_prompt(data, task), analysis_facts(data, task)))
      return *answer;
    return _template_analysis(data, task);
  }
  if (role("template")) return _template_analysis(data, task);
  return "";
}

// The content serves both as the text to rewrite and as the facts to check against, so each number
// in it has to survive the rewriting. Without a writer or template role it comes back as it was.
std::string ModelEnsembleSystem::write_section(const std::string& content, const std::string& style) {
  if (role("writer")) {
    if (auto answer = _call_model("writer", _create_writing_prompt(content, style), content)) return *answer;
    return _template_writing(content, style);
  }
  if (role("template")) return _template_writing(content, style);
  return content;
}

namespace {

// The first five findings as the analyst is given them, a line each: "- <statement> (confidence:
// 0.97)".
std::vector<std::string> finding_lines(const Json& findings) {
  // Both the prompt and analysis_facts use these lines, so an answer is measured against exactly
  // what the model was shown. Change the format or the limit of five here and both follow.
  std::vector<std::string> lines;
  if (findings.is_array())
    for (std::size_t i = 0; i < findings.size() && i < 5; ++i) {
      const Json& d = member(findings[i], "description");
      const Json& c = member(findings[i], "confidence");
      // A missing or null confidence is shown as 0.00, but one of another type stops the analysis.
      // template_findings is more lenient and takes 0.0 for it.
      if (!c.is_null() && !c.is_number())
        throw std::invalid_argument("a finding's confidence is " + std::string(c.type_name()) + ", not a number");
      lines.push_back("- " + (d.is_null() ? std::string() : text_form(d)) +
                      " (confidence: " + text::fixed(c.is_number() ? c.get<double>() : 0.0, 2) + ")");
    }
  return lines;
}

}  // namespace

// What an analysis hands the model that its answer must keep: the counts, the question and the
// top finding of a summary; the findings of a narrative with their confidences, in their order.
std::string ModelEnsembleSystem::analysis_facts(const Json& data, const std::string& task) {
  const Json& stats = member(data, "statistics");
  const Json& findings = member(data, "findings");
  std::vector<std::string> facts;
  auto description = [&](std::size_t i) {
    const Json& d = member(findings[i], "description");
    return d.is_null() ? std::string() : text_form(d);
  };
  if (task == "executive_summary") {
    // The same order as in the prompt, since a reordered number is a reason for refusal.
    facts = {count_text(stats, "total_findings"), count_text(stats, "high_confidence")};
    const Json& question = member(data, "main_question");
    // The prompt writes "Unknown" for a missing question and "None" when there are no findings.
    // Neither placeholder is added here, or an answer would be refused for leaving it out.
    if (!question.is_null()) facts.push_back(text_form(question));
    if (findings.is_array() && !findings.empty()) facts.push_back(description(0));
  } else if (task == "synthesize_findings") {
    facts = finding_lines(findings);
  }
  return text::join(facts, "\n");
}

// Knows the same two tasks as analysis_facts and _template_analysis; for another task all three
// give an empty text. A new task therefore needs a branch in each of them.
std::string ModelEnsembleSystem::_create_analysis_prompt(const Json& data, const std::string& task) {
  const Json& stats = member(data, "statistics");
  const Json& findings = member(data, "findings");
  if (task == "executive_summary") {
    const Json& question = member(data, "main_question");
    std::string top = "None";
    if (findings.is_array() && !findings.empty()) top = text_form(member(findings[0], "description"));
    return "Analyze this research data and create an executive summary:\n"
           "Total findings: " +
           count_text(stats, "total_findings") + "\n" + "High confidence: " + count_text(stats, "high_confidence") +
           "\n" + "Main question: " + (question.is_null() ? std::string("Unknown") : text_form(question)) + "\n" +
           "Top finding: " + top + "\n\n" +
           "Write a 3-sentence executive summary that:\n"
           "1. States what was investigated\n"
           "2. Quantifies the key results\n"
           "3. Highlights the primary discovery\n\n"
           "Executive Summary:";
  }
  if (task == "synthesize_findings") {
    return "Synthesize these research findings into a coherent narrative:\n" +
           text::join(finding_lines(findings), "\n") + "\n\n" +
           "Create a paragraph that connects these findings logically, using transitions like 'furthermore', "
           "'additionally', 'moreover'.\n"
           "Do not list them separately. Write as flowing prose.\n\n"
           "Narrative:";
  }
  return "";
}

// The style names are those generate_pdf passes; an unknown one keeps the general wording. The
// request to keep facts and numbers is only a request: what enforces it is the check in
// _call_model.
std::string ModelEnsembleSystem::_create_writing_prompt(const std::string& content, const std::string& style) {
  std::string instruction = "professional academic";
  if (style == "introduction")
    instruction = "Write in an engaging academic style that draws the reader in";
  else if (style == "findings")
    instruction = "Write in a clear, objective scientific style";
  else if (style == "conclusion")
    instruction = "Write in a conclusive, forward-looking academic style";
  return "Rewrite this content in a professional academic style.\n"
         "Style: " +
         instruction + "\n\n" + "Original: " + content + "\n\n" +
         "Keep all facts and numbers exactly the same. Only improve the writing style.\n"
         "Make it sound natural, not robotic. Use varied sentence structures.\n\n"
         "Rewritten:";
}

// The summary needs the total twice, as a count in the sentence and as the choice of the closing
// sentence, so it is read as a number. The high-confidence count is only shown and stays text.
std::string ModelEnsembleSystem::_template_analysis(const Json& data, const std::string& task) {
  if (task == "synthesize_findings") return template_findings(data);
  if (task != "executive_summary") return "";
  const Json& stats = member(data, "statistics");
  const Json& question = member(data, "main_question");
  const long long total = count_of(stats, "total_findings");
  // Progress is claimed only for research that found something.
  return "This investigation into " +
         (question.is_null() ? std::string("the research question") : text_form(question)) + " yielded " +
         counted(total, "finding", "findings") + ", with " + count_text(stats, "high_confidence") +
         " achieving high confidence. " +
         (total > 0 ? "The research demonstrates significant progress in understanding the domain." : kNoFindings);
}

// The findings narrative without a model: the first five findings of the analysis prompt, in its
// order, each with its confidence.
std::string ModelEnsembleSystem::template_findings(const Json& data) {
  const Json& findings = member(data, "findings");
  std::vector<std::string> sentences;
  if (findings.is_array())
    for (std::size_t i = 0; i < findings.size() && i < 5; ++i) {
      const Json& d = member(findings[i], "description");
      // The full stop goes because the confidence follows the statement: "X causes Y." becomes "X
      // causes Y (confidence 0.97)."
      const std::string statement = d.is_null() ? std::string() : without_full_stop(text_form(d));
      // Findings without a text are skipped but still use up one of the five places, so fewer than
      // five sentences can result.
      if (statement.empty()) continue;
      const Json& c = member(findings[i], "confidence");
      sentences.push_back(statement + " (confidence " + text::fixed(c.is_number() ? c.get<double>() : 0.0, 2) + ").");
    }
  if (sentences.empty()) return kNoFindings;
  const Json& total = member(member(data, "statistics"), "total_findings");
  // Without a total in the statistics the length of the list serves. It can exceed the number of
  // sentences, through the limit of five or through skipped findings.
  const long long all = total.is_number() ? total.get<long long>() : static_cast<long long>(findings.size());
  std::string opening = "The research yielded " + counted(all, "finding", "findings");
  // With 12 findings and 5 sentences the opening says "the 5 most confident"; with 3 of 3 it says
  // "most confident first". Nothing is sorted here, so both wordings rely on the findings arriving
  // with the best first.
  opening += static_cast<long long>(sentences.size()) < all
                 ? "; the " + std::to_string(sentences.size()) + " most confident: "
                 : ", most confident first: ";
  return opening + text::join(sentences, " ");
}

// The second sentence gets "Furthermore, "; only an ordinary sentence start loses its capital,
// so acronyms and names stay as they were.
std::string ModelEnsembleSystem::_template_writing(const std::string& content, const std::string&) {
  // The style is ignored, so each section gets the same treatment. The replacements run over the
  // whole text, including words that came from a finding or the question: "The research yielded"
  // becomes "This investigation yielded".
  std::string t = content;
  const std::pair<const char*, const char*> replacements[] = {
      {"The research", "This investigation"}, {"Results show", "Analysis reveals"}, {"It was found", "We discovered"}};
  for (const auto& [from, to] : replacements) t = text::replace_all(std::move(t), from, to);
  std::vector<std::string> pieces = template_text::split_sentences(t);
  // Needs at least three pieces, so a text of two sentences gets no connective. "One thing", "The
  // data agree", "More" are joined as "One thing. Furthermore, the data agree. More".
  if (pieces.size() > 2 && !text::strip(pieces[1]).empty())
    pieces[1] = "Furthermore, " + template_text::lower_initial(pieces[1]);
  return text::join(pieces, ". ");
}

// ---- the intelligent report -----------------------------------------------------------------

IntelligentPDFWriter::IntelligentPDFWriter(const core::Workspace& workspace)
    : workspace_name(workspace.name()), data(_gather_research_data(workspace)), styles(_create_styles()) {}

Json IntelligentPDFWriter::_gather_research_data(const core::Workspace& workspace) {
  // Starts with each key in place, so the prompts and templates find a question and lists even for
  // an empty workspace. The default question remains when the workspace has none.
  Json record = {{"main_question", "Research Investigation"},
                 {"findings", Json::array()},
                 {"hypotheses", Json::array()},
                 {"statistics", Json::object()}};
  // Research that cannot be read fails the report (ResearchUnreadable): a report of nothing would
  // read as a workspace without findings.
  const auto research = core::finding_queries::read_research(workspace);
  if (!core::finding_queries::is_empty(research.main_question)) record["main_question"] = research.main_question;
  for (const auto& f : research.findings) {
    // A finding without a text is kept, with an empty description.
    const Json& d = f["statement"];
    std::string description = d.is_null() ? std::string() : text_form(d);
    // Keeps what stands before the first spaced hyphen: "Drug A works - seen in 3 trials" becomes
    // "Drug A works". A hyphen inside a word does not cut.
    if (auto at = description.find(" - "); at != std::string::npos) description.erase(at);
    Json finding = {{"description", description}};
    // An unknown confidence is left out rather than stored as 0; the readers of the record supply
    // 0.0 where they need a number.
    if (!f["confidence"].is_null()) finding["confidence"] = f["confidence"];
    record["findings"].push_back(std::move(finding));
  }
  for (const auto& h : research.hypotheses) {
    if (record["hypotheses"].size() == 10) break;  // the ten best
    record["hypotheses"].push_back(Json{{"statement", h["statement"]}, {"score", h["score"]}});
  }
  auto at_least = [](const Json& v, double threshold) { return number_or(v, 0.0) >= threshold; };
  // Has to come after both loops, as it works on the finished lists: all the findings, but at most
  // ten hypotheses.
  record["statistics"] = research_statistics(record["findings"], record["hypotheses"], at_least);
  return record;
}

pdf::StyleSheet IntelligentPDFWriter::_create_styles() {
  // Each style is derived from a stock one, changed and then added under its new name.
  // generate_pdf looks the styles up by these names, so rename them in both places.
  pdf::StyleSheet sheet = pdf::sample_style_sheet();
  const auto primary = pdf::hex_color("#2C3E50");
  auto title = sheet.derive("CustomTitle", "Title");
  title.font_size = 28;
  title.leading = 34;  // the stock leading is for 18 pt and would overlap wrapped lines
  title.text_color = primary;
  title.alignment = pdf::Align::center;
  sheet.add(title);
  auto heading = sheet.derive("CustomHeading", "Heading1");
  heading.font_size = 16;
  heading.text_color = primary;
  heading.space_before = 20;
  heading.space_after = 12;
  sheet.add(heading);
  auto body = sheet.derive("CustomBody", "Normal");
  body.font_size = 11;
  body.leading = 14;
  body.alignment = pdf::Align::justify;
  body.space_before = 6;
  body.space_after = 6;
  sheet.add(body);
  return sheet;
}

// Each section is worded in full before the next begins, and the document is built only when the
// story is complete. The first two sections pass through the analyst and then the writer, so the
// writer's facts are the analyst's accepted answer or its template.
std::string IntelligentPDFWriter::generate_pdf(const std::string& output_path) {
  pdf::DocTemplate doc(output_path, pdf::DocSettings{pdf::LETTER, 0.75 * pdf::inch, 0.75 * pdf::inch, 1.0 * pdf::inch,
                                                     1.0 * pdf::inch, workspace_name});
  pdf::Story story;
  // Graph, workspace and model texts go in as plain text, never as mark-up.
  auto para = [&](const std::string& t, const char* style) {
    story.push_back(pdf::Paragraph::plain(t, styles[style]));
  };
  auto spacer = [&](double h) { story.push_back(std::make_unique<pdf::Spacer>(1, h)); };

  para(report_title(workspace_name), "CustomTitle");
  spacer(0.5 * pdf::inch);
  para("Executive Summary", "CustomHeading");
  para(llm_system.write_section(llm_system.analyze_data(data, "executive_summary"), "introduction"), "CustomBody");
  spacer(0.3 * pdf::inch);
  para("Research Findings", "CustomHeading");
  para(llm_system.write_section(llm_system.analyze_data(data, "synthesize_findings"), "findings"), "CustomBody");
  para("Conclusions", "CustomHeading");
  const long long total = count_of(data["statistics"], "total_findings");
  // The conclusion comes from the record without the analyst; only the writer may reword it. Its
  // count is the same total_findings that the summary states, so the two sections agree.
  const std::string conclusion =
      "This investigation into " + text_form(data["main_question"]) + " produced " +
      counted(total, "finding", "findings") + ". " +
      (total > 0 ? std::string("The research advances our understanding of the domain.") : std::string(kNoFindings));
  para(llm_system.write_section(conclusion, "conclusion"), "CustomBody");
  doc.build(std::move(story));
  return output_path;
}

// The writer lives inside the try, so when an exception is caught the ensemble has already been
// destroyed before the guided report starts its own work.
std::string generate_intelligent_pdf(const core::Workspace& workspace, const std::string& output_path) {
  try {
    IntelligentPDFWriter writer(workspace);
    std::string path = writer.generate_pdf(output_path);
    // Only the models whose answers are in the report: a run on template text names none.
    if (!writer.llm_system.answered_by.empty())
      say("PDF enhanced with: " + text::join(writer.llm_system.answered_by, ", "));
    return path;
  } catch (const core::finding_queries::ResearchUnreadable&) {
    throw;  // the guided report could read no more of it
  } catch (const std::exception& e) {
    // The guided report below stands in for it: the command goes on.
    say(std::string("Error: ") + e.what());  // error-text: a fallback follows, not the command's end
  }
  // Reached only after a caught error. The guided report is found by module and symbol name at run
  // time, and it runs outside the try, so its own errors go to the caller.
  auto* generate =
      platform::module_loader::module_symbol<ReportEntry>("export/guided_pdf", "velmora_export_guided_pdf_generate");
  std::string result;
  generate(workspace, output_path, result);
  return result;
}

}  // namespace velmora::export_::model_ensemble

// C linkage keeps the symbol's name plain, as a lookup by name through the module loader needs.
// The path comes back through result.
extern "C" void velmora_export_model_ensemble_generate(const velmora::core::Workspace& workspace,
                                                       const std::string& output_path, std::string& result) {
  result = velmora::export_::model_ensemble::generate_intelligent_pdf(workspace, output_path);
}
